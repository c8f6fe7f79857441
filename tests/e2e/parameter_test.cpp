// `parameter ls`, `set` and `rm` through the real binary with temporary
// project directories and the fake commander for encryption details.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "kldr_proto/commander/service/v2/keldra_info.pb.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/rsa_keys.h"
#include "tests/fakes/fake_commander.h"

namespace keldra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace pb = kldr_proto::commander::service::v2;

// The entries differ on purpose: `count` is an int written as 3.0, `name` has no type, and `token`
// is a secret with a key. The tests below rely on these details, and on the word "comment"
// appearing nowhere except in the YAML comment line.
const char* kProject =
    "project:\n"
    "  id: proj-1\n"
    "  name: Demo\n"
    "# a comment that a rewrite drops\n"
    "defaults:\n"
    "  retries: [1, 2]\n"
    "parameters:\n"
    "  count:\n"
    "    type: int\n"
    "    default: 3.0\n"
    "    description: how many\n"
    "  name:\n"
    "    default: abc\n"
    "  token:\n"
    "    type: secret\n"
    "    default: c2VjcmV0LWNpcGhlcg==\n"
    "    key: old-key\n"
    "    required: true\n";

// googletest builds a new fixture for each test, so edits to the project file build up within one
// test but never reach the next.
class Parameters : public ::testing::Test {
 protected:
  // The profile's `api_key: k` is the value that the secrets test later expects to find in the
  // GetKeldraInfo request.
  void SetUp() override {
    m.config("profiles:\n  default:\n    api_key: k\n");
    m.env["KELDRA_API_ENDPOINT"] = "http://" + commander.address();
    project.write("keldra_project.yml", kProject);
  }
  // Any text returned by commander.check() fails the test, even when the test body passed.
  void TearDown() override { EXPECT_EQ(commander.check(), ""); }

  // Inserts the project directory after the first two arguments, so {"parameter", "ls"} becomes
  // `parameter ls --project-dir <path>`. The caller must pass at least two arguments, because
  // begin() + 2 is undefined on a shorter vector. `args` is a copy, so the case tables stay
  // unchanged.
  RunResult run(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin() + 2, {"--project-dir", project.path()});
    return m.run(args, opts);
  }
  std::string file() const { return project.read("keldra_project.yml"); }

  // Queues one GetKeldraInfo reply, so call it before each run that should encrypt a value. With
  // `with_keys` false the organisation still has an id, but both key fields stay unset.
  void expectOrgKeys(bool with_keys = true) {
    pb::GetKeldraInfoResponse info;
    auto* org = info.mutable_organization_info();
    org->set_id("o1");
    if (with_keys) {
      org->set_default_parameter_secret_key("org-key-7");
      org->set_default_parameter_secret_public_key(rsa.publicPem());
    }
    commander.expect("GetKeldraInfo", fakes::Reply::ok(info));
  }

  fakes::FakeCommander commander;
  Machine m;
  TempDir project;
  // Its public PEM goes out in the fake reply, and the test uses the same key pair to decrypt what
  // the binary wrote.
  TestRsaKey rsa;
};

TEST_F(Parameters, ListShowsSortedMaskedParameters) {
  auto r = run({"parameter", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 3.0 is shown as 3, a missing type as str and a missing required mark as false. The secret
  // keeps only its last four characters, "cg==", behind three stars. Cells are padded to the
  // widest one plus two spaces, so an empty description leaves trailing spaces that belong to the
  // expected text.
  EXPECT_EQ(r.out,
            "NAME   TYPE    REQUIRED  VALUE    DESCRIPTION\n"
            "count  int     false     3        how many\n"
            "name   str     false     abc      \n"
            "token  secret  true      ***cg==  \n");
  // The listing never shows a secret in full.
  EXPECT_THAT(r.out, Not(HasSubstr("c2VjcmV0LWNpcGhlcg==")));
  r = run({"parameter", "ls"}, {.env = {{"KELDRA_API_KEY", "k"}}});
  EXPECT_EQ(r.status, 0);
  // run() would put --project-dir between `json` and `parameter`, so this call passes the
  // directory itself with -p. With JSON output the command succeeds but prints nothing to stdout.
  r = m.run({"-o", "json", "parameter", "ls", "-p", project.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(Parameters, SetCreatesConvertsAndLists) {
  // Both the name and the value are trimmed, and a new parameter without --type becomes a str.
  auto r = run({"parameter", "set", "--name", " fresh ", "--value", "  hello  "});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the start is matched, because the log line goes on after the value.
  EXPECT_THAT(maskLogTimes(r.err),
              StartsWith("TIME \x1b[92mINF\x1b[0m Set parameter \x1b[2mname=\x1b[0mfresh \x1b[2mtype=\x1b[0mstr "
                         "\x1b[2mvalue=\x1b[0mhello "));
  EXPECT_THAT(r.out, HasSubstr("\nfresh  str     false     hello"));
  EXPECT_THAT(file(), HasSubstr("    fresh:\n        type: str\n        default: hello\n"));
  // The rewrite keeps `defaults`, drops comments and writes the file's conversions.
  EXPECT_THAT(file(), HasSubstr("defaults:"));
  EXPECT_THAT(file(), Not(HasSubstr("comment")));
  // This command never named `count`, yet its 3.0 is now 3: the whole file is written again from
  // the parsed values, with four-space indents instead of two.
  EXPECT_THAT(file(), HasSubstr("        type: int\n        default: 3\n"));

  // Failures leave the file exactly as it was.
  const std::string before = file();
  // `err` is the message after the common kErr prefix. Where --type is absent, an existing
  // parameter's own type applies, so "x" fails as an int for `count`. A name of only spaces is
  // trimmed first and then reported as empty.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"parameter", "set", "--name", "n2", "--type", "int", "--value", "1e3"},
       "invalid int value for parameter \"n2\": got \"1e3\""},
      {{"parameter", "set", "--name", "count", "--value", "x"}, "invalid int value for parameter \"count\": got \"x\""},
      {{"parameter", "set", "--name", "b", "--type", "bool", "--value", "y"},
       "invalid bool value for parameter \"b\": got \"y\""},
      {{"parameter", "set", "--name", "v", "--type", "vault", "--value", "no-scheme"},
       "invalid vault value for parameter \"v\": got \"no-scheme\""},
      {{"parameter", "set", "--name", "a.b", "--value", "1"},
       "parameter name cannot contain whitespaces or dots: \"a.b\""},
      {{"parameter", "set", "--name", "  ", "--value", "1"}, "parameter name cannot be an empty string"},
      {{"parameter", "set", "--name", "x", "--value", "1", "--file", "/etc/hostname"},
       "cannot set both value and file"},
      {{"parameter", "set", "--name", "count", "--type", "float"}, "cannot change the type without setting a value"},
      {{"parameter", "set", "--name", "ghost", "--description", "d"}, "parameter not found: ghost"},
      {{"parameter", "set", "--name", "x", "--type", "weird", "--value", "1"},
       "unsupported type for parameter \"x\": weird"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    // Comparing the whole of stderr also proves that nothing but the one error line is printed.
    EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file(), before);
  }
}

TEST_F(Parameters, SetFromFileAndFlags) {
  // Only the description and the required mark change; type and default stay.
  auto r = run({"parameter", "set", "--name", "count", "--description", "  new words ", "--required"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\ncount  int     true      3        new words\n"));
  // A blank description counts as not given: "new words" survives while --optional still takes
  // effect in the same command.
  r = run({"parameter", "set", "--name", "count", "--description", "   ", "--optional"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\ncount  int     false     3        new words\n"));

  r = run({"parameter", "set", "--name", "count", "--required", "--optional"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "cannot set a parameter as both required and optional\n");

  // A value read from a file is taken whole, final newline included.
  project.write("value.txt", "line one\n");
  // Unlike --value, file content is not trimmed, so the newline survives and YAML has to store it
  // as an escape in a quoted string.
  r = run({"parameter", "set", "--name", "text", "--file", project.path() + "/value.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(file(), HasSubstr("    text:\n        type: str\n        default: \"line one\\n\"\n"));
  // An int read from a file keeps its newline and fails.
  project.write("n.txt", "5\n");
  r = run({"parameter", "set", "--name", "count", "--file", project.path() + "/n.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "invalid int value for parameter \"count\": got \"5\\n\"\n");
  r = run({"parameter", "set", "--name", "count", "--file", project.path() + "/missing.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(maskLogTimes(r.err), HasSubstr("missing.txt: No such file or directory"));
}

TEST_F(Parameters, SecretsAreEncryptedForTheProject) {
  expectOrgKeys();
  // No --type is needed, since `token` is already a secret in the project file.
  auto r = run({"parameter", "set", "--name", "token", "--value", "hunter2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.out, Not(HasSubstr("hunter2")));
  const std::string text = file();
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  std::smatch mm;
  // ASSERT stops the test here on a mismatch, because the next check reads the captured ciphertext
  // from mm[1].
  ASSERT_TRUE(std::regex_search(text, mm, std::regex("token:\\n        type: secret\\n        default: (\\S+)\\n")));
  // The encrypted text is the project id, an equals sign and the value, so project.id from the
  // YAML becomes part of the secret.
  EXPECT_EQ(rsa.decryptBase64(mm[1]), "proj-1=hunter2");
  // The stored key changes from old-key together with the value, so it names the key that the new
  // ciphertext was made with.
  EXPECT_THAT(text, HasSubstr("        key: org-key-7\n"));
  auto calls = commander.calls("GetKeldraInfo");
  // One `set` makes exactly one lookup. ASSERT also guards the calls[0] access below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requestAs<pb::GetKeldraInfoRequest>().api_key(), "k");

  // A new parameter typed as a secret also fetches the keys.
  expectOrgKeys();
  r = run({"parameter", "set", "--name", "pw", "--type", "secret", "--value", "x"});
  EXPECT_EQ(r.status, 0) << r.err;

  // An organisation without keys: the file is left alone.
  const std::string before = file();
  expectOrgKeys(false);
  r = run({"parameter", "set", "--name", "token", "--value", "y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      maskLogTimes(r.err),
      std::string(kErr) + "your organization does not have encryption set up. Please contact your administrator\n");
  EXPECT_EQ(file(), before);

  // A public key that is not PEM.
  pb::GetKeldraInfoResponse info;
  // expectOrgKeys() sends either a valid PEM or no keys at all, so this reply is built by hand.
  info.mutable_organization_info()->set_default_parameter_secret_key("k1");
  info.mutable_organization_info()->set_default_parameter_secret_public_key("not a key");
  commander.expect("GetKeldraInfo", fakes::Reply::ok(info));
  r = run({"parameter", "set", "--name", "token", "--value", "y"});
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "failed to parse public key PEM\n");
  // `before` still holds here because the previous failure left the file untouched as well.
  EXPECT_EQ(file(), before);
}

TEST_F(Parameters, RemoveAndItsErrors) {
  auto r = run({"parameter", "rm", "--name", "name"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(maskLogTimes(r.err), StartsWith("TIME \x1b[92mINF\x1b[0m Deleted parameter \x1b[2mname=\x1b[0mname "));
  // After a removal the remaining parameters are listed, in the same table as `ls` prints.
  EXPECT_EQ(r.out,
            "NAME   TYPE    REQUIRED  VALUE    DESCRIPTION\n"
            "count  int     false     3        how many\n"
            "token  secret  true      ***cg==  \n");
  // The newline right after the colon matters: the project's own `name: Demo` line has text there
  // and so cannot match.
  EXPECT_THAT(file(), Not(HasSubstr("\n    name:\n")));

  const std::string path = project.path() + "/keldra_project.yml";
  r = run({"parameter", "rm", "--name", "ghost"});
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "parameter \"ghost\" not found in \"" + path + "\"\n");
  // The name is trimmed before the check, so a single space is reported as empty rather than as
  // not found.
  r = run({"parameter", "rm", "--name", " "});
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "name can not be an empty string\n");
}

TEST_F(Parameters, ProjectFileProblems) {
  TempDir empty;
  // Calls m.run directly, because run() would point at the fixture's project, which already has a
  // file.
  auto r = m.run({"parameter", "ls", "-p", empty.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      maskLogTimes(r.err),
      std::string(kErr) + "neither keldra_project.yml nor keldra_project.yaml files found in the project directory\n");
  // SetUp already wrote the .yml file, so adding the .yaml one makes the choice ambiguous.
  project.write("keldra_project.yaml", kProject);
  r = run({"parameter", "ls"});
  EXPECT_EQ(maskLogTimes(r.err),
            std::string(kErr) +
                "both keldra_project.yml and keldra_project.yaml files found in the project directory. Please "
                "remove one to avoid ambiguity\n");

  struct Case {
    std::string yaml;
    std::string err;
  } cases[] = {
      {"parameters: {}\n", "error parsing keldra_project.yml: project.id must not be empty"},
      {"project:\n  id: ' x'\n",
       "error parsing keldra_project.yml: project.id at line 2 must not have leading or "
       "trailing spaces, got \" x\""},
      {"project:\n  id: x\nparameters:\n  p:\n    type: int\n    default: 3.5\n",
       "error parsing keldra_project.yml: parameter of type \"int\" at line 5 expects a integer value, got float64"},
      {"project:\n  id: x\nparameters:\n  p:\n    description: d\n",
       "error parsing keldra_project.yml: cannot infer the type of the parameter at line 5"},
  };
  // A separate directory is needed, since `project` now holds both file names and would stop at
  // the ambiguity error.
  TempDir bad;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    bad.write("keldra_project.yml", c.yaml);
    r = m.run({"parameter", "ls", "-p", bad.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + c.err + "\n");
  }
}

}  // namespace
}  // namespace keldra::e2e
