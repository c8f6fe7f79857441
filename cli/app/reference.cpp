/*
 * Assembles the texts that surround the command tree in the generated reference: a summary, a
 * description and four sections. referenceInfo is the entry point; it reads the root command's
 * name and flags, calls one builder per section and keeps the sections in the order listed there.
 * The environment and completion sections are partly derived from the tree and the list of shells,
 * so a new global variable or shell appears in them by itself. The other texts are fixed strings
 * that have to be kept in step with the program by hand.
 */
#include "cli/app/reference.h"

#include <string_view>
#include <vector>

#include "cli/frame/version.h"

namespace keldra {

namespace {

using lib::cli::Command;
using lib::cli::Flag;
using lib::cli::FlagKind;
using lib::cli::ReferenceItem;
using lib::cli::ReferenceSection;

// The literals join into one string, so a piece that stops in mid-sentence carries its own
// trailing blank. A line break followed by a lone line break makes the empty line between
// paragraphs.
constexpr std::string_view kDescription =
    "`keldra` is the command-line client of the Keldra data-lakehouse service. With it you manage the versioned "
    "data catalog (branches, tags, namespaces, tables and the commit history of a ref); run the pipeline of a local "
    "project on the service's runners and follow it live; run SQL queries; create tables from files in object "
    "storage and import more data into them; and list, inspect, read the logs of and stop the jobs these start.\n"
    "\n"
    "Human output goes to standard output and log lines to standard error; `--output json` gives scripts one JSON "
    "document instead.\n"
    "\n"
    "Every command works for one profile, a named set of settings stored in `~/.keldra/config.yml`. A value is "
    "taken from the command-line flag, then its environment variable, then the stored profile, then the built-in "
    "default.\n"
    "\n"
    "`keldra help` followed by a command's name, or `--help` after it, prints that command's help.";

// Variables of the global flags, worded from the flags themselves.
std::vector<ReferenceItem> flagVariables(const Command& root) {
  std::vector<ReferenceItem> items;
  for (const Flag& f : root.flags) {
    // A hidden flag contributes none of its variables, so the list names no flag that is marked
    // hidden.
    if (f.hidden) continue;
    const std::string flag = "`--" + f.name + "`";
    // One item per variable: a flag with two variables yields two items of equal text, and a flag
    // with none yields nothing.
    for (const auto& var : f.env_vars) {
      std::string text;
      // The wording follows the flag's kind: for `debug` the text starts "Turns `--debug` on", for
      // `feature-flag` it speaks of entries separated by commas, and for `profile` it is "The
      // value of `--profile` when the flag is not given."
      if (f.kind == FlagKind::Bool) {
        text = "Turns " + flag +
               " on (`1`, `true`, `yes`, `on`) or off (`0`, `false`, `no`, `off`) when the flag is "
               "not given.";
      } else if (f.kind == FlagKind::StringList) {
        text = "The entries of " + flag + ", separated by commas, when the flag is not given.";
      } else {
        text = "The value of " + flag + " when the flag is not given.";
      }
      items.push_back({var, text});
    }
  }
  return items;
}

ReferenceSection environment(const Command& root) {
  ReferenceSection s{"Environment", "", flagVariables(root)};
  const std::vector<ReferenceItem> more = {
      {"KLDR_VERSION",
       "Replaces the version text the client reports (surrounding blanks removed; set but empty "
       "counts)."},
      {"KELDRA_API_ENDPOINT", "The commander and API address, for example `http://127.0.0.1:2758`."},
      {"KELDRA_CATALOG_ENDPOINT", "The catalog's base URL."},
      {"KELDRA_ICEBERG_ENDPOINT", "The Iceberg REST catalog's base URL."},
      {"NO_COLOR", "When not empty, no colours."},
      {"HTTP_PROXY, HTTPS_PROXY, NO_PROXY", "Proxies for catalog requests."},
      {"OTEL_EXPORTER_OTLP_ENDPOINT, OTEL_SDK_DISABLED, DO_NOT_TRACK",
       "Tracing export, read as the standard OpenTelemetry variables; `OTEL_SDK_DISABLED=true` or `DO_NOT_TRACK=1` "
       "turns it off."},
  };
  // Appended after the derived items, so the variables of the global flags come first, in flag
  // order.
  s.items.insert(s.items.end(), more.begin(), more.end());
  return s;
}

ReferenceSection files() {
  return {"Files",
          "",
          {
              {"~/.keldra/config.yml",
               "The profiles, written by `keldra config set` and by the branch commands that store the active branch. "
               "Created with mode 0600, since it holds API keys. A pager for long output is set as `pager` under "
               "`core`, for example `less -FRX`."},
              {"keldra_project.yml, keldra_project.yaml",
               "The project file of a pipeline project, read by `keldra run` and written by `keldra parameter set` "
               "and `keldra parameter rm`."},
          }};
}

// This section consists of running text, so its item list stays empty.
ReferenceSection exitStatus() {
  return {"Exit status",
          "`0` on success, `1` on any failure: usage errors (help and the error are printed), refusals of the "
          "service, connection problems, a failed job. With `--output json` a failure prints `{\"error\":\"...\"}` on "
          "standard output.",
          {}};
}

ReferenceSection shellCompletion(const Command& root) {
  std::string shells;
  for (std::string_view sh : lib::cli::kCompletionShells) {
    // The separator goes before an entry once something is there, so the list has no leading or
    // trailing comma: "`bash`, `zsh`".
    if (!shells.empty()) shells += ", ";
    shells += "`" + std::string(sh) + "`";
  }
  // The command lines shown are built from the root's name, so they follow it if it changes.
  const std::string name = root.name;
  return {"Shell completion",
          "`" + name + " completion` followed by a shell's name (" + shells +
              ") prints a script that completes command names and flags in that shell. The package installs them "
              "for bash, zsh and fish; to load one by hand:",
          {
              {"bash", "`source <(" + name + " completion bash)`"},
              {"zsh", "`source <(" + name + " completion zsh)`"},
              {"fish", "`" + name + " completion fish | source`"},
              {"pwsh", "`" + name + " completion pwsh | Out-String | Invoke-Expression`"},
          }};
}

}  // namespace

// Takes the date as ready text and copies it unparsed; the caller chooses its form, such as
// "2024-01-02" in the tests.
lib::cli::ReferenceInfo referenceInfo(const Command& root, const std::string& date) {
  lib::cli::ReferenceInfo info;
  info.summary = "command-line client of the Keldra data-lakehouse service";
  info.description = std::string(kDescription);
  // The tests look for this text in quotes on the main manual page, so the name, one blank and the
  // version must stay in that order.
  info.version = root.name + " " + kBuiltinVersion;
  info.date = date;
  info.manual = "Keldra Manual";
  info.sections = {environment(root), files(), exitStatus(), shellCompletion(root)};
  return info;
}

}  // namespace keldra
