/*
 * The tests check the writer mainly by round trip: text is written, parsed again with the reader,
 * and compared as values, node identity or exact output. The append functions continue a string
 * the caller has begun, so tests supply the "d:" before a value or the " v" after a key
 * themselves. This ties the writer's choice of plain, quoted or explicit form to what the reader
 * really accepts.
 */
#include "lib/yaml/writer.h"

#include <gtest/gtest.h>

#include "lib/yaml/reader.h"
#include "lib/yaml/test_util.h"

namespace lib::yaml {
namespace {

using K = YamlScalar::Kind;
using test::valueOf;

// Ten levels of ten references each would expand to 10^10 nodes.
std::string aliasBomb() {
  // Each later line lists the previous anchor ten times, so l1 is "[*l0, *l0, ...]", and the text
  // stays small while the tree it describes grows tenfold per line.
  std::string s = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) s += (k ? ", " : "") + prev;
    s += "]\n";
  }
  return s;
}

TEST(AppendYamlValue, WritesSharedNodesOnceWithAnchors) {
  // The lines are indented by two blanks to become a mapping under "d", which gives the writer a
  // value to place after a key.
  auto doc = parseYaml("d:\n" + [] {
    std::string indented;
    std::string bomb = aliasBomb();
    size_t start = 0;
    while (start < bomb.size()) {
      size_t end = bomb.find('\n', start);
      // The +1 keeps the line break in the copied piece; every line of the bomb ends with one, so
      // find always succeeds.
      indented += "  " + bomb.substr(start, end - start + 1);
      start = end + 1;
    }
    return indented;
  }());
  ASSERT_TRUE(doc) << doc.error().text();
  std::string out = "d:";
  appendYamlValue(out, *doc ? (*doc)->children[1] : nullptr, 0);
  EXPECT_LT(out.size(), 4000u) << "aliases must not be expanded";
  // Node l9 is referenced by its own entry and ten times by l10, so it gets an anchor, and its
  // original name is reused.
  EXPECT_NE(out.find("&l9"), std::string::npos);
  EXPECT_NE(out.find("*l9"), std::string::npos);
  auto again = parseYaml(out);
  ASSERT_TRUE(again) << again.error().text() << "\n" << out;
  const YamlNode& l10 = valueOf((*again)->children[1], "l10");
  ASSERT_EQ(l10.children.size(), 10u);
  // Comparing addresses shows that the items are one shared node after reading back, not equal
  // copies.
  EXPECT_EQ(l10.children[0].get(), l10.children[9].get());
}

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
  // Plain scalars keep their spelling, so 0x10 is not rewritten as 16, but any null becomes
  // "null". Quoted and block text comes out double-quoted whenever plain text would change its
  // type or characters. Collections inside a list start on the dash's line and continue two
  // columns further, not four.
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

// The limit is inclusive: 1000 letters still fit the "key:" form and 1001 do not. Each control
// byte is written as four characters, so 300 of them plus the two quotes make 1202.
TEST(AppendYamlKey, KeysTooLongAsWrittenUseTheExplicitForm) {
  // 300 control bytes are 300 bytes but 1,200 characters once escaped.
  const std::string keys[] = {std::string(1000, 'k'), std::string(1001, 'k'), std::string(300, '\x01')};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.size());
    std::string doc;
    appendYamlKey(doc, 0, key);
    // Both forms end with a colon, so the same value can follow either one.
    doc += " v\n";
    EXPECT_EQ(doc.starts_with("? "), key.size() > 1000 || key[0] == '\x01');
    auto parsed = parseYaml(doc);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ((*parsed)->children.size(), 2u);
    EXPECT_EQ((*parsed)->children[0]->value, key);
  }
}

TEST(YamlString, EveryTextReadsBackAsTheSameText) {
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
    // Every text is tried as a value and as a key, since a key has its own traps: a plain "<<"
    // there would be a merge key. The children are then k, text, text, v, which is why indexes 1
    // and 2 are checked.
    std::string doc = "k: " + yamlString(t) + "\n" + yamlString(t) + ": v\n";
    auto parsed = parseYaml(doc);
    ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << doc;
    ASSERT_EQ((*parsed)->children.size(), 4u) << doc;
    for (int i : {1, 2}) {
      auto v = resolveScalar(*(*parsed)->children[i]);
      ASSERT_TRUE(v);
      // The kind matters as much as the text: an unquoted 3 would read back with the same
      // characters but as an integer.
      EXPECT_EQ(v->kind, K::String) << doc;
      EXPECT_EQ(v->s, t) << doc;
    }
  }
  EXPECT_EQ(yamlString("plain text"), "plain text");
  EXPECT_EQ(yamlString("s3://bucket/key"), "s3://bucket/key");
  EXPECT_EQ(yamlString("3"), "\"3\"");
}

}  // namespace
}  // namespace lib::yaml
