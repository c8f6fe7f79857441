/*
 * Pins the exact text of the JSON functions through tables of inputs and wanted outputs, covering
 * quoting, number notation, compact and indented encoding, parsing, error messages, ASCII escaping
 * and coloured printing. Other tests send documents through parse and encode and compare the
 * result with the starting text, including thousands of randomly edited ones from a fixed seed.
 * The tests share no state and can run in any order; compact() is the common helper that encodes
 * and reports a failure.
 */
#include "lib/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace lib::json {
namespace {

// A failed encode is recorded as a test failure and yields an empty string, so the calling test
// carries on instead of reading a result that is not there.
std::string compact(const Json& v, bool html = true) {
  auto r = encode(v, html);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : "";
}

TEST(Quote, EscapesLikeGo) {
  // The input is a std::string and not a char pointer because one case contains a NUL byte, which
  // needs the explicit length to survive.
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"a < b && c > d", true, R"("a \u003c b \u0026\u0026 c \u003e d")"},
      {"a < b && c > d", false, R"("a < b && c > d")"},
      {"q\"b\\s/", true, R"("q\"b\\s/")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), true, "\"\\u0000\\u0001\\u001b\\u001f\x7f\""},
      {"\xff\xe2\x80\xa8\t\x01", true, R"("\ufffd\u2028\t\u0001")"},
      {"\xe2\x80\xa9", false, R"("\u2029")"},
      {"é日本😀\xef\xbf\xbd", true, "\"é日本😀\xef\xbf\xbd\""},
      // Truncated, overlong and surrogate encodings: one \ufffd per byte.
      {"\xc3", true, R"("\ufffd")"},
      {"\xe6\x97x", true, R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  // Prints the wanted text on failure, since the input may not be valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in, c.html), c.want) << c.want;
}

TEST(FormatNumber, GoFloatNotation) {
  struct Case {
    double in;
    const char* want;
  };
  // Pairs sit on both sides of each switch in notation: 0.000001 is plain and 1e-7 is not, 1e20 is
  // plain and 1e21 is not. 12345678901234567000 has 17 significant digits, so three zeros must be
  // filled in. The smallest subnormal and the largest double mark the ends of the range.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456789.0, "123456789"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.2345e-10, "1.2345e-10"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {12345678901234567000.0, "12345678901234567000"},
      {1e6, "1000000"},
      {3.14159, "3.14159"},
      {0.3, "0.3"},
      {100.25, "100.25"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = formatNumber(c.in);
    // Has to stop the test here, because the next line reads the value.
    ASSERT_TRUE(r.has_value()) << c.want;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(FormatNumber, NonFiniteFails) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    auto r = formatNumber(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), want);
    EXPECT_TRUE(r.error().is(kUnsupportedValueError));
    // Puts the same number inside an array inside an object, to check that the error from a nested
    // value comes out of the encoder unchanged.
    auto e = encode(Json{{"a", Json::array({1, d})}});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), want);
  }
}

TEST(Encode, Compact) {
  // Keys are added as z, a, e and so on, so the expected text also proves that insertion order is
  // kept and nothing is sorted.
  Json doc = Json::object();
  doc["z"] = 1;
  // The lowest int64 is written as a subtraction because 9223372036854775808 on its own does not
  // fit a long long. Next to it stands the highest uint64, so both integer branches of the encoder
  // are tested at their limits.
  doc["a"] = Json::array({true, false, nullptr, -9223372036854775807LL - 1, 18446744073709551615ULL, 1e21, 0.5});
  doc["e"] = Json::object();
  doc["l"] = Json::array();
  doc["s"] = "x<y";
  doc["b"] = Json::binary({'h', 'i'});
  EXPECT_EQ(compact(doc),
            R"({"z":1,"a":[true,false,null,-9223372036854775808,18446744073709551615,1e+21,0.5],"e":{},"l":[],)"
            R"("s":"x\u003cy","b":"aGk="})");
  EXPECT_EQ(compact(Json{{"s", "x<y"}}, false), R"({"s":"x<y"})");
  EXPECT_EQ(compact(Json{{"error", "a < b && c"}}), R"({"error":"a \u003c b \u0026\u0026 c"})");
  // Binary lengths of 0, 2 and 4 bytes are covered in this test. Zero bytes must give an empty
  // string and not null; four bytes are one full group plus one byte, hence two padding signs.
  EXPECT_EQ(compact(Json::binary({})), R"("")");
  EXPECT_EQ(compact(Json::binary({1, 2, 3, 4})), R"("AQIDBA==")");
  EXPECT_EQ(compact(nullptr), "null");
  // The stored string keeps its invalid byte, and it is the encoder that replaces it.
  EXPECT_EQ(compact("\xff"), R"("\ufffd")");
}

TEST(Encode, Indented) {
  Json doc = Json::object();
  doc["name"] = "t";
  // The empty object inside the array and the empty array after it check that empty containers
  // stay on one line even where their siblings are broken up.
  doc["tags"] = Json::array({1, "two", Json::object()});
  doc["empty"] = Json::array();
  doc["nested"] = Json{{"k", Json{{"x", nullptr}}}};
  auto r = encodeIndent(doc);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            "{\n"
            "  \"name\": \"t\",\n"
            "  \"tags\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": {\n"
            "      \"x\": null\n"
            "    }\n"
            "  }\n"
            "}");
  // Edge cases of the layout: an empty container and a bare number at the top level have no line
  // breaks at all, and a tab serves as the indent.
  EXPECT_EQ(*encodeIndent(Json::object()), "{}");
  EXPECT_EQ(*encodeIndent(Json::array({1}), "\t"), "[\n\t1\n]");
  EXPECT_EQ(*encodeIndent(5), "5");
}

TEST(Parse, Values) {
  // The numbers are chosen around the limits of the integer types: the highest int64, one above
  // it, one below the lowest int64, and 2^64, one above the highest uint64. Blanks stand before
  // and after the document, and the string uses all the short escapes.
  auto r = parse(R"( {"b": [1, -2, 1.5, 2e3, -0, 9223372036854775807, 9223372036854775808,
                     -9223372036854775809, 18446744073709551616, 1E-2, 0.0],
                     "a": {"x": true, "y": false, "z": null}, "s": "q\"\\\/\b\f\n\r\t\u00e9\u2028" } )");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const Json& j = *r;
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j.begin().key(), "b");  // document order kept
  const Json& b = j["b"];
  // In this library is_number_integer() is also true for unsigned values, so the second check is
  // needed to tell that the number was stored as signed.
  EXPECT_TRUE(b[0].is_number_integer() && !b[0].is_number_unsigned());
  EXPECT_EQ(b[0].get<int64_t>(), 1);
  EXPECT_EQ(b[1].get<int64_t>(), -2);
  EXPECT_TRUE(b[2].is_number_float());
  EXPECT_EQ(b[2].get<double>(), 1.5);
  EXPECT_TRUE(b[3].is_number_float());
  EXPECT_EQ(b[3].get<double>(), 2000.0);
  EXPECT_TRUE(b[4].is_number_integer());
  EXPECT_EQ(b[5].get<int64_t>(), INT64_MAX);
  EXPECT_TRUE(b[6].is_number_unsigned());
  EXPECT_EQ(b[6].get<uint64_t>(), 9223372036854775808ULL);
  EXPECT_TRUE(b[7].is_number_float());
  // Neither side is exact: the literal in the test rounds to the same double as the parsed text.
  EXPECT_EQ(b[7].get<double>(), -9223372036854775809.0);
  EXPECT_TRUE(b[8].is_number_float());
  EXPECT_EQ(b[8].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(b[9].get<double>(), 0.01);
  EXPECT_TRUE(b[10].is_number_float());
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(j["a"], (Json{{"x", true}, {"y", false}, {"z", nullptr}}));
  EXPECT_EQ(j["s"].get<std::string>(), "q\"\\/\b\f\n\r\t\xc3\xa9\xe2\x80\xa8");
}

TEST(Parse, StringsDecodeLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},             // lone high surrogate
      {R"("\ude00\ud83d\ude00")", "\xef\xbf\xbd😀"},  // low before a pair
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // second escape stands alone
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd😀"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\xff\xc3(\xe6\x97\"", "\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"é日本\x7f\"", "é日本\x7f"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
}

TEST(Parse, RepeatedKeysKeepFirstPlaceLastValue) {
  // Three members stay under kLinearKeyLimit, so the repeat is found by the linear scan.
  auto small = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(compact(*small), R"({"a":3,"b":2})");

  // A hundred keys exceed the limit, so the repeats here go through the hash index. One repeats an
  // early key and the other the last one added; the size must remain 100.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += R"("k5":"again","k99":null})";
  auto r = parse(big);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 100u);
  EXPECT_EQ((*r)["k5"], "again");
  EXPECT_EQ((*r)["k99"], nullptr);
  EXPECT_EQ(r->begin().key(), "k0");
}

TEST(Parse, SyntaxErrorsUseGoTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Text cut between tokens, or in the plain part of a string, reports the end of input. Text cut
  // inside a number, a literal or an escape reports a blank as the invalid character instead. The
  // same slip can also read differently by place: the 1 in 01 comes after the top-level value, the
  // one in [01] after an array element. A byte order mark is named by its first byte, 0xEF, shown
  // as ï.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"{} true", "invalid character 't' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{,", "invalid character ',' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,", "invalid character ',' looking for beginning of value"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")", R"(invalid character 'G' in \u hexadecimal character escape)"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"truex", "invalid character 'x' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\x7f", R"(invalid character '\x7f' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      {"\xa0", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\x0b", R"(invalid character '\v' looking for beginning of value)"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      // The first syntax error wins over an earlier number that does not fit.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
    // Callers tell malformed text from an unsuitable number by the kind, so it is checked beside
    // the message.
    EXPECT_TRUE(r.error().is(kSyntaxError)) << c.in;
  }
}

TEST(Parse, SyntaxErrorOffsetCountsTheBadByte) {
  // The bad bracket is the fourth byte and counts as read, giving 4. In the second text nothing
  // follows the third byte, so the length itself is reported.
  EXPECT_EQ(parse("[1,]").error().code(), 4);
  EXPECT_EQ(parse("[1,").error().code(), 3);
}

TEST(Parse, NumbersBeyondDouble) {
  auto big = parse(R"({"a":[1e400]})");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_TRUE(big.error().is(kUnmarshalTypeError));
  // Overflow without any exponent: 400 digits fail both integer conversions and then the double,
  // and the digit count alone must mark it as too large.
  EXPECT_FALSE(parse("-" + std::string(400, '9')).has_value());

  // Values too small for a double are accepted as zero. 2.4e-324 is less than half the smallest
  // subnormal and so rounds down, while 5e-324 further on must survive. The comparison treats -0.0
  // and 0.0 as equal, so the sign is not tested.
  for (const char* tiny : {"1e-400", "0.00000000000000000000001e-380", "-1e-400", "2.4e-324"}) {
    auto r = parse(tiny);
    ASSERT_TRUE(r.has_value()) << tiny;
    EXPECT_EQ(r->get<double>(), 0.0) << tiny;
  }
  EXPECT_EQ(parse("5e-324")->get<double>(), 5e-324);
  // The exponent itself does not fit in 64 bits, which tests the cap in overflows().
  EXPECT_EQ(parse("1e999999999999999999999999").error().text(),
            "json: cannot unmarshal number 1e999999999999999999999999 into Go value of type float64");
}

TEST(Parse, NestingLimit) {
  const size_t limit = kMaxDepth;
  // Exactly at the limit. The result is also encoded again, since the encoder has to cope with
  // every depth the parser accepts.
  std::string ok = std::string(limit, '[') + std::string(limit, ']');
  auto r = parse(ok);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto back = encode(*r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ok);

  auto deep = parse(std::string(limit + 1, '[') + std::string(limit + 1, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "invalid character '[' exceeded max depth");

  std::string objects;
  // The objects are never closed, so an error about depth and not about the end of input shows
  // that parsing stopped at the limit.
  for (size_t i = 0; i < 200000; ++i) objects += "{\"a\":";
  auto very = parse(objects);
  ASSERT_FALSE(very.has_value());
  EXPECT_EQ(very.error().text(), "invalid character '{' exceeded max depth");
}

TEST(Parse, RoundTripsThroughEncode) {
  const char* docs[] = {
      R"({"a":[1,2.5,"x\u003c",{"b":null}],"c":{},"d":[],"e":-0.000001,"f":1e-7,"g":true})",
      R"([])",
      "\"\\u2028é\"",
      R"(12345678901234567000)",
  };
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    auto r = parse(d);
    ASSERT_TRUE(r.has_value()) << d;
    EXPECT_EQ(compact(*r), d);
  }
}

// Random mutations of valid documents: parse must never crash, and whatever
// it accepts must encode and parse back to the same value.
TEST(Parse, SurvivesMutatedInput) {
  const std::string seeds[] = {
      R"({"a":[1,-2.5e3,"x\u00e9\ud83d\ude00",{"b":null,"c":true}],"d":"\\\"","e":false})",
      R"([[[{"k":[0.1,1E+2,"\n"]}]]])",
  };
  // Structural characters, pieces of literals and numbers, and bytes that break UTF-8, so that
  // edits often land near valid JSON. The random index uses sizeof minus one to leave out the
  // terminating NUL.
  const char alphabet[] = "{}[]\":,\\u0123456789eE+-.tfnrlsa \n\xff\xc3\xa9";
  // The fixed seed makes each run produce the same documents, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seeds[round % 2];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      // May equal the size, which is a valid place to insert; the other two edits check for it and
      // do nothing there.
      size_t at = rng() % (doc.size() + 1);
      switch (rng() % 3) {
        case 0:
          doc.insert(doc.begin() + at, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
        case 1:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        default:
          if (at < doc.size()) doc[at] = alphabet[rng() % (sizeof alphabet - 1)];
      }
    }
    auto r = parse(doc);
    if (!r) {
      EXPECT_FALSE(r.error().text().empty());
      continue;
    }
    auto text = encode(*r);
    // Must hold for every accepted document: numbers too large for a double are refused by the
    // parser, so no infinity can reach the encoder.
    ASSERT_TRUE(text.has_value()) << doc;
    auto again = parse(*text);
    ASSERT_TRUE(again.has_value()) << *text;
    // Compares text and not stored types, because a number may change its type on the way: 1E+2 is
    // read as a double, written as 100 and then read as an integer.
    EXPECT_EQ(compact(*again), *text) << doc;
  }
}

TEST(Parse, LargeDocument) {
  std::string doc = "[";
  for (int i = 0; i < 50000; ++i) {
    if (i) doc += ',';
    // A fraction of .25 is exact in binary, so every score prints with the same digits and the
    // whole output can be compared with the input.
    doc += R"({"id":)" + std::to_string(i) + R"(,"name":"row )" + std::to_string(i) + R"( é","score":)" +
           std::to_string(i) + R"(.25,"tags":["a","b"],"ok":true})";
  }
  doc += "]";
  auto r = parse(doc);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 50000u);
  EXPECT_EQ((*r)[49999]["name"], "row 49999 é");
  EXPECT_EQ(compact(*r), doc);
}

}  // namespace
TEST(Json, EscapeNonASCIIKeepsTheValue) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "\"plain\""},        {"Zürich", "\"Z\\u00fcrich\""},   {"€ and 😀", "\"\\u20ac and \\ud83d\\ude00\""},
      {"del\x7f", "\"del\\u007f\""}, {"tab\tnl\n", "\"tab\\tnl\\n\""}, {"bad\xff", "\"bad\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto text = encode(Json(c.value));
    ASSERT_TRUE(text);
    const std::string ascii = escapeNonASCII(*text);
    EXPECT_EQ(ascii, c.want);
    // Works whether char is signed or not: a byte from 0x80 up is either negative and fails the
    // first test, or large and fails the second.
    for (char ch : ascii) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << ascii;
    auto back = parse(ascii);
    ASSERT_TRUE(back);
    // Compared with the parsed original text and not with c.value, since the invalid byte was
    // replaced during encoding and the two would differ.
    auto original = parse(*text);
    ASSERT_TRUE(original);
    EXPECT_EQ(*back, *original);
  }
}

}  // namespace lib::json

namespace lib::json {
namespace {

TEST(ColorIndent, SortedIndentedAndColouredByKind) {
  // The keys arrive as b, a, c, d, an order the parser keeps, so the sorted output must come from
  // colorIndent. The nested object has its keys out of order as well.
  auto doc = parse(R"({"b":{"z":[1,"<x>",true,null],"a":{}},"a":[],"c":-2.5,"d":18446744073709551615})");
  ASSERT_TRUE(doc);
  Palette p;
  // Each function wraps its token in its own letter and brackets, so the expected text shows which
  // one was called and on exactly what: the quotes belong to the token, while the colon, the comma
  // and the empty containers stay outside.
  p.key = [](std::string_view t) { return "K(" + std::string(t) + ")"; };
  p.string = [](std::string_view t) { return "S(" + std::string(t) + ")"; };
  p.boolean = [](std::string_view t) { return "B(" + std::string(t) + ")"; };
  p.number = [](std::string_view t) { return "N(" + std::string(t) + ")"; };
  p.null = [](std::string_view t) { return "0(" + std::string(t) + ")"; };
  auto text = colorIndent(*doc, p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  K(\"a\"): [],\n"
            "  K(\"b\"): {\n"
            "    K(\"a\"): {},\n"
            "    K(\"z\"): [\n"
            "      N(1),\n"
            "      S(\"<x>\"),\n"
            "      B(true),\n"
            "      0(null)\n"
            "    ]\n"
            "  },\n"
            "  K(\"c\"): N(-2.5),\n"
            "  K(\"d\"): N(18446744073709551615)\n"
            "}");
  // Without colours, the tokens stay plain; a bare null is just that.
  EXPECT_EQ(*colorIndent(Json(nullptr), Palette{}), "null");
  // With an empty palette no function may be called, since calling an empty std::function throws.
  EXPECT_EQ(*colorIndent(Json::object({{"k", "v"}}), Palette{}), "{\n  \"k\": \"v\"\n}");
}

}  // namespace
}  // namespace lib::json
