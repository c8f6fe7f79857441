/*
 * Lists, removes and sets the parameters kept in a project's file. Each action opens a local frame
 * and loads the project from the profile's directory; rm and set change that copy in memory, and
 * nothing is kept until SaveToFile succeeds. Both then finish by running the list action, which
 * loads the file again, so the table shows what was really saved. Setting a secret also needs the
 * organisation's encryption details, fetched through getOrgDefaults.
 */
#include "cli/commands/commands.h"
#include "cli/commands/parameters.h"
#include "cli/frame/config.h"
#include "cli/frame/frame.h"
#include "cli/frame/output.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/fs/fs.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

namespace pm = projectmanager;

// Also the last step of rm and set, which pass their own command on. That works because those
// commands declare the same project-dir option, so the frame opened here resolves the same
// project.
Error parameterListAction(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.local = true});
  if (Error e = f.open()) return e;
  const ConfigProfile* profile = &f.profile();
  auto project = pm::loadKeldraProject(profile->ProjectDir);
  if (!project) return project.error();
  Outputter* out = &f.out();
  AlignedStdout table(s.terminal, 2);
  out->Fprintf(table, "NAME\tTYPE\tREQUIRED\tVALUE\tDESCRIPTION\n");
  for (const auto& [name, p] : project->Parameters) {
    // The value shown comes from GetPrintableDefaultValue, not from the stored default, and the
    // "Set parameter" message uses the same form.
    out->Fprintf(table, "%s\t%s\t%v\t%s\t%s\n", name, p.Type, p.GetRequired(), p.GetPrintableDefaultValue(),
                 p.GetDescrption());
  }
  table.flush();
  return {};
}

// Removes one parameter by name, saves the project and prints the remaining ones.
Error parameterRmAction(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.local = true});
  if (Error e = f.open()) return e;
  const ConfigProfile* profile = &f.profile();
  Outputter* out = &f.out();
  const std::string name = lib::trim(cmd.str("name"));
  // The option being required does not rule out a blank value such as --name " ", which trims to
  // nothing and is refused here.
  if (name.empty()) return Error("name can not be an empty string");
  auto project = pm::loadKeldraProject(profile->ProjectDir);
  if (!project) return project.error();
  // Tested before the removal so that the message can name both the parameter and the project file
  // that was searched.
  if (!project->HasParameter(name)) {
    return lib::errorf("parameter %q not found in %q", name, project->GetFilePath());
  }
  // This changes the loaded copy alone; the file stays as it was if either this step or the save
  // fails.
  if (Error e = project->RemoveParameter(name)) return e;
  if (Error e = project->SaveToFile()) return e;
  out->Info("Deleted parameter", {{"name", name}, {"projectFile", project->GetFilePath()}});
  return parameterListAction(s, ctx, cmd);
}

// Works in two ways. With a value, from --value or --file, it stores a new default, encrypting it
// for a secret. Without one, it needs an existing parameter and changes just its description or
// its required state. Either way `param` ends up pointing at the parameter to edit, and one save
// at the end writes the lot.
Error parameterSetAction(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.local = true});
  if (Error e = f.open()) return e;
  const ConfigProfile* profile = &f.profile();
  Outputter* out = &f.out();
  auto name = pm::GetValidParameterName(cmd.str("name"));
  if (!name) return name.error();

  if (cmd.isSet("value") && cmd.isSet("file")) return Error("cannot set both value and file");
  std::optional<std::string> value;
  if (cmd.isSet("value")) {
    // A value typed on the command line loses its outer blanks, whereas file content below is
    // handed on as read, line ends included.
    value = lib::trim(cmd.str("value"));
  } else if (cmd.isSet("file")) {
    // A value read from a file is bounded: /dev/zero would otherwise be read until killed.
    auto data = lib::fs::readFile(cmd.str("file"), {.maxBytes = size_t{1} << 20, .wording = lib::fs::Wording::kLibc});
    if (!data) return data.error();
    value = std::move(*data);
  }
  std::optional<std::string> description;
  if (cmd.isSet("description")) {
    // A blank description is treated as not given, so the existing one stays.
    if (std::string d = lib::trim(cmd.str("description")); !d.empty()) description = d;
  }
  const std::string type = cmd.isSet("type") ? lib::trim(cmd.str("type")) : std::string();

  auto project = pm::loadKeldraProject(profile->ProjectDir);
  if (!project) return project.error();

  pm::Parameter* param = nullptr;
  if (value) {
    bool secret = type == pm::kTypeSecret;
    if (project->HasParameter(*name)) {
      auto existing = project->GetParameter(*name);
      // A stored secret stays one when --type is left out: setting a new value for an existing
      // secret `pw` with just --name and --value still fetches the keys.
      if (existing && (*existing)->Type == pm::kTypeSecret) secret = true;
    }
    std::optional<pm::EncryptionDetails> encryption;
    if (secret) {
      // The one step of this action that asks the commander, so values of other types can be set
      // without a connection.
      auto details = getOrgDefaults(f);
      if (!details) return details.error();
      encryption = std::move(*details);
    }
    auto set = project->SetParameterDefault(*name, type, *value, encryption);
    if (!set) return set.error();
    param = *set;
  } else {
    // A stored default belongs to its type, so a new type has to come with a new value.
    if (!type.empty()) return Error("cannot change the type without setting a value");
    auto existing = project->GetParameter(*name);
    if (!existing) return existing.error();
    param = *existing;
  }

  // From here on the edits go through `param`, which points into `project`; the save below picks
  // them up, and `project` must stay alive while it is used.
  if (description) param->SetDescription(*description);
  // Given at all counts, whatever value the switch was given.
  if (cmd.isSet("required")) {
    param->SetAsRequired();
  } else if (cmd.isSet("optional")) {
    param->SetAsOptional();
  }
  if (Error e = project->SaveToFile()) return e;

  out->Info("Set parameter", {{"name", *name},
                              {"type", param->Type},
                              {"value", param->GetPrintableDefaultValue()},
                              {"description", param->GetDescrption()},
                              {"required", param->GetRequired()},
                              {"projectFile", project->GetFilePath()}});
  return parameterListAction(s, ctx, cmd);
}

// Looks at the switches' values, not at whether they were given: --required --optional is refused,
// while --required=false --optional passes.
Error validateParameterSet(const Seams&, const Context&, Command& cmd) {
  if (cmd.flag("required") && cmd.flag("optional")) {
    return Error("cannot set a parameter as both required and optional");
  }
  return {};
}

// ---------------------------------------------------------------- definition

CommandPtr parameterCommand(const Seams& s) {
  auto set = command("set", {}, "Set a parameter value in a project", {},
                     {
                         required(textFlag("name", {}, "Name of the parameter to set (required)")),
                         textFlag("type", {},
                                  lib::format("Type of the parameter to set. [%s]",
                                              lib::join({"int", "float", "bool", "str", "secret"}, ", "))),
                         textFlag("value", {}, "Value of the parameter to set"),
                         textFlag("description", {}, "Description of the parameter to set"),
                         switchFlag("required", {}, "Mark the parameter as required"),
                         switchFlag("optional", {}, "Mark the parameter as not required"),
                         textFlag("file", {"f"}, "Read value from file"),
                         textFlag("project-dir", {"p"}, kProjectDirUsage, "."),
                     },
                     bind(s, parameterSetAction));
  // Attached as the `before` hook, so the conflict is reported without the action loading or
  // changing a project.
  set->before = bind(s, validateParameterSet);
  return group("parameter", "Manage project parameters",
               {
                   command("ls", {"list"}, "List all parameters in a project", {},
                           {textFlag("project-dir", {"p"}, kProjectDirUsage, ".")}, bind(s, parameterListAction)),
                   command("rm", {"delete"}, "Remove a parameter from a project", {},
                           {required(textFlag("name", {}, "Name of the parameter to remove (required)")),
                            textFlag("project-dir", {"p"}, kProjectDirUsage, ".")},
                           bind(s, parameterRmAction)),
                   set,
               });
}

}  // namespace keldra
