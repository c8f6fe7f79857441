/*
 * Exercises a project file's whole life against real files in temporary directories: finding and
 * opening it, typing its parameters, resolving command-line values, editing defaults and saving.
 * Tables of cases pin exact error texts, because the messages with their line numbers are part of
 * the expected behaviour. Tests that need a loaded project get one from loadOrDie, usually on text
 * built from kProject or kResolveFixture. Save tests read the written file back, by text or
 * through a second manager, to show that nothing typed is lost.
 */
#include "cli/common/projectmanager/projectmanager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/common/projectmanager/test_util.h"

namespace keldra::projectmanager {
namespace {

using testing::TempDir;

const std::string kProject = "project:\n  id: proj\n  name: Proj\n";

// The error cases separate a bad choice of file from a bad file: neither and both fail on the
// names alone, while a directory called keldra_project.yml is accepted as the one match and fails
// only when it is read.
TEST(LoadKeldraProject, FindsExactlyOneProjectFile) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // a trailing "/" makes a directory
    // One field serves both outcomes, and the loop tells them apart by the prefix
    // "keldra_project". An error text that began with that prefix would be taken for a file name.
    std::string result;              // base name opened, or the error text
  };
  const Case cases[] = {
      {"yml", {"keldra_project.yml"}, "keldra_project.yml"},
      {"yaml", {"keldra_project.yaml"}, "keldra_project.yaml"},
      {"neither",
       {"other.yml"},
       "neither keldra_project.yml nor keldra_project.yaml files found in the project directory"},
      {"both",
       {"keldra_project.yml", "keldra_project.yaml"},
       "both keldra_project.yml and keldra_project.yaml files found in the project directory. Please remove one to "
       "avoid ambiguity"},
      {"directory", {"keldra_project.yml/"}, "error reading file: read <dir>/keldra_project.yml: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) {
      if (f.ends_with("/")) {
        std::filesystem::create_directory(dir.file(f.substr(0, f.size() - 1)));
      } else {
        dir.write(f, kProject);
      }
    }
    auto km = loadKeldraProject(dir.path());
    std::string want = c.result;
    // The temporary directory's path is known only at run time, so the expected text carries the
    // five-character marker "<dir>" and the path is put in its place here.
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, dir.path());
    if (want.starts_with("keldra_project")) {
      ASSERT_TRUE(km) << km.error().text();
      EXPECT_EQ(km->GetFilePath(), dir.file(want));
      EXPECT_EQ(km->GetProjectDir(), dir.path());
      EXPECT_EQ(km->Project.ID, "proj");
    } else {
      ASSERT_FALSE(km);
      EXPECT_EQ(km.error().text(), want);
    }
  }
}

// Relative paths are resolved against the working directory, so the test moves into the temporary
// directory for the two calls and compares with full paths.
TEST(NewKeldraProjectManager, MakesThePathAbsoluteAndRequiresTheFile) {
  TempDir dir;
  dir.write("p.yml", kProject);
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the first ASSERT. A failing ASSERT returns from the test at once and would otherwise leave
  // later tests in the wrong directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto relative = NewKeldraProjectManager("./sub/../p.yml");
  auto missing = NewKeldraProjectManager("missing.yml");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().text();
  // No directory "sub" is ever created, so the ".." has to be removed from the path's text:
  // "./sub/../p.yml" becomes "p.yml" under the temporary directory.
  EXPECT_EQ(relative->GetFilePath(), dir.file("p.yml"));
  EXPECT_TRUE(relative->FileExists());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "file does not exist: " + dir.file("missing.yml"));
}

struct LoadErrorCase {
  std::string name;
  std::string content;
  std::string error;  // after "error parsing keldra_project.yml: "
  // Only whether this is empty matters: a non-empty kind means the error must also match
  // kParameterUnmarshalTypeError, an empty one that it must not. The default lets the other rows
  // leave it out.
  std::string kind = {};
};

// Ten levels of merges of ten references each: 10^9 fields if followed naively.
std::string mergeBomb() {
  std::string s = "l0: &l0 {a: 1}\n";
  // Round 1 adds "l1: &l1 {<<: [*l0, *l0, ...]}" with ten references, and each later round refers
  // ten times to the one before. Nine rounds multiply to 10^9 copies of l0, from a text of only a
  // dozen lines.
  for (int i = 1; i <= 9; ++i) {
    s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [";
    for (int k = 0; k < 10; ++k) s += (k ? ", *l" : "*l") + std::to_string(i - 1);
    s += "]}\n";
  }
  // The parameter p merges l9, so building this single parameter leads through the whole chain.
  // The expected result is the aliasing error, not a long run.
  return s + "project: {id: p}\nparameters:\n  p: {<<: *l9, type: int}\n";
}

TEST(NewKeldraProjectManager, ReportsLoadErrorsWithLines) {
  const std::string unmarshal(kParameterUnmarshalTypeError);
  // The integer rows mark the edges of int64. 9223372036854775808.0 is exactly 2^63, one past the
  // maximum; the maximum itself rounds up to that same double, so a check of the form "value <=
  // max" made in floating point would let it through. NaN and the infinities must be refused
  // before any conversion, since casting them to an integer is undefined in C++. Long scalars are
  // shortened in messages: "a-long-scalar" shows as its first seven characters and "...".
  const LoadErrorCase cases[] = {
      {"empty file", "", "project.id must not be empty"},
      {"no project", "parameters: {}\n", "project.id must not be empty"},
      {"null project", "project:\nparameters: {}\n", "project.id must not be empty"},
      {"blank id", "project:\n  id: \"   \"\n",
       "project.id at line 2 must not have leading or trailing spaces, got \"   \""},
      {"no id", "\nproject:\n  name: n\n", "project.id at line 3 is must have a value"},
      {"leading space", "project: {id: \" p\", name: n}\n",
       "project.id at line 1 must not have leading or trailing spaces, got \" p\""},
      {"project list", "project: [a]\n", "yaml: line 1: cannot unmarshal !!seq into Project"},
      {"top scalar", "hello\n", "yaml: line 1: cannot unmarshal !!str `hello` into KeldraProjectManager"},
      {"parameters list", kProject + "parameters:\n  - a\n",
       "yaml: line 5: cannot unmarshal !!seq into map[string]*Parameter"},
      {"parameters scalar", kProject + "parameters: 5\n",
       "yaml: line 4: cannot unmarshal !!int `5` into map[string]*Parameter"},
      {"parameter scalar", kProject + "parameters:\n  a: a-long-scalar\n",
       "yaml: line 5: cannot unmarshal !!str `a-long-...` into Parameter"},
      {"required word", kProject + "parameters:\n  a: {type: int, required: maybe}\n",
       "yaml: line 5: cannot unmarshal !!str `maybe` into bool"},
      {"type list", kProject + "parameters:\n  a: {type: [int]}\n", "yaml: line 5: cannot unmarshal !!seq into string"},
      {"int from fraction", kProject + "parameters:\n  n:\n    type: int\n    default: 3.5\n",
       "parameter of type \"int\" at line 6 expects a integer value, got float64", unmarshal},
      {"int from nan", kProject + "parameters:\n  n: {type: int, default: .nan}\n",
       "parameter of type \"int\" at line 5 expects a integer value, got float64", unmarshal},
      {"int from inf", kProject + "parameters:\n  n: {type: int, default: -.inf}\n",
       "parameter of type \"int\" at line 5 expects a integer value, got float64", unmarshal},
      {"int from huge float", kProject + "parameters:\n  n: {type: int, default: 1e19}\n",
       "parameter of type \"int\" at line 5 expects a integer value, got float64", unmarshal},
      {"int from 2^63", kProject + "parameters:\n  n: {type: int, default: 9223372036854775808.0}\n",
       "parameter of type \"int\" at line 5 expects a integer value, got float64", unmarshal},
      {"int beyond int64", kProject + "parameters:\n  n: {type: int, default: 9223372036854775808}\n",
       "parameter of type \"int\" at line 5 expects a integer value, got uint64", unmarshal},
      {"int from text", kProject + "parameters:\n  n: {type: int, default: \"3\"}\n",
       "parameter of type \"int\" at line 5 expects a integer value, got string", unmarshal},
      {"float from bool", kProject + "parameters:\n  n: {type: float, default: true}\n",
       "parameter of type \"float\" at line 5 expects a float value, got bool", unmarshal},
      {"bool from yes", kProject + "parameters:\n  n: {type: bool, default: yes}\n",
       "parameter of type \"bool\" at line 5 expects a bool value, got string", unmarshal},
      {"str from list", kProject + "parameters:\n  n: {type: str, default: [1]}\n",
       "parameter of type \"str\" at line 5 expects a string value, got []interface {}", unmarshal},
      {"str from map", kProject + "parameters:\n  n: {type: str, default: {a: 1}}\n",
       "parameter of type \"str\" at line 5 expects a string value, got map[string]interface {}", unmarshal},
      {"secret from int", kProject + "parameters:\n  n: {type: secret, default: 1}\n",
       "parameter of type \"secret\" at line 5 expects a string value, got int", unmarshal},
      {"vault from int", kProject + "parameters:\n  v: {type: vault, default: 42}\n",
       "parameter of type \"vault\" at line 5 expects a string value, got int", unmarshal},
      {"vault without scheme", kProject + "parameters:\n  v: {type: vault, default: bucket/key}\n",
       "invalid value for parameter of type \"vault\" at line 5: expected a valid uri, got \"bucket/key\""},
      {"nothing to infer from", kProject + "parameters:\n\n  n:\n    description: d\n",
       "cannot infer the type of the parameter at line 7"},  // where the mapping itself begins
      {"null default", kProject + "parameters:\n  n: {default: ~}\n",
       "cannot infer the type of the parameter at line 5"},
      {"list default", kProject + "parameters:\n  n: {default: [1]}\n",
       "cannot infer the type of the parameter at line 5"},
      {"empty mapping", kProject + "parameters:\n  n: {}\n", "cannot infer the type of the parameter at line 5"},
      {"unknown type", kProject + "parameters:\n  n: {type: weird, default: 1}\n",
       "unknown parameter of type \"weird\" at line 5"},
      {"duplicate parameter", kProject + "parameters:\n  a: {default: 1}\n  b: {default: 1}\n  a: {default: 2}\n",
       "mapping key \"a\" already defined at line 5"},
      {"duplicate field", kProject + "parameters:\n  a:\n    type: int\n    type: str\n",
       "mapping key \"type\" already defined at line 6"},
      {"duplicate project field", "project:\n  id: a\n  id: b\n", "mapping key \"id\" already defined at line 2"},
      {"tag contradiction", kProject + "parameters:\n  a: {default: !!int abc}\n",
       "yaml: line 5: cannot decode !!str `abc` as a !!int"},
      {"duplicate inside default", kProject + "parameters:\n  a:\n    type: str\n    default: {x: 1, x: 2}\n",
       "mapping key \"x\" already defined at line 7"},
      {"bad merge", kProject + "parameters:\n  a:\n    <<: 3\n",
       "yaml: line 6: map merge requires map or sequence of maps as the value"},
      {"self alias", kProject + "defaults: &d [*d]\n", "yaml: line 4: anchor 'd' value contains itself"},
      {"merge bomb", mergeBomb(), "yaml: document contains excessive aliasing"},
      {"too deep", kProject + "defaults: " + std::string(500, '[') + std::string(500, ']') + "\n",
       "yaml: line 4: exceeded max depth of 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The file name is fixed because the message prefix contains the file's base name, without the
    // directory.
    auto km = NewKeldraProjectManager(dir.write("keldra_project.yml", c.content));
    ASSERT_FALSE(km);
    EXPECT_EQ(km.error().text(), "error parsing keldra_project.yml: " + c.error);
    // Checked for the rows without a kind as well, so a vault value that lacks a scheme, or a type
    // that cannot be inferred, must not be reported as an unmarshal type error.
    EXPECT_EQ(km.error().is(kParameterUnmarshalTypeError), !c.kind.empty());
  }
}

// For malformed YAML only the prefix up to "line " is compared, which leaves the parser's wording
// and the exact line open. The .yaml extension also shows that the prefix follows the real file
// name.
TEST(NewKeldraProjectManager, BadYamlFailsWithAYamlLine) {
  for (std::string content : {"project: [\n", "a: b: c\n", "project:\n  id: p\n\tname: x\n", "\"unterminated\n"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    auto km = NewKeldraProjectManager(dir.write("keldra_project.yaml", content));
    ASSERT_FALSE(km) << content;
    EXPECT_TRUE(km.error().text().starts_with("error parsing keldra_project.yaml: yaml: line ")) << km.error().text();
  }
}

// Without a type, the kind of scalar decides: 3 and 0x10 give int, 3.0 and 1e+06 float, true bool,
// and quoted text str. The words yes and 2024-01-01 stay str, although "required: yes" is accepted
// as a boolean. The ignored top-level key holds a duplicate "x" that must not fail the load,
// unlike a duplicate inside a default.
TEST(NewKeldraProjectManager, ReadsAndTypesParameters) {
  TempDir dir;
  auto km = NewKeldraProjectManager(dir.write("keldra_project.yml",
                                              "project: {id: proj}\n"
                                              "unknown: [ignored, {x: 1, x: 1}]\n"
                                              "templates:\n"
                                              "  base: &base {type: int, description: from base}\n"
                                              "parameters:\n"
                                              "  i: {default: 3}\n"
                                              "  hex: {default: 0x10}\n"
                                              "  f: {default: 3.0}\n"
                                              "  q: {default: \"3\"}\n"
                                              "  b: {default: true}\n"
                                              "  s: {default: abc}\n"
                                              "  words: {default: yes}\n"
                                              "  date: {default: 2024-01-01}\n"
                                              "  big: {default: 1e+06}\n"
                                              "  int_from_float: {type: int, default: 3.0}\n"
                                              "  float_from_int: {type: float, default: 3}\n"
                                              "  vault: {type: vault, default: \"  s3://  bucket/key  \"}\n"
                                              "  secret: {type: secret, default: c2VjcmV0, key: k1}\n"
                                              "  unknown_type: {type: weird}\n"
                                              "  required: {type: int, required: yes, description: \"  two words \"}\n"
                                              "  blank_description: {type: str, description: \"  \", required: false}\n"
                                              "  merged: {<<: *base, default: 5}\n"
                                              "  overridden: {<<: *base, type: float, description: own}\n"
                                              "  empty:\n"));
  ASSERT_TRUE(km) << km.error().text();
  struct Case {
    // The type has to be compared along with the printed value, since printing hides it: int 3,
    // float 3.0 and the string "3" all print as "3". A secret prints as "***" and its last four
    // characters, and an absent default prints as "<nil>".
    std::string name, type, printable;
  };
  const Case cases[] = {
      {"i", "int", "3"},
      {"hex", "int", "16"},
      {"f", "float", "3"},
      {"q", "str", "3"},
      {"b", "bool", "true"},
      {"s", "str", "abc"},
      {"words", "str", "yes"},
      {"date", "str", "2024-01-01"},
      {"big", "float", "1e+06"},
      {"int_from_float", "int", "3"},
      {"float_from_int", "float", "3"},
      {"vault", "vault", "s3://bucket/key"},
      {"secret", "secret", "***cmV0"},
      {"unknown_type", "weird", "<nil>"},
      {"required", "int", "<nil>"},
      {"blank_description", "str", "<nil>"},
      {"merged", "int", "5"},
      {"overridden", "float", "<nil>"},
      {"empty", "", "<nil>"},
  };
  // The loop below looks up only the names in the table, so the size check is what catches a
  // parameter that was loaded but not expected, such as one from the templates mapping.
  ASSERT_EQ(km->Parameters.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = km->GetParameter(c.name);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ((*p)->Type, c.type);
    EXPECT_EQ((*p)->GetPrintableDefaultValue(), c.printable);
  }
  const ParameterMap& ps = km->Parameters;
  // The typed getters show that the stored value was converted, which the printed "3" could not:
  // 3.0 is held as an integer under type int, and 3 as a floating-point number under type float.
  EXPECT_EQ(ps.at("int_from_float").GetDefaultValueAsInt64().value(), 3);
  EXPECT_EQ(ps.at("float_from_int").GetDefaultValueAsFloat64().value(), 3.0);
  EXPECT_EQ(ps.at("secret").Key, "k1");
  EXPECT_TRUE(ps.at("required").GetRequired());
  EXPECT_EQ(ps.at("required").Description, "two words");
  // A description of blanks only counts as absent, not as an empty string, whereas other
  // descriptions are trimmed at the ends and keep their inner spaces.
  EXPECT_EQ(ps.at("blank_description").Description, std::nullopt);
  // An explicit false is kept apart from a missing value; the writer relies on the difference and
  // puts "required: false" back in the file.
  EXPECT_EQ(ps.at("blank_description").Required, false);
  // A merged mapping only fills in fields the parameter does not set itself: "merged" takes its
  // type and description from base, while "overridden" keeps its own float type and description.
  EXPECT_EQ(ps.at("merged").Description, "from base");
  EXPECT_EQ(ps.at("overridden").Description, "own");
  EXPECT_TRUE(ps.at("empty").IsEmptyDefinition());
}

// Names are trimmed before they are checked, so " a " finds "a". HasParameter answers false for an
// invalid name, while GetParameter and RemoveParameter tell an invalid name from an unknown one by
// their messages.
TEST(KeldraProjectManager, LooksUpAndRemovesByValidName) {
  TempDir dir;
  auto km = NewKeldraProjectManager(dir.write("p.yml", kProject + "parameters:\n  a: {default: 1}\n"));
  ASSERT_TRUE(km);
  EXPECT_TRUE(km->HasParameter(" a "));
  EXPECT_FALSE(km->HasParameter("b"));
  EXPECT_FALSE(km->HasParameter("a."));
  EXPECT_EQ(km->GetParameter("b").error().text(), "parameter not found: b");
  EXPECT_EQ(km->GetParameter("").error().text(), "parameter name cannot be an empty string");
  EXPECT_EQ(km->RemoveParameter("x y").text(), "parameter name cannot contain whitespaces or dots: \"x y\"");
  EXPECT_EQ(km->RemoveParameter(" b").text(), "parameter not found: b");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the removal
  // succeeded.
  EXPECT_FALSE(km->RemoveParameter(" a"));
  EXPECT_TRUE(km->Parameters.empty());
}

// Opens a project that is expected to load. ASSERT macros work only in functions returning void,
// so a failure is recorded with ADD_FAILURE and an empty manager is returned; the calling test
// then goes on and may report further failures that follow from the first.
KeldraProjectManager loadOrDie(const TempDir& dir, const std::string& content) {
  auto km = NewKeldraProjectManager(dir.write("keldra_project.yml", content));
  if (!km) {
    ADD_FAILURE() << km.error().text();
    return {};
  }
  return std::move(*km);
}

// Must stay below kProject: constants in one source file are initialised from top to bottom, and
// this one copies the other's text. The fixture declares eight parameters, of which r1 and r2 are
// required without a default and "empty" has no definition.
const std::string kResolveFixture = kProject +
                                    "parameters:\n"
                                    "  n: {type: int, default: 1}\n"
                                    "  f: {type: float}\n"
                                    "  s: {type: str, default: x}\n"
                                    "  flag: {type: bool}\n"
                                    "  secret: {type: secret, default: c3RvcmVk, key: old-key}\n"
                                    "  r1: {type: str, required: true}\n"
                                    "  r2: {type: int, required: true}\n"
                                    "  empty:\n";

// Bad items are reported before missing required parameters: "n=1e3" gives the int error although
// r1 and r2 have no value either. Missing names are then gathered into one message instead of
// stopping at the first. A malformed item is quoted with its spaces, as in " n ".
TEST(ResolveCLIParameters, AppliesValuesAndReportsProblems) {
  TempDir dir;
  KeldraProjectManager km = loadOrDie(dir, kResolveFixture);
  struct Case {
    std::string name;
    std::vector<std::string> items;
    std::string error;
  };
  const Case cases[] = {
      {"no equals", {"r1=a", " n "}, "invalid parameter format: \" n \""},
      {"bad name", {"a.b=1"}, "parameter name cannot contain whitespaces or dots: \"a.b\""},
      {"empty name", {" =1"}, "parameter name cannot be an empty string"},
      {"unknown", {"zzz=1"}, "unknown parameter: \"zzz\""},
      {"empty definition", {"empty=1"}, "unknown parameter: \"empty\""},
      {"bad int", {"n=1e3"}, "invalid int value for parameter \"n\": got \"1e3\""},
      {"missing required", {"n=2"}, "missing required parameters:\n - r1\n - r2"},
      {"one missing", {"r2=5"}, "missing required parameters:\n - r1"},
      {"secret without details",
       {"secret=new", "r1=a", "r2=1"},
       "public key not found, cannot encrypt parameter \"secret\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = km.ResolveCLIParameters(c.items, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }

  // Each item is split at its first "=" and both sides are trimmed, so " r1 =  a=b " sets r1 to
  // "a=b". The call succeeds without encryption details because no item gives the secret a new
  // value.
  auto r = km.ResolveCLIParameters({" r1 =  a=b ", "r2=1", "r2=2", "f=1e3", "flag=ON"}, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  // Eight parameters are declared and "empty" is skipped, which leaves seven, including those that
  // no item mentions.
  EXPECT_EQ(r->size(), 7u) << "every declared parameter but the empty definition";
  EXPECT_FALSE(r->contains("empty"));
  EXPECT_EQ(r->at("r1").GetDefaultValueAsString().value(), "a=b");
  EXPECT_EQ(r->at("r2").GetDefaultValueAsInt64().value(), 2) << "the later item wins";
  EXPECT_EQ(r->at("f").GetDefaultValueAsFloat64().value(), 1000.0);
  EXPECT_EQ(r->at("flag").GetDefaultValueAsBool().value(), true);
  EXPECT_EQ(r->at("n").GetDefaultValueAsInt64().value(), 1);
  EXPECT_EQ(r->at("secret").GetDefaultValueAsString().value(), "c3RvcmVk") << "a stored secret is kept";
  EXPECT_EQ(r->at("secret").Key, "old-key");
  // Values go into a copy of the parameters, so r1 still has no default in the project, and a
  // later save would not write this run's values.
  EXPECT_FALSE(km.Parameters.at("r1").Default) << "the project itself is unchanged";
}

// Only the name and the presence of "=" count: "secret=" is a match despite its empty value, while
// "secret" alone is not. Malformed, unknown and empty-definition items give false here, not an
// error; reporting them is left to ResolveCLIParameters.
TEST(HasSecretCLIParameters, LooksForDeclaredSecrets) {
  TempDir dir;
  KeldraProjectManager km = loadOrDie(dir, kResolveFixture);
  EXPECT_TRUE(km.HasSecretCLIParameters({"n=1", " secret = x "}));
  EXPECT_TRUE(km.HasSecretCLIParameters({"secret="}));
  EXPECT_FALSE(km.HasSecretCLIParameters({"secret"}));
  EXPECT_FALSE(km.HasSecretCLIParameters({"n=1", "unknown=1", "empty=1"}));
  EXPECT_FALSE(km.HasSecretCLIParameters({}));
}

TEST(SetParameterDefault, CreatesOrUpdatesAndLeavesTheProjectAloneOnFailure) {
  TempDir dir;
  KeldraProjectManager km = loadOrDie(dir, kResolveFixture);

  auto created = km.SetParameterDefault("fresh", "", "value", std::nullopt);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ((*created)->Type, "str");
  EXPECT_EQ(km.Parameters.at("fresh").GetPrintableDefaultValue(), "value");

  auto retyped = km.SetParameterDefault("s", "int", "12", std::nullopt);
  ASSERT_TRUE(retyped);
  EXPECT_EQ(km.Parameters.at("s").Type, "int");
  // An empty type leaves the declared one in force, so "7" is read as an int. Only a new
  // parameter, or one with an empty definition like the next case, falls back to "str".
  auto kept = km.SetParameterDefault("n", "", "7", std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(km.Parameters.at("n").Type, "int");

  auto fromEmpty = km.SetParameterDefault("empty", "", "v", std::nullopt);
  ASSERT_TRUE(fromEmpty);
  EXPECT_EQ(km.Parameters.at("empty").Type, "str");

  // The call asks for a new type and a new value together, and the value cannot be read as a
  // float. Neither change may stick: n must still be an int with the 7 set above, so the
  // conversion has to succeed before the stored parameter is touched.
  auto bad = km.SetParameterDefault("n", "float", "abc", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid float value for parameter \"n\": got \"abc\"");
  EXPECT_TRUE(bad.error().is(kParameterCastFromTypeError));
  EXPECT_EQ(km.Parameters.at("n").Type, "int");
  EXPECT_EQ(km.Parameters.at("n").GetPrintableDefaultValue(), "7");
  auto badNew = km.SetParameterDefault("other", "int", "x", std::nullopt);
  ASSERT_FALSE(badNew);
  // A failed call must not leave behind an entry for the new name, which a plain operator[] on the
  // map would create before the value is checked.
  EXPECT_FALSE(km.Parameters.contains("other"));
  EXPECT_EQ(km.SetParameterDefault("a b", "", "1", std::nullopt).error().text(),
            "parameter name cannot contain whitespaces or dots: \"a b\"");
}

// The file's order differs from the map's byte order in two ways. Digit runs compare by value, so
// p9 comes before p10. An underscore comes before letters, so a_b precedes aB, although "B" has
// the smaller byte value. Upper case still comes before lower case, as Z before a shows.
TEST(ParameterNameLess, OrdersLikeTheFileWriter) {
  std::vector<std::string> names = {"p10", "p9", "b", "a_b", "ab", "aB", "p01", "p1", "Z", "a"};
  std::vector<std::string> want = {"Z", "a", "a_b", "aB", "ab", "b", "p1", "p01", "p9", "p10"};
  // p01 and p1 have the same numeric value, and the input lists p01 first. A stable sort would
  // keep that order if the two compared equal, so the expected p1 before p01 proves that the
  // comparison itself breaks the tie.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& x, const std::string& y) { return parameterNameLess(x, y); });
  EXPECT_EQ(names, want);
}

// The input is deliberately out of order. The writer puts project, defaults and parameters in that
// order, and within a parameter type, default, description, key and required. An empty project
// description is left out but an empty name is written, and a typed parameter without a default
// gets "default: null". The string "3" keeps its quotes, since without them it would be inferred
// as an int on the next load.
TEST(SaveToFile, WritesKeysInOrderWithOmissions) {
  TempDir dir;
  std::string path = dir.write("keldra_project.yml",
                               "# a comment that is dropped\n"
                               "parameters:\n"
                               "  p10: {type: int, default: 3.0, required: true}\n"
                               "  p9: {description: ' nine ', default: \"3\"}\n"
                               "  v: {type: vault, default: \"  s3://  bucket/key  \"}\n"
                               "  secret: {type: secret, key: k1, default: c2VjcmV0}\n"
                               "  f: {type: float, default: 1e6}\n"
                               "  nothing: {type: weird}\n"
                               "  empty:\n"
                               "  opt: {type: bool, default: false, required: false}\n"
                               "extra: dropped\n"
                               "defaults:   # kept as read\n"
                               "  engine: {memory: 4Gi, flags: [a, b]}\n"
                               "  shared: &s {x: 1}\n"
                               "  again: *s\n"
                               "project:\n"
                               "  description: \"\"\n"
                               "  name: \"\"\n"
                               "  id: proj\n");
  auto km = NewKeldraProjectManager(path);
  ASSERT_TRUE(km) << km.error().text();
  const std::string want =
      "project:\n"
      "    id: proj\n"
      "    name: \"\"\n"
      "defaults:\n"
      "    engine:\n"
      "        memory: 4Gi\n"
      "        flags:\n"
      "            - a\n"
      "            - b\n"
      "    shared: &s\n"
      "        x: 1\n"
      "    again: *s\n"
      "parameters:\n"
      "    empty: null\n"
      "    f:\n"
      "        type: float\n"
      "        default: 1e+06\n"
      "    nothing:\n"
      "        type: weird\n"
      "        default: null\n"
      "    opt:\n"
      "        type: bool\n"
      "        default: false\n"
      "        required: false\n"
      "    p9:\n"
      "        type: str\n"
      "        default: \"3\"\n"
      "        description: nine\n"
      "    p10:\n"
      "        type: int\n"
      "        default: 3\n"
      "        required: true\n"
      "    secret:\n"
      "        type: secret\n"
      "        default: c2VjcmV0\n"
      "        key: k1\n"
      "    v:\n"
      "        type: vault\n"
      "        default: s3://bucket/key\n";
  ASSERT_FALSE(km->SaveToFile());
  EXPECT_EQ(TempDir::read(path), want);

  // The written file reads back to the same record and the same text.
  auto again = NewKeldraProjectManager(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Parameters.size(), km->Parameters.size());
  // Saving an already saved project must change nothing, so repeated edits do not make the file
  // drift.
  EXPECT_EQ(again->ToYaml().value(), want);

  // Without defaults or parameters.
  km->Defaults = nullptr;
  // With nothing to write, the two sections behave differently: a null Defaults drops its key,
  // while an empty map still gives "parameters: {}".
  km->Parameters.clear();
  // The text contains a colon followed by a space, which unquoted YAML would read as a nested
  // mapping, so the writer has to add quotes.
  km->Project.Description = "About: this";
  EXPECT_EQ(km->ToYaml().value(),
            "project:\n    id: proj\n    name: \"\"\n    description: \"About: this\"\nparameters: {}\n");
}

TEST(SaveToFile, TypedDefaultsSurviveARoundTrip) {
  TempDir dir;
  KeldraProjectManager km = loadOrDie(dir, kProject);
  // Each value is one that careless writing would change: the smallest int64, floats that need an
  // exponent or a fraction, and strings that look like a boolean, a null, a list item or a
  // hexadecimal number when unquoted. The vault value has ": " inside it.
  const std::vector<std::pair<std::string, std::string>> sets = {
      {"int", "-9223372036854775808"},
      {"float", "1e-7"},
      {"float", "123456.7"},
      {"bool", "no"},
      {"str", "true"},
      {"str", "null"},
      {"str", "- x: y"},
      {"str", "line\nbreak\t\"q\""},
      {"str", ""},
      {"str", "0x1F"},
      {"vault", "s3://a: b"},
  };
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << sets[i].first << " " << sets[i].second);
    ASSERT_TRUE(km.SetParameterDefault("p" + std::to_string(i), sets[i].first, sets[i].second, std::nullopt));
  }
  // Unquoted, a leading "#" would turn the whole description into a YAML comment, and it would
  // read back as absent.
  km.Parameters["p0"].SetDescription("# not a comment");
  km.Parameters["p0"].Key = "";
  ASSERT_FALSE(km.SaveToFile());
  auto again = NewKeldraProjectManager(km.GetFilePath());
  ASSERT_TRUE(again) << again.error().text() << "\n" << km.ToYaml().value();
  // Compares stored fields and not printed text, so a default that came back with another type is
  // noticed even when both print alike.
  for (const auto& [name, p] : km.Parameters) {
    SCOPED_TRACE(name);
    const Parameter& q = again->Parameters.at(name);
    EXPECT_EQ(q.Type, p.Type);
    EXPECT_EQ(q.Default, p.Default);
    EXPECT_EQ(q.Description, p.Description);
    EXPECT_EQ(q.Key, p.Key);
  }
}

TEST(SaveToFile, ReplacesAtomicallyAndKeepsTheMode) {
  TempDir dir;
  KeldraProjectManager km = loadOrDie(dir, kProject);
  const std::string path = km.GetFilePath();
  // 0640 differs from the 0600 given to new files, so the check below can tell a kept mode from a
  // fresh one.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_FALSE(km.SaveToFile());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file-type bits from st_mode and leaves the permission bits, including
  // set-user-ID, set-group-ID and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The listing must hold the project file alone: a temporary file left over from the save would
  // appear here.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"keldra_project.yml"});

  // A file that vanished is created again, readable by its owner only.
  std::filesystem::remove(path);
  ASSERT_FALSE(km.SaveToFile());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A symbolic link keeps pointing at the rewritten file.
  std::filesystem::rename(path, dir.file("real.yml"));
  // The link's target is relative and is resolved from the link's own directory. The save has to
  // follow it, because renaming a new file over the link's path would replace the link with a
  // regular file and leave real.yml unchanged.
  std::filesystem::create_symlink("real.yml", path);
  // The changed name marks the new content, so finding it in real.yml proves that the target was
  // rewritten and not merely left in place.
  km.Project.Name = "Renamed";
  ASSERT_FALSE(km.SaveToFile());
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_NE(TempDir::read(dir.file("real.yml")).find("Renamed"), std::string::npos);

  // A failed rename leaves no temporary file behind.
  std::filesystem::remove(path);
  // A directory now sits at the project path, and a regular file cannot be renamed over a
  // directory. The save therefore gets as far as its last step and fails there, after the
  // temporary file has been written.
  std::filesystem::create_directory(path);
  dir.write("keldra_project.yml/inside", "x");
  lib::Error e = km.SaveToFile();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.text().starts_with("error saving file: rename ")) << e.text();
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"keldra_project.yml", "real.yml"}));

  // With the directory gone, not even a temporary file can be created, so the save fails at open.
  // The message still names the project file's own path and not a temporary name.
  std::filesystem::remove_all(dir.path());
  e = km.SaveToFile();
  EXPECT_EQ(e.text(), "error saving file: open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace keldra::projectmanager
