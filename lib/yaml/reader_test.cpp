/*
 * These tests pin down how the reader turns YAML text into typed values. The scalar cases call
 * resolvePlainScalar directly, while the others parse a small document and pass nodes from the
 * tree to resolveScalar or yamlKindName. Exact error texts are compared, since the line number and
 * reason are part of what callers see. Nodes found through valueOf are references into the parsed
 * tree, so each test keeps its document in a local while it looks at them.
 */
#include "lib/yaml/reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/yaml/test_util.h"

namespace lib::yaml {
namespace {

using K = YamlScalar::Kind;
using test::valueOf;

TEST(ResolvePlainScalar, TypesUntaggedTextLikeTheFileFormatDoes) {
  struct Case {
    std::string text;
    K kind;
    double number;  // the int, uint or float value where it applies
  };
  // The three large integers sit on the type boundaries: 2^63-1 is the last Int, 2^63 the first
  // Uint, and 2^64 no longer fits either, so it becomes a Float. "1e400" overflows a double and
  // stays text instead of turning into infinity.
  const Case cases[] = {
      {"3", K::Int, 3},
      {"-3", K::Int, -3},
      {"+3", K::Int, 3},
      {"0x1F", K::Int, 31},
      {"0o17", K::Int, 15},
      {"017", K::Int, 15},  // leading-zero octal is still read as octal
      {"0b101", K::Int, 5},
      {"-0b101", K::Int, -5},
      {"1_000", K::Int, 1000},
      {"08", K::Float, 8},  // not octal, but a valid decimal float
      {"9223372036854775807", K::Int, 9223372036854775807.0},
      {"9223372036854775808", K::Uint, 9223372036854775808.0},
      {"18446744073709551616", K::Float, 18446744073709551616.0},
      {"3.0", K::Float, 3},
      {"1e3", K::Float, 1000},
      {".5", K::Float, 0.5},
      {"-.inf", K::Float, -INFINITY},
      {".Inf", K::Float, INFINITY},
      {"1e400", K::String, 0},
      {".Nan", K::String, 0},
      {"true", K::Bool, 1},
      {"True", K::Bool, 1},
      {"FALSE", K::Bool, 0},
      {"tRue", K::String, 0},
      {"yes", K::String, 0},
      {"off", K::String, 0},
      {"~", K::Null, 0},
      {"null", K::Null, 0},
      {"", K::Null, 0},
      {"2024-01-01", K::String, 0},
      {"abc", K::String, 0},
      {"<<", K::String, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    YamlScalar v = resolvePlainScalar(c.text);
    // A wrong kind ends the whole test here, because the switch below reads only the field that
    // belongs to the kind.
    ASSERT_EQ(v.kind, c.kind);
    switch (v.kind) {
      case K::Int:
        // As doubles, 2^63-1 and 2^63 are the same number, so for the boundary cases it is the
        // kind check above that tells them apart.
        EXPECT_EQ(static_cast<double>(v.i), c.number);
        break;
      case K::Uint:
        EXPECT_EQ(static_cast<double>(v.u), c.number);
        break;
      case K::Float:
        EXPECT_EQ(v.f, c.number);
        break;
      case K::Bool:
        EXPECT_EQ(v.b, c.number != 0);
        break;
      case K::String:
        EXPECT_EQ(v.s, c.text);
        break;
      case K::Null:
        break;
    }
  }
  // NaN compares unequal even to itself, so this case cannot go through the table's EXPECT_EQ.
  EXPECT_TRUE(std::isnan(resolvePlainScalar(".nan").f));
}

// Quotes make "3" text, yet an explicit standard tag outranks them: !!int "7" is the integer 7. A
// local tag such as !thing leaves the value as text even though 3 alone would be an integer.
TEST(ResolveScalar, QuotingAndExplicitTagsDecideTheKind) {
  auto doc = parseYaml(
      "q: \"3\"\n"
      "s: '3'\n"
      "lit: |\n  3\n"
      "str: !!str 3\n"
      "flt: !!float 3\n"
      "int: !!int \"7\"\n"
      "local: !thing 3\n"
      "nul: ~\n");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(resolveScalar(valueOf(*doc, "q"))->kind, K::String);
  EXPECT_EQ(resolveScalar(valueOf(*doc, "s"))->kind, K::String);
  // A literal block keeps its final line break, so the value is "3\n" and not "3".
  EXPECT_EQ(resolveScalar(valueOf(*doc, "lit"))->s, "3\n");
  EXPECT_EQ(resolveScalar(valueOf(*doc, "str"))->kind, K::String);
  EXPECT_EQ(resolveScalar(valueOf(*doc, "flt"))->kind, K::Float);
  EXPECT_EQ(resolveScalar(valueOf(*doc, "int"))->i, 7);
  EXPECT_EQ(resolveScalar(valueOf(*doc, "local"))->kind, K::String);
  EXPECT_EQ(resolveScalar(valueOf(*doc, "nul"))->kind, K::Null);

  auto bad = parseYaml("a: 1\nb: !!int abc\n");
  // Parsing succeeds although the tag contradicts the text; the mismatch is reported only when the
  // scalar is resolved, using the line stored in the node.
  ASSERT_TRUE(bad);
  auto r = resolveScalar(valueOf(*bad, "b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "yaml: line 2: cannot decode !!str `abc` as a !!int");
}

TEST(YamlKindName, NamesDecodedKinds) {
  // One integer key is enough to turn the mapping's name from the string-keyed form into the
  // interface-keyed one, as "im" shows. The value of "u" is 2^64-1, the largest that still fits
  // uint64.
  auto doc = parseYaml("l: [1]\nm: {a: 1}\nim: {1: a}\ni: 1\nu: 18446744073709551615\nf: 1.5\nb: true\ns: x\nn: ~\n");
  ASSERT_TRUE(doc);
  const std::pair<const char*, const char*> cases[] = {
      {"l", "[]interface {}"},
      {"m", "map[string]interface {}"},
      {"im", "map[interface {}]interface {}"},
      {"i", "int"},
      {"u", "uint64"},
      {"f", "float64"},
      {"b", "bool"},
      {"s", "string"},
      {"n", "<nil>"},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(yamlKindName(valueOf(*doc, key)), name) << key;
}

// For example, nested(2) gives "[[1]]", two collection levels around one scalar.
std::string nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST(ParseYaml, RefusesHostileDocumentsWithClearErrors) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // A list just under the limit, nested once more through an alias.
  std::string stacked = "a: &a " + nested(kMaxYamlDepth - 1) + "\nb: [[*a]]\n";
  const Case cases[] = {
      {"too deep", "d: " + nested(kMaxYamlDepth + 1) + "\n", "yaml: line 1: exceeded max depth of 400"},
      {"too deep through aliases", stacked, "yaml: line 2: exceeded max depth of 400"},
      {"self reference", "a: &a [1, *a]\n", "yaml: line 1: anchor 'a' value contains itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseYaml(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The mapping plus 399 lists makes exactly 400 levels.
  EXPECT_TRUE(parseYaml("d: " + nested(kMaxYamlDepth - 1) + "\n")) << "the limit itself is allowed";

  auto broken = parseYaml("a: [1\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("yaml: line ")) << broken.error().text();
  auto noDoc = parseYaml("# nothing\n");
  ASSERT_TRUE(noDoc);
  // Success with a null pointer marks a text without a document, which callers must tell apart
  // from a node of kind Null before dereferencing.
  EXPECT_EQ(*noDoc, nullptr);
}

TEST(ParseYaml, EscapesOfNelAndNbspReadAsThoseCharacters) {
  // The escapes of U+0085 and U+00A0 other writers use read as those
  // characters; a document that is not UTF-8 keeps its bytes as they are.
  const std::pair<std::string, std::string> escapes[] = {
      {"k: \"a\\Nb\\_c\xc3\xa9\\N\"\n",
       "a\xc2\x85"
       "b\xc2\xa0"
       "c\xc3\xa9\xc2\x85"},
      {"k: \"\\x85\\u00a0\"\n", "\xc2\x85\xc2\xa0"},
      {"k: \"\xff\\N\"\n", "\xff\x85"},
  };
  for (const auto& [doc, want] : escapes) {
    SCOPED_TRACE(doc);
    auto parsed = parseYaml(doc);
    ASSERT_TRUE(parsed) << parsed.error().text();
    // A mapping's children alternate key and value, so one entry gives two children and index 1 is
    // the value.
    ASSERT_EQ((*parsed)->children.size(), 2u);
    EXPECT_EQ((*parsed)->children[1]->value, want);
  }
}

}  // namespace
}  // namespace lib::yaml
