/*
 * Describes the whole keldra command line as a tree of Command objects: names, aliases, flags,
 * defaults, help texts and the action behind each command. Small builders make single flags and
 * commands, one function for each command group puts its subcommands together, and build_app hangs
 * the groups and the single commands under the root with the global flags. Nothing is parsed or
 * run here; the actions and validators are only stored as callbacks for whoever runs the tree.
 * Most changes to a command's flags therefore have a counterpart in its action, which lives
 * elsewhere.
 */
#include "cli/app.h"

#include "cli/commands.h"
#include "cli/common/cliparams/cliparams.h"
#include "cli/strutil.h"
#include "lib/base/gofmt.h"

namespace keldra {

using lib::cli::Arg;
using lib::cli::Flag;
using lib::cli::FlagKind;

namespace {

// The base of the other flag builders: it fills in name, aliases, usage and default and sets the
// String kind, and they change the kind afterwards. Whatever it does not set, such as required,
// hide_default and env_vars, keeps the initial value of Flag. Defaults are text for every kind, so
// a number is given as "10", and a flag without a default has the empty string.
Flag text(std::string name, std::vector<std::string> aliases, std::string usage, std::string def = "") {
  Flag f;
  f.name = std::move(name);
  f.aliases = std::move(aliases);
  f.kind = FlagKind::String;
  f.usage = std::move(usage);
  f.default_value = std::move(def);
  return f;
}

// Takes the flag by value and returns the marked copy, so it can wrap a builder inside a flag
// list, as in required(text(...)). The flags wrapped this way have no default text.
Flag required(Flag f) {
  f.required = true;
  return f;
}

// A switch. It has no parameter for a default, so default_value stays empty and no command can
// declare a switch that starts switched on through this builder.
Flag sw(std::string name, std::vector<std::string> aliases, std::string usage) {
  Flag f = text(std::move(name), std::move(aliases), std::move(usage));
  // text() has just set String, so the kind has to be replaced after the call; the same holds in
  // list and integer.
  f.kind = FlagKind::Bool;
  return f;
}

// For flags whose values are collected in a list, such as --arg or --property. Like a switch it
// offers no default.
Flag list(std::string name, std::vector<std::string> aliases, std::string usage) {
  Flag f = text(std::move(name), std::move(aliases), std::move(usage));
  f.kind = FlagKind::StringList;
  return f;
}

// The caller picks the integer kind, and the commands differ: the limits of branch, tag,
// namespace, table and commit are Int64, that of job ls is Int32, and --max-rows is Int. The
// default is text and is not checked here, so it must be a number that fits the kind.
Flag integer(FlagKind kind, std::string name, std::vector<std::string> aliases, std::string usage, std::string def,
             bool hide_default = false) {
  Flag f = text(std::move(name), std::move(aliases), std::move(usage), std::move(def));
  f.kind = kind;
  f.hide_default = hide_default;
  return f;
}

// The default "0" lies outside the 1-10 named in the usage, and hide_default is set along with it.
// The range stands only in the help text; this builder does not enforce it. The flag has no short
// alias, which leaves p free for --project-dir in run, where both appear. create-external passes
// its own usage to add that the flag applies to parquet mode only.
Flag priority(std::string usage = "Set the job priority (1-10, where 10 is highest priority)") {
  return integer(FlagKind::Int32, "priority", {}, std::move(usage), "0", true);
}

// Shared by the commands that start jobs, so that --arg and its alias a look alike in all of them.
// A command that uses it cannot give a to another flag; branch ls and config get, where a stands
// for --all-zones and --all, do not take job arguments. The key=value form is only described here,
// as the values are kept as plain strings.
Flag job_args(std::string usage = "Arguments to pass to the job. Format: key=value") {
  return list("arg", {"a"}, std::move(usage));
}

using CommandPtr = std::shared_ptr<Command>;

// Builds a command that does something itself. Arguments come in a fixed order: aliases, usage,
// positional arguments, flags, action; an empty {} fills each place that is not needed. There is
// no parameter for before or description, so a command that needs them is first kept in a variable
// and completed there, as table_group does with create-external. That works because the result is
// a shared pointer to a Command that can still be changed.
CommandPtr command(std::string name, std::vector<std::string> aliases, std::string usage, std::vector<Arg> args,
                   std::vector<Flag> flags, lib::cli::ActionFunc action) {
  auto c = std::make_shared<Command>();
  c->name = std::move(name);
  c->aliases = std::move(aliases);
  c->usage = std::move(usage);
  c->arguments = std::move(args);
  c->flags = std::move(flags);
  c->action = std::move(action);
  return c;
}

// Builds a parent that only holds subcommands: it sets no action, flags, arguments or aliases. The
// subcommands keep the order of the list.
CommandPtr group(std::string name, std::string usage, std::vector<CommandPtr> subs) {
  auto c = std::make_shared<Command>();
  c->name = std::move(name);
  c->usage = std::move(usage);
  c->commands = std::move(subs);
  return c;
}

// The transaction, runner node and run namespace texts are each used by both run and rerun, so an
// edit changes the help of both. The query command words its own namespace text.
const char* const kTransactionUsage =
    "Run the dag as a transaction. Will create a temporary branch where models are materialized. Once all models "
    "succeed, it will be merged to branch in which this run is happenning in";
const char* const kRunnerNodeUsage =
    "Node to run the job on. If not set, the job will be run on the default node for the project.";
const char* const kRunNamespaceUsage =
    "Namespace to run the job in. If not set, the job will be run in the default namespace for the project.";
// Used by run and by the three parameter commands, each with "." as default, the current
// directory.
const char* const kProjectDirUsage = "Path to the root Keldra project directory.";

// The letter n changes its meaning inside this group: it is --name in ls but --namespace in get
// and diff. Where a command takes two arguments, the blank between them is part of the second
// one's usage text, as in " [BRANCH_NAME_B]"; square brackets mark an argument that may be left
// out. The --if-not-exists and --if-exists switches follow the same pattern in the tag, namespace
// and table groups.
CommandPtr branch_group() {
  return group(
      "branch", "Manage branches",
      {
          command("ls", {"list"}, "List all available branches (default action)", {{"BRANCH_NAME", "[BRANCH_NAME]"}},
                  {sw("all-zones", {"a"}, "Show all branches, including those from other namespaces (users)"),
                   text("name", {"n"}, "Filter by name"), text("user", {"u"}, "Filter by user"),
                   integer(FlagKind::Int64, "limit", {}, "Limit the number of branches to show", "0")},
                  cmdBranch),
          command("create", {}, "Create a new branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}},
                  {text("from-ref", {}, "Ref from which to create. If not specified, default is active branch"),
                   sw("if-not-exists", {}, "Do not fail if the branch already exists")},
                  cmdBranchCreate),
          command("rm", {"delete"}, "Delete a branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}},
                  {sw("if-exists", {}, "Do not fail if the branch does not exist")}, cmdBranchRm),
          command("get", {}, "Get information about a branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}},
                  {text("namespace", {"n"}, "Filter by namespace")}, cmdBranchGet),
          command("checkout", {}, "Set the active branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}}, {}, cmdBranchCheckout),
          command("diff", {}, "Show the diff between the active branch and another branch",
                  {{"BRANCH_NAME_A", "<BRANCH_NAME_A>"}, {"BRANCH_NAME_B", " [BRANCH_NAME_B]"}},
                  {text("namespace", {"n"}, "Filter by namespace")}, cmdBranchDiff),
          command("merge", {}, "Merge a branch into the active branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}},
                  {text("commit-message", {}, "Optinal commit message")}, cmdBranchMerge),
          command("rename", {}, "Rename a branch",
                  {{"BRANCH_NAME", "<BRANCH_NAME>"}, {"NEW_BRANCH_NAME", " <NEW_BRANCH_NAME>"}}, {}, cmdBranchRename),
      });
}

// Mirrors the branch group for ls, create, rm and rename, but the filters of ls have no short
// aliases here, so a script that uses n with branch ls cannot carry it over. rename takes two
// arguments and, as in the branch group, no flags.
CommandPtr tag_group() {
  return group(
      "tag", "Manage tags",
      {
          command("ls", {"list"}, "List all available tags (default action)", {},
                  {text("name", {}, "Filter by name (can be a regex)"),
                   integer(FlagKind::Int64, "limit", {}, "Limit the number of tags to show", "0")},
                  cmdTag),
          command("create", {}, "Create a new tag", {{"TAG_NAME", "<TAG_NAME>"}},
                  {text("from-ref", {}, "Ref from which to create. If not specified, default is active branch"),
                   sw("if-not-exists", {}, "Do not fail if the tag already exists")},
                  cmdTagCreate),
          command("rm", {"delete"}, "Delete a tag", {{"TAG_NAME", "<TAG_NAME>"}},
                  {sw("if-exists", {}, "Do not fail if the tag does not exist")}, cmdTagRm),
          command("rename", {}, "Rename a tag", {{"TAG_NAME", "<TAG_NAME>"}, {"NEW_TAG_NAME", " <NEW_TAG_NAME>"}}, {},
                  cmdTagRename),
      });
}

// Commands that read take --ref (r), which may name any ref, while those that change the catalog
// take --branch (b). The table group keeps the same split for ls and get against rm and create. rm
// answers to drop as well as delete here and in the table group, unlike branch and tag.
CommandPtr namespace_group() {
  // One text for both create and rm; each flag copies it into its own string, so the local pointer
  // need not outlive the call.
  const char* body = "Optinal commit body to append to the commit message";
  return group(
      "namespace", "Manage namespaces",
      {
          command(
              "ls", {"list"}, "List available namespaces", {{"NAMESPACE", "<NAMESPACE>"}},
              {text("ref", {"r"}, "Ref or branch name to get the namespaces from; it defaults to the active branch"),
               integer(FlagKind::Int64, "limit", {}, "Limit the number of namespaces to show", "0")},
              cmdNamespace),
          command(
              "create", {}, "Create a new namespace", {{"NAMESPACE", "<NAMESPACE>"}},
              {text("branch", {"b"}, "Branch to create the namespace in; it defaults to the active branch"),
               text("commit-body", {}, body), sw("if-not-exists", {}, "Do not fail if the namespace already exists")},
              cmdNamespaceCreate),
          command("rm", {"delete", "drop"}, "Drop a namespace from the data catalog", {{"NAMESPACE", "<NAMESPACE>"}},
                  {text("branch", {"b"}, "Branch to delete the namespace from; it defaults to the active branch"),
                   text("commit-body", {}, body), sw("if-exists", {}, "Do not fail if the namespace does not exist")},
                  cmdNamespaceRm),
      });
}

// The six flags that table create and table create-plan have in common. Each call returns a new
// vector, so table_group can append different flags to each copy without one command's additions
// showing up in the other. A flag added here appears in both commands, and so concerns both
// actions.
std::vector<Flag> table_create_flags() {
  return {
      required(text("name", {}, "Name of the table to create")),
      required(text("search-uri", {},
                    "Uri search string to s3 bucket containing parquet files to import e.g s3://bucket/path/a/*")),
      text("branch", {"b"}, "Branch in which to create the table in. defaults to active branch"),
      text("namespace", {"n"},
           "Namespace the table is in. If not set, the default namespace in your account will be used"),
      text("partitioned-by", {}, "Partition the table by the given columns"),
      sw("replace", {"r"}, "Replace the existing table, if it exists"),
  };
}

// Three commands need preparation before the list: create and create-plan extend the common flags,
// and create-external gets a validator and a long description. The others are written in place.
// import has its own flag list instead of the common one, since it works on an existing table and
// offers neither --partitioned-by nor --replace.
CommandPtr table_group() {
  auto create_flags = table_create_flags();
  create_flags.push_back(job_args());
  create_flags.push_back(priority());

  auto plan_flags = table_create_flags();
  // Required, so a plan is not made without a place to write it. create has no such flag, and
  // create-plan-apply takes a plan through its own required --plan. Unlike create and
  // create-plan-apply, this command gets no --priority.
  plan_flags.push_back(required(text("save-plan", {"p"}, "A filename to write the plan to")));
  plan_flags.push_back(job_args());

  // Only --name is marked required. --metadata-json-uri and --search-pattern each belong to one of
  // the two modes, so requiring either of them would shut out the other mode. The flags that count
  // only for parquet mode say so in their usage.
  auto external = command(
      "create-external", {}, "Create an external read-only Iceberg table from existing data with any copies", {},
      {
          required(text("name", {}, "Name of the external table to create")),
          text("metadata-json-uri", {}, "URI to Iceberg metadata.json file (e.g., s3://bucket/metadata.json)"),
          list("search-pattern", {},
               "Search pattern for parquet files (e.g., s3://bucket/2025/*.parquet). Can be specified multiple times."),
          text("branch", {"b"}, "Branch in which to create the table (defaults to active branch)"),
          text("namespace", {"n"}, "Namespace for the table"),
          sw("overwrite", {}, "Overwrite the table if it already exists"),
          sw("detach", {"d"}, "Run the job in the background (only for parquet mode)"),
          job_args("Arguments to pass to the job (only for parquet mode). Format: key=value"),
          priority("Set the job priority (1-10, where 10 is highest priority) (only for parquet mode)"),
      },
      cmdTableCreateExternal);
  // A rule across several flags cannot be expressed by marking single flags as required, so the
  // command carries a validator next to its action. It has to be set here because command() does
  // not take one.
  external->before = validateCreateExternal;
  // The adjacent literals join into one string, so the line breaks the user sees are the \n inside
  // them and not the breaks in the source. A literal that ends without a blank would run into the
  // next word.
  external->description =
      "Two modes:\n1. FROM METADATA: Create an external table that points to the metadata of an existing Iceberg "
      "table.\n   > keldra table create-external --name my_table --metadata-json-uri s3://bucket/metadata.json "
      "--namespace ns\n\n2. FROM PARQUET: Create table by scanning parquet files mathching a search pattern. This will "
      "create a table in your datalake that points\n   directly to the parquet files found inside the search "
      "pattern.\n\n   > keldra table create-external --name events --search-pattern \"s3://bucket/data/*.parquet\" "
      "--namespace ns";

  return group(
      "table", "Manage tables",
      {
          command("ls", {"list"}, "List all available tables", {},
                  {text("namespace", {"n"}, "Namespace to get the table from"),
                   text("ref", {"r"}, "Ref or branch name to get the tables from; it defaults to the active branch"),
                   integer(FlagKind::Int64, "limit", {}, "Limit the number of tables to show", "0")},
                  cmdTable),
          command("get", {}, "Get information about a table", {{"TABLE_NAME", ""}},
                  {text("ref", {"r"}, "Ref or branch name to get the table from; it defaults to the active branch")},
                  cmdTableGet),
          command("rm", {"delete", "drop"}, "Drop a table from the data catalog (does not free up storage)",
                  {{"TABLE_NAME", ""}},
                  {text("branch", {"b"}, "Branch to delete the table from; it defaults to the active branch"),
                   text("commit-body", {}, "Optinal commit body to append to the commit message"),
                   sw("if-exists", {}, "Do not fail if the table does not exist")},
                  cmdTableRm),
          command("create", {}, "create a new table", {}, create_flags, cmdTableCreateV2),
          command("create-plan", {}, "create a plan for a new table", {}, plan_flags, cmdTableCreatePlanV2),
          command("create-plan-apply", {}, "apply a table create plan manually", {},
                  {required(text("plan", {}, "apply this plan")), job_args(), priority()}, cmdTableCreatePlanApplyV2),
          external,
          command("import", {}, "import data to an existing table. Use `keldra table create` to create", {},
                  {
                      required(text("name", {}, "Name of table where data will be imported into")),
                      text("branch", {"b"}, "Overwrite ref if needed. it defaults to active branch"),
                      required(text("search-uri", {}, "Uri search string e.g s3://bucket/path/a/*")),
                      sw("continue-on-error", {}, "Don't fail the command even if 1/N files failes to import"),
                      sw("import-duplicate-files", {},
                         "Force importing of files without checking what was already imported. likely result in "
                         "duplicate rows being imported"),
                      sw("best-effort", {},
                         "Set to ignore new columns. if an import file  has column aa, bb, and parquet has col aa, "
                         "bb, cc, columns aa and bb will be imported"),
                      text("namespace", {"n"},
                           "Namespace the table is in. If not set, the default namespace in your acconnt will be "
                           "used"),
                      sw("detach", {"d"}, "Run the job in the background"),
                      job_args(),
                      priority(),
                  },
                  cmdTableDataImportV2),
          command("revert", {}, "Revert a table to a previous state from a source ref", {{"TABLE_NAME", ""}},
                  {
                      required(text("source-ref", {"s"}, "The ref (branch or tag) to revert the table from")),
                      text("into-branch", {"i"}, "The branch to revert the table into (defaults to the active branch)"),
                      sw("replace", {}, "Replace the destination table if it exists"),
                      text("commit-body", {}, "Optional commit body to append to the commit message"),
                      list("commit-property", {}, "Commit properties as key=value pairs (can be used multiple times)"),
                  },
                  cmdTableRevert),
      });
}

// set is built apart from the others because it needs a validator. Its --required and --optional
// are two switches, not one, which lets the action tell three cases apart: mark as required, mark
// as not required, and neither given. The value can come from --value or from --file, and neither
// flag is marked required. --type has no default, so leaving it out can be noticed as well.
CommandPtr parameter_group() {
  // The list of types is joined into the usage when the tree is built, giving "Type of the
  // parameter to set. [int, float, bool, str, secret]". It is help text only: a new type added
  // here is not thereby accepted by the action or the validator.
  auto set = command("set", {}, "Set a parameter value in a project", {},
                     {
                         required(text("name", {}, "Name of the parameter to set (required)")),
                         text("type", {},
                              lib::format("Type of the parameter to set. [%s]",
                                          join({"int", "float", "bool", "str", "secret"}, ", "))),
                         text("value", {}, "Value of the parameter to set"),
                         text("description", {}, "Description of the parameter to set"),
                         sw("required", {}, "Mark the parameter as required"),
                         sw("optional", {}, "Mark the parameter as not required"),
                         text("file", {"f"}, "Read value from file"),
                         text("project-dir", {"p"}, kProjectDirUsage, "."),
                     },
                     parameterSetAction);
  // Set before the command goes into the group below; the group stores the same pointer, so the
  // validator is part of the finished tree.
  set->before = validateParameterSet;
  return group("parameter", "Manage project parameters",
               {
                   command("ls", {"list"}, "List all parameters in a project", {},
                           {text("project-dir", {"p"}, kProjectDirUsage, ".")}, parameterListAction),
                   command("rm", {"delete"}, "Remove a parameter from a project", {},
                           {required(text("name", {}, "Name of the parameter to remove (required)")),
                            text("project-dir", {"p"}, kProjectDirUsage, ".")},
                           parameterRmAction),
                   set,
               });
}

// Here the blank between the two arguments of set sits at the end of the first usage text, "<NAME>
// ", not at the start of the second as in the rename commands. One of the two must carry it, but
// not both.
CommandPtr config_group() {
  return group("config", "Configure Keldra CLI settings",
               {
                   command("set", {}, "Set a configuration value", {{"NAME", "<NAME> "}, {"VALUE", "<VALUE>"}}, {},
                           cmdConfigSet),
                   command("get", {}, "Get the current configuration", {{"NAME", "<NAME>"}},
                           {sw("all", {"a"}, "Show all the available profiles")}, cmdConfigGet),
               });
}

// The id, user, kind and status filters of ls are lists, so each can be given several times. The
// allowed kinds and states, the date forms and the maximum of 500 appear only in the usage texts;
// the flags themselves accept any string or number of their kind, so checks and parsing are left
// to the action. Here n is an alias of --limit, as it is in commit, whereas in branch ls it
// filters by name.
CommandPtr job_group() {
  return group("job", "Manage jobs",
               {
                   command("ls", {"list"}, "List all available jobs", {},
                           {
                               sw("all-users", {}, "Show jobs from all users, not just your own"),
                               list("id", {"i"}, "Filter by job ID (can be specified multiple times)"),
                               list("user", {"u"}, "Filter by username (can be specified multiple times)"),
                               list("kind", {"k"},
                                    "Filter by job kind: run, query, import-plan-create, import-plan-apply, "
                                    "table-plan-create, table-plan-apply, table-import"),
                               list("status", {"s"}, "Filter by status: not-started, running, complete, abort, fail"),
                               text("created-after", {},
                                    "Filter jobs created after this date (e.g., 2024-01-15 or 2024-01-15T10:30:00Z)"),
                               text("created-before", {},
                                    "Filter jobs created before this date (e.g., 2024-01-15 or 2024-01-15T23:59:59Z)"),
                               integer(FlagKind::Int32, "limit", {"max-count", "n"},
                                       "Maximum number of jobs to return (max: 500)", "10"),
                               sw("utc", {"z"}, "Use UTC for date parsing and display (default: local timezone)"),
                           },
                           cmdJobList),
                   command("get", {}, "Get information about a job", {{"JOB_ID", "<JOB_ID>"}}, {}, cmdJobGet),
                   command("logs", {}, "Get logs for a job", {{"JOB_ID", "<JOB_ID>"}},
                           {sw("system", {}, "Include system logs"), sw("all", {}, "Include all logs")}, cmdJobLogs),
                   command("stop", {}, "Stop a job", {{"JOB_ID", "<JOB_ID>"}}, {}, cmdJobStop),
               });
}

// Flags of the root command. Some of their letters come back with another meaning further down: p
// is --profile here but --project-dir in run, d is --debug here but --detach in run, and k is
// --api-key here but --kind in job ls. Keep this in mind when giving a new flag a short alias on
// either level.
std::vector<Flag> global_flags() {
  // Adds the environment variable to a copy of the flag and returns it, in the same wrapping style
  // as required(). The assignment replaces the list, so a flag wrapped twice would keep only the
  // outer name. The variables use two prefixes, KELDRA_ and KLDR_, and users' environments depend
  // on the exact names. --output and --client-timeout are not wrapped and have no variable.
  auto with_env = [](Flag f, const char* var) {
    f.env_vars = {var};
    return f;
  };
  return {
      with_env(text("profile", {"p"}, "Name of the profile to use", "default"), "KELDRA_PROFILE"),
      with_env(text("env", {"e"}, "Keldra environment to use", "prod"), "KLDR_ENV"),
      with_env(text("api-key", {"k"}, "Keldra API key to use."), "KELDRA_API_KEY"),
      text("output", {"o"}, "Output format (options: tty, json)", "tty"),
      with_env(sw("debug", {"d"}, "Run in Debug mode"), "KLDR_DEBUG"),
      with_env(sw("verbose", {"x"}, "Print verbose logs"), "KLDR_VERBOSE"),
      with_env(list("feature-flag", {}, "Set a feature flag. Format: key=value. Can be used multiple times."),
               "KLDR_FEATURE_FLAGS"),
      integer(FlagKind::Int64, "client-timeout", {},
              "Timeout (in seconds) for client operations. (-1 = no timeout, default is command specific)", "1800"),
  };
}

}  // namespace

// Each call builds a new, independent tree, so a caller may change the result without affecting
// another one. The tree is complete on return: the shared pointers keep the subcommands alive as
// long as the root.
std::shared_ptr<Command> build_app() {
  auto root = std::make_shared<Command>();
  root->name = "keldra";
  root->enable_shell_completion = true;
  root->flags = global_flags();

  // run and rerun overlap but are listed separately: --project-dir, --param, --detach and
  // --priority exist only in run, while rerun requires --job-id and gives --strict the alias s.
  // --cache, --preview, --strict and --transaction are text flags, not switches, so "off" can be
  // told from not given, which leaves the value empty. The choices for commit --pretty are read
  // from cliparams when the tree is built, so the help follows that list. The top-level checkout
  // can also create a branch through --branch, which branch checkout does not offer.
  root->commands = {
      command("version", {}, "Show the version of the Keldra CLI", {}, {}, cmdVersion),
      command("run", {}, "Execute a keldra run", {},
              {
                  job_args(),
                  text("project-dir", {"p"}, kProjectDirUsage, "."),
                  text("cache", {}, "Set the cache mode. [on, off]"),
                  sw("summary-no-trunc", {}, "Do not truncate summary output"),
                  text("preview", {}, "Set the preview mode. [on, off, head, tail]"),
                  text("strict", {}, "Exit upon encountering runtime warnings (e.g., invalid column output)"),
                  text("runner-node", {}, kRunnerNodeUsage, "keldra-runner"),
                  list("param", {}, "Set a parameter for the job. Format: key=value. Can be used multiple times."),
                  text("namespace", {"n"}, kRunNamespaceUsage),
                  text("ref", {"r"}, "Ref or branch name from which to run the job."),
                  sw("dry-run", {}, "Dry run the job without materializing any models."),
                  text("transaction", {"t"}, kTransactionUsage),
                  sw("detach", {"d"}, "Run the job in the background instead of streaming logs"),
                  priority(),
              },
              cmdCodeSnapshotRunV2),
      command("rerun", {}, "Re-execute a previous keldra run", {},
              {
                  required(text("job-id", {"id"}, "Run ID to re-run")),
                  job_args(),
                  sw("summary-no-trunc", {}, "Do not truncate summary output"),
                  text("preview", {}, "Set the preview mode. [on, off, head, tail]"),
                  text("strict", {"s"}, "Exit upon encountering runtime warnings (e.g., invalid column output)"),
                  text("runner-node", {}, kRunnerNodeUsage, "keldra-runner"),
                  text("namespace", {"n"}, kRunNamespaceUsage),
                  text("ref", {"r"}, "Ref or branch name from which to run the job."),
                  text("cache", {}, "Set the cache mode. [on, off]"),
                  sw("dry-run", {}, "Dry run the job without materializing any models."),
                  text("transaction", {"t"}, kTransactionUsage),
              },
              cmdCodeSnapshotReRunV2),
      branch_group(),
      tag_group(),
      command("commit", {}, "Show commit history for a ref", {},
              {
                  text("ref", {"r"}, "Ref or branch name to get the commits from; it defaults to the active branch"),
                  text("message", {}, "Filter by message content (string or a regex like \"^something.*$\")"),
                  text("author-username", {}, "Filter by author username (string or a regex like \"^something.*$\")"),
                  text("author-name", {}, "Filter by author name (string or a regex like \"^something.*$\")"),
                  text("author-email", {}, "Filter by author email (string or a regex like \"^something.*$\")"),
                  list("property", {}, "Filter by a property. Format: key=value. Can be used multiple times."),
                  integer(FlagKind::Int64, "limit", {"max-count", "n"}, "Limit the number of commits to show", "10"),
                  text("pretty", {},
                       lib::format("Pretty-print the contents of the commit log [%s]", cliparams::CommitPrettyList()),
                       "medium"),
              },
              cmdCommits),
      namespace_group(),
      table_group(),
      command("query", {}, "Run an SQL query", {{"SQL", "[SQL]"}},
              {
                  sw("no-trunc", {}, "Do not truncate output"),
                  text("cache", {}, "Set the cache mode. [on, off]"),
                  text("file", {"f"}, "read query from file"),
                  job_args(),
                  text("ref", {"r"}, "Ref or branch name to run query against."),
                  integer(FlagKind::Int, "max-rows", {},
                          "Limit number of returned rows. (use --all-rows to disable this)", "10"),
                  text("namespace", {"n"},
                       "Namespace to run the query in. If not set, the query will be run in the default namespace "
                       "for your account."),
                  sw("all-rows", {}, "Do not limit returned rows. Supercedes --max-rows"),
                  priority(),
              },
              cmdQueryV2),
      parameter_group(),
      config_group(),
      command("info", {}, "Print debug information about the current environment", {}, {}, cmdInfo),
      job_group(),
      command("checkout", {}, "Set the active branch", {{"BRANCH_NAME", "<BRANCH_NAME>"}},
              {text("branch", {"b"}, "Create a new branch (alias for \"branch create\")"),
               text("from-ref", {},
                    "Ref from which to create when using --branch. If not specified, default is active branch")},
              cmdCheckout),
  };
  return root;
}

// Only builds the error value; printing it and choosing the exit status are left to the caller. %q
// sets the command's full name in quotes, so a name of several words still reads as one unit in
// the message.
Error not_available(const Command& cmd) {
  return lib::errorf("%q is not available yet in this version of keldra", cmd.full_name());
}

}  // namespace keldra
