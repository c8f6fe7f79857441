/*
 * Checks the YAML tree code in both directions: text parsed into nodes and resolved to typed
 * scalars, and nodes or strings written back as YAML. Most writer tests parse their own output
 * again, so a quoting or layout mistake shows up as a changed value or a parse error rather than
 * only as different text. Mapping nodes keep keys and values alternating in one children list,
 * which the tests index directly. A parse result has to be checked for success before it is
 * dereferenced, hence the ASSERT lines ahead of the expectations.
 */
#include "cli/common/projectmanager/yaml_tree.h"

#include <gtest/gtest.h>

#include <cmath>

namespace keldra::projectmanager {
namespace {

using K = YamlScalar::Kind;

// Resolves each text with no quotes or tag and compares both kind and value. Case matters: True
// and FALSE are booleans but tRue is a string, and .nan is a float while .Nan is a string. A
// number too large for a double, such as 1e400, stays a string instead of becoming infinity.
TEST(ResolvePlainScalar, TypesUntaggedTextLikeTheFileFormatDoes) {
  struct Case {
    std::string text;
    K kind;
    double number;  // the int, uint or float value where it applies
  };
  // Numbers are compared as doubles, so the largest integers are rounded on both sides:
  // 9223372036854775807 becomes 2^63 as a double, the same value as the Uint row after it. The
  // kind is what tells those two rows apart.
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
    // A wrong kind has to stop the test here, because the switch reads the member that belongs to
    // that kind.
    ASSERT_EQ(v.kind, c.kind);
    switch (v.kind) {
      case K::Int:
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
  // NaN compares unequal to itself, so it can't be a row of the table, where EXPECT_EQ would fail.
  EXPECT_TRUE(std::isnan(resolvePlainScalar(".nan").f));
}

// Looks a key up in a mapping by stepping over key/value pairs. Writing the bound as i + 1 < size
// keeps an empty list from underflowing. The reference points into the tree, so doc must outlive
// it.
const YamlNode& valueOf(const YamlNodePtr& doc, std::string_view key) {
  for (size_t i = 0; i + 1 < doc->children.size(); i += 2) {
    if (doc->children[i]->value == key) return *doc->children[i + 1];
  }
  // A missing key is recorded as a failure but still needs a node to return. The static one stays
  // valid after the call, so the caller can carry on to its next check.
  static const YamlNode none;
  ADD_FAILURE() << "no key " << key;
  return none;
}

// Quotes and block style make a string of text that would otherwise be a number, but an explicit
// tag outranks the quotes: !!int "7" resolves to 7. An unknown local tag such as !thing leaves 3 a
// string.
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
  EXPECT_EQ(resolveScalar(valueOf(*doc, "lit"))->s, "3\n");
  EXPECT_EQ(resolveScalar(valueOf(*doc, "str"))->kind, K::String);
  EXPECT_EQ(resolveScalar(valueOf(*doc, "flt"))->kind, K::Float);
  EXPECT_EQ(resolveScalar(valueOf(*doc, "int"))->i, 7);
  EXPECT_EQ(resolveScalar(valueOf(*doc, "local"))->kind, K::String);
  EXPECT_EQ(resolveScalar(valueOf(*doc, "nul"))->kind, K::Null);

  auto bad = parseYaml("a: 1\nb: !!int abc\n");
  ASSERT_TRUE(bad);
  auto r = resolveScalar(valueOf(*bad, "b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "yaml: line 2: cannot decode !!str `abc` as a !!int");
}

// A mapping is named by its keys: {a: 1} has only string keys, while the integer key in {1: a}
// gives the general map name. 18446744073709551615 is 2^64 - 1, too big for a signed 64-bit
// integer, hence uint64.
TEST(YamlKindName, NamesDecodedKinds) {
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

// nested(2) gives [[1]], so depth counts lists and not the scalar inside.
std::string nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// The outer mapping uses up one level: 399 lists under d make 400 and pass, 401 lists do not.
// Depth also counts through aliases: the mapping, the two lists of b and the 399 lists behind *a
// come to 402. The expected messages spell out 400, so they must change along with kMaxYamlDepth.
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
  EXPECT_TRUE(parseYaml("d: " + nested(kMaxYamlDepth - 1) + "\n")) << "the limit itself is allowed";

  auto broken = parseYaml("a: [1\n");
  ASSERT_FALSE(broken);
  // Only the prefix is compared, which leaves the reported line and the wording of syntax errors
  // open.
  EXPECT_TRUE(broken.error().text().starts_with("yaml: line ")) << broken.error().text();
  auto noDoc = parseYaml("# nothing\n");
  ASSERT_TRUE(noDoc);
  // A document with nothing but a comment is a success holding a null node, so callers must test
  // the pointer as well as the result.
  EXPECT_EQ(*noDoc, nullptr);
}

// Ten levels of ten references each would expand to 10^10 nodes.
std::string aliasBomb() {
  std::string s = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // Every level refers ten times to the one before: l1 becomes [*l0, *l0, ...] with ten entries.
    for (int k = 0; k < 10; ++k) s += (k ? ", " : "") + prev;
    s += "]\n";
  }
  return s;
}

TEST(AppendYamlValue, WritesSharedNodesOnceWithAnchors) {
  // Indents each line of the text by two spaces so that the levels become a mapping under d. Every
  // line ends in a newline, so find always has a match and the copied piece includes it.
  auto doc = parseYaml("d:\n" + [] {
    std::string indented;
    std::string bomb = aliasBomb();
    size_t start = 0;
    while (start < bomb.size()) {
      size_t end = bomb.find('\n', start);
      indented += "  " + bomb.substr(start, end - start + 1);
      start = end + 1;
    }
    return indented;
  }());
  ASSERT_TRUE(doc) << doc.error().text();
  // The caller writes the key and its colon; appendYamlValue continues from there with the value,
  // here children[1], the value of d.
  std::string out = "d:";
  appendYamlValue(out, *doc ? (*doc)->children[1] : nullptr, 0);
  EXPECT_LT(out.size(), 4000u) << "aliases must not be expanded";
  EXPECT_NE(out.find("&l9"), std::string::npos);
  EXPECT_NE(out.find("*l9"), std::string::npos);
  auto again = parseYaml(out);
  ASSERT_TRUE(again) << again.error().text() << "\n" << out;
  const YamlNode& l10 = valueOf((*again)->children[1], "l10");
  ASSERT_EQ(l10.children.size(), 10u);
  // Equal pointers show that the aliases share one node after reading back, not ten equal copies.
  EXPECT_EQ(l10.children[0].get(), l10.children[9].get());
}

// Pins the layout the writer settles on: block style with four spaces, double quotes, null for ~,
// and a literal block turned into an escaped string. Scalar spellings such as 0x10 and the tags
// survive, and 'true' keeps quotes because it would otherwise read as a boolean.
TEST(AppendYamlValue, WritesStructuresBackAsRead) {
  const std::string text =
      "d:\n"
      "  plain: [1, 2.5, true, ~, abc, 0x10, -.inf]\n"
      "  quoted: {a: \"3\", b: 'true', c: \"\"}\n"
      "  tagged: !!str 12\n"
      "  local: !thing x\n"
      "  nested:\n"
      "  - - a\n"
      "    - b\n"
      "  - k: v\n"
      "    k2: [ ]\n"
      "  empty: {}\n"
      "  ? [complex, key]\n"
      "  : value\n"
      "  multi: |\n"
      "    line one\n"
      "    line two\n";
  auto doc = parseYaml(text);
  ASSERT_TRUE(doc) << doc.error().text();
  std::string out = "d:";
  appendYamlValue(out, (*doc)->children[1], 0);
  EXPECT_EQ(out,
            "d:\n"
            "    plain:\n"
            "        - 1\n"
            "        - 2.5\n"
            "        - true\n"
            "        - null\n"
            "        - abc\n"
            "        - 0x10\n"
            "        - -.inf\n"
            "    quoted:\n"
            "        a: \"3\"\n"
            "        b: \"true\"\n"
            "        c: \"\"\n"
            "    tagged: !!str 12\n"
            "    local: !thing x\n"
            "    nested:\n"
            "        - - a\n"
            "          - b\n"
            "        - k: v\n"
            "          k2: []\n"
            "    empty: {}\n"
            "    ? - complex\n"
            "      - key\n"
            "    : value\n"
            "    multi: \"line one\\nline two\\n\"\n");
  auto again = parseYaml(out);
  ASSERT_TRUE(again) << again.error().text();
}

TEST(AppendYamlKey, KeysTooLongAsWrittenUseTheExplicitForm) {
  // 300 control bytes are 300 bytes but 1,200 characters once escaped.
  const std::string keys[] = {std::string(1000, 'k'), std::string(1001, 'k'), std::string(300, '\x01')};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.size());
    std::string doc;
    appendYamlKey(doc, 0, key);
    doc += " v\n";
    // 1000 characters is the last length written as an ordinary key; 1001 switches to the "? "
    // form, and so does the short key whose escapes lengthen it.
    EXPECT_EQ(doc.starts_with("? "), key.size() > 1000 || key[0] == '\x01');
    auto parsed = parseYaml(doc);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ((*parsed)->children.size(), 2u);
    EXPECT_EQ((*parsed)->children[0]->value, key);
  }
}

TEST(YamlString, EveryTextReadsBackAsTheSameText) {
  // The last entry is split in two literals because a hex escape takes in every hex digit that
  // follows, and the b would become part of \xa0.
  const std::string texts[] = {
      "",
      " x",
      "x ",
      "3",
      "true",
      "null",
      "~",
      "<<",
      "- a",
      "-a",
      "-",
      "a: b",
      "a #b",
      "a:",
      "#x",
      "&a",
      "*a",
      "!x",
      "|",
      ">",
      "'q",
      "\"q",
      "%x",
      "@x",
      "`x",
      "a\nb",
      "tab\there",
      "ü ö",
      "\x7f",
      "1e3",
      ".inf",
      "0x10",
      "yes",
      "[a]",
      "{a}",
      "a,b",
      "a[b]",
      "...",
      "---",
      "a\\b",
      "\xe2\x80\xa8",
      "\xc2\xa0x",
      "a:b",
      "?x",
      "x?",
      "2024-01-01",
      "\x01\x1b",
      "\xc2\x85",
      "a\xc2\x85\xc2\xa0"
      "b",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // Puts the text in both places where quoting matters, as a value and as a key. The four
    // children are k, the text, the text again and v, so the loop checks indexes 1 and 2.
    std::string doc = "k: " + yamlString(t) + "\n" + yamlString(t) + ": v\n";
    auto parsed = parseYaml(doc);
    ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << doc;
    ASSERT_EQ((*parsed)->children.size(), 4u) << doc;
    for (int i : {1, 2}) {
      auto v = resolveScalar(*(*parsed)->children[i]);
      ASSERT_TRUE(v);
      // The kind is checked besides the text, since an unquoted 3 or true would come back as
      // another type.
      EXPECT_EQ(v->kind, K::String) << doc;
      EXPECT_EQ(v->s, t) << doc;
    }
  }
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
  // In the last pair the byte 0xFF makes the document invalid UTF-8, and \N then gives the single
  // byte 0x85 instead of the two bytes C2 85.
  for (const auto& [doc, want] : escapes) {
    SCOPED_TRACE(doc);
    auto parsed = parseYaml(doc);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ((*parsed)->children.size(), 2u);
    EXPECT_EQ((*parsed)->children[1]->value, want);
  }
  EXPECT_EQ(yamlString("plain text"), "plain text");
  // A colon needs quotes only where it could end a key; here no space follows it.
  EXPECT_EQ(yamlString("s3://bucket/key"), "s3://bucket/key");
  EXPECT_EQ(yamlString("3"), "\"3\"");
}

}  // namespace
}  // namespace keldra::projectmanager
