// The demo program the command-line parser's tests run: a small tree shaped
// like a real program's, whose hooks record what they saw, and the fixture
// that clears the environment variables it reads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cliparse/cliparse.h"

namespace lib::cli::test {

// Environment variables the demo tree reads; every test starts without them.
inline constexpr const char* kEnvProfile = "CLIPARSE_T_PROFILE";
inline constexpr const char* kEnvKey = "CLIPARSE_T_KEY";
inline constexpr const char* kEnvDebug = "CLIPARSE_T_DEBUG";
inline constexpr const char* kEnvFlags = "CLIPARSE_T_FLAGS";
inline constexpr const char* kEnvTimeout = "CLIPARSE_T_TIMEOUT";
// The fixture clears exactly this list, so a variable that the demo tree reads must be added here
// too, or a value from the calling shell reaches the tests.
inline constexpr const char* kAllEnv[] = {kEnvProfile, kEnvKey, kEnvDebug, kEnvFlags, kEnvTimeout};

// Leaves the kind at Flag's own default; wrap the result in ofKind() for another one.
inline Flag text(std::string name, std::vector<std::string> aliases, std::string usage, std::string def = "") {
  Flag f;
  f.name = std::move(name);
  f.aliases = std::move(aliases);
  f.usage = std::move(usage);
  f.default_value = std::move(def);
  return f;
}

inline Flag ofKind(FlagKind kind, Flag f) {
  f.kind = kind;
  return f;
}

// A small program shaped like the real one: global options with environment
// variables, groups of leaves, short names that clash with global ones,
// required, integer and list options. Every hook records what it saw.
struct Demo {
  // The hooks stored in this tree capture the Demo's address, so a Demo must stay where it was
  // built: a copy would share the root, and the hooks would go on writing to the first object.
  std::shared_ptr<Command> root = std::make_shared<Command>();
  std::string out, err;
  // Hook calls in the order they happened. Nothing clears this, out or err between runs, so a
  // second run() on the same Demo appends.
  std::vector<std::string> events;
  // The command whose action ran last, or null while none has run.
  Command* selected = nullptr;
  // What the root's before hook, the before hook of "run" and every action return. They are read
  // when the hook fires, so a test sets them after construction and before run().
  Error root_before_err, run_before_err, action_err;

  Error run(std::vector<std::string> args) {
    // The parser gets the program name as the first word, as in argv: run({"job", "ls"}) passes
    // demo, job, ls.
    args.insert(args.begin(), "demo");
    return root->run(Context::background(), args);
  }

  // The command at a path of names below the root ("branch", "ls").
  Command& at(const std::vector<std::string_view>& path) {
    // An empty path gives the root itself.
    Command* c = root.get();
    for (auto name : path) {
      Command* next = nullptr;
      // Built-in commands live in a list of their own, so both are searched. Only the main name
      // counts: "branch", "ls" is found, "branch", "list" is not, although list is an alias.
      for (const auto& list : {&c->commands, &c->builtins_}) {
        for (const auto& sub : *list) {
          if (sub->name == name) next = sub.get();
        }
      }
      // A mistyped path ends the test with a message instead of a null dereference.
      if (!next) throw std::runtime_error("no command " + std::string(name));
      c = next;
    }
    return *c;
  }

  std::shared_ptr<Command> leaf(std::string name, std::string usage) {
    auto c = std::make_shared<Command>();
    c->name = std::move(name);
    c->usage = std::move(usage);
    c->action = [this](const Context&, Command& cmd) {
      selected = &cmd;
      events.push_back("action:" + cmd.full_name());
      return action_err;
    };
    // Records the error and hands it back unchanged, so the recording does not alter what the
    // parser reports.
    c->on_usage_error = [this](const Context&, Command& cmd, const Error& e, bool sub) {
      events.push_back("usage " + cmd.full_name() + " sub=" + (sub ? "1" : "0") + ": " + e.text());
      return e;
    };
    return c;
  }

  std::shared_ptr<Command> group(std::string name, std::string usage, std::vector<std::shared_ptr<Command>> subs) {
    // Starting from a leaf gives the group the same usage error hook; clearing the action then
    // leaves it with nothing to run itself.
    auto g = leaf(std::move(name), std::move(usage));
    g->action = nullptr;
    g->commands = std::move(subs);
    return g;
  }

  // The label names the command that owns the handler, which may differ from the command passed to
  // it, so a test can tell which handler was picked. Only the root and "branch" get one; "job"
  // does not.
  void notFoundHandler(Command& c, std::string label) {
    c.command_not_found = [this, label](const Context&, Command& cmd, const std::string& word) {
      events.push_back("notfound[" + label + "] " + cmd.full_name() + " " + word);
    };
  }

  Demo() {
    Command& r = *root;
    r.name = "demo";
    r.description = "A demo program.\n\nIt has two paragraphs.";
    r.enable_shell_completion = true;
    Flag profile = text("profile", {"p"}, "Name of the profile to use", "default");
    profile.env_vars = {kEnvProfile};
    Flag key = text("api-key", {"k"}, "API key to use.");
    key.env_vars = {kEnvKey};
    Flag debug = ofKind(FlagKind::Bool, text("debug", {"d"}, "Run in Debug mode"));
    debug.env_vars = {kEnvDebug};
    Flag features = ofKind(FlagKind::StringList, text("feature-flag", {}, "Set a feature flag. Format: key=value."));
    features.env_vars = {kEnvFlags};
    Flag timeout = ofKind(FlagKind::Int64, text("client-timeout", {}, "Timeout (in seconds)", "1800"));
    timeout.env_vars = {kEnvTimeout};
    Flag secret = ofKind(FlagKind::Bool, text("secret", {}, "Not listed"));
    secret.hidden = true;
    r.flags = {
        profile, text("output", {"o"}, "Output format (options: tty, json)", "tty"), key, debug, features, timeout,
        secret};
    r.before = [this](const Context&, Command& cmd) {
      events.push_back("before:" + cmd.full_name());
      return root_before_err;
    };
    r.exit_err_handler = [this](const Context&, Command& cmd, const Error& e) {
      events.push_back("exit[" + cmd.name + "]: " + e.text());
    };
    // Builds a throwaway command just to take its hook. That is sound because the hook captures
    // this Demo and not the command.
    r.on_usage_error = leaf("x", "")->on_usage_error;
    r.out = [this](std::string_view s) { out += s; };
    r.err = [this](std::string_view s) { err += s; };
    notFoundHandler(r, "root");

    auto version = leaf("version", "Show the version");

    auto run = leaf("run", "Execute a run");
    Flag priority = ofKind(FlagKind::Int32, text("priority", {}, "Set the job priority"));
    priority.hide_default = true;
    // Here p and d repeat the short names of the global profile and debug options, so after "run"
    // they mean project-dir and detach.
    run->flags = {ofKind(FlagKind::StringList, text("arg", {"a"}, "Arguments to pass to the job")),
                  text("project-dir", {"p"}, "Path to the project.", "."),
                  ofKind(FlagKind::Bool, text("detach", {"d"}, "Run in the background")), priority};
    run->before = [this](const Context&, Command& cmd) {
      events.push_back("before:" + cmd.full_name());
      return run_before_err;
    };

    auto rerun = leaf("rerun", "Re-execute a run");
    // Two required options in one command allow tests with one or both missing. The alias id has
    // two letters, so it is no single-character short name.
    Flag job_id = text("job-id", {"id"}, "Run ID to re-run");
    job_id.required = true;
    Flag node = text("node", {}, "Node to run on");
    node.required = true;
    rerun->flags = {job_id, node};

    auto ls = leaf("ls", "List branches");
    ls->aliases = {"list"};
    ls->arguments = {{"BRANCH_NAME", "[BRANCH_NAME]"}};
    ls->flags = {ofKind(FlagKind::Bool, text("all-zones", {"a"}, "Show all branches")),
                 text("name", {"n"}, "Filter by name"),
                 ofKind(FlagKind::Int64, text("limit", {}, "Limit the number of branches"))};
    auto diff = leaf("diff", "Show the diff");
    diff->arguments = {{"A", "<A>"}, {"B", " [B]"}};
    // Hidden from listings, yet at() still reaches it because it compares names only.
    auto hidden = leaf("purge", "Not listed");
    hidden->hidden = true;
    auto branch = group("branch", "Manage branches", {ls, diff, hidden});
    notFoundHandler(*branch, "branch");

    // Same name and alias as the command under "branch", so only the path through the group tells
    // them apart. Its k also clashes with the global api-key option.
    auto job_ls = leaf("ls", "List jobs");
    job_ls->aliases = {"list"};
    job_ls->flags = {ofKind(FlagKind::StringList, text("kind", {"k"}, "Filter by kind")),
                     ofKind(FlagKind::Int32, text("limit", {"max-count", "n"}, "Maximum number of jobs", "10"))};
    auto job = group("job", "Manage jobs", {job_ls});

    auto query = leaf("query", "Run a query");
    query->arguments = {{"SQL", ""}};
    query->description = "Runs one query.\nPrints the rows.";
    query->flags = {ofKind(FlagKind::Int, text("max-rows", {}, "Limit number of returned rows.", "10"))};

    r.commands = {version, run, rerun, branch, job, query};
    // Must follow the assignment of the commands, since linking works on the finished tree.
    r.linkTree();
  }
};

// Clears the variables before each test as well as after it, because the shell that starts the
// tests may have set them. The completion shell is pinned to bash so that results do not depend on
// the user's own shell.
class CliParse : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kAllEnv) ::unsetenv(v);
    ::setenv(std::string(kCompletionShellEnv).c_str(), "bash", 1);
  }
  void TearDown() override {
    for (const char* v : kAllEnv) ::unsetenv(v);
    ::unsetenv(std::string(kCompletionShellEnv).c_str());
  }
};

}  // namespace lib::cli::test
