/*
 * Exercises building, batching and joining Arrow arrays, together with the half-float conversion,
 * mostly through tables of named cases. Columns are filled through ArrayBuilder, whose append
 * calls report nothing themselves, so the tests read errors from finish(), makeBatch() or
 * concatenate() and compare the full text. Contents are checked through cellText(), which renders
 * one cell as a string and so covers nulls and values alike. The concatenation test draws its
 * columns from the shared samples in test_util.h.
 */
#include "lib/arrow/builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/arrow/test_util.h"
#include "lib/arrow/text.h"

namespace lib::arrow {
namespace {

// Turns the outcome of finish() into a plain string, with "" for success, so a case that wrongly
// succeeds shows up as a text mismatch instead of needing a separate check.
std::string finishError(ArrayBuilder& b) {
  auto r = b.finish();
  return r ? "" : r.error().text();
}

// Each case makes one mistake through the void append interface and expects the builder to
// remember it until finish(). The wanted strings are whole messages, so rewording an error or a
// type's printed name means updating this table.
TEST(Builder, MisuseIsReportedByFinish) {
  struct Case {
    std::string name;
    TypePtr type;
    std::function<void(ArrayBuilder&)> fill;
    std::string want;
  };
  // The first seven cases call something the type does not support or pass a value of the wrong
  // width. The last three use only permitted calls but leave the parts inconsistent, which shows
  // when the array is validated as a whole. One slot of a two-element list needs 2 child values
  // and gets 1, and a dictionary holding one value accepts only index 0, so index 1 fails.
  const Case cases[] = {
      {"integer into text", utf8(), [](ArrayBuilder& b) { b.appendInt(1); }, "arrow: append_int on a utf8 builder"},
      {"text into integer", int64(), [](ArrayBuilder& b) { b.appendBytes("x"); },
       "arrow: append_bytes of 1 bytes on a int64 builder"},
      {"wrong fixed width", fixedSizeBinary(4), [](ArrayBuilder& b) { b.appendBytes("abc"); },
       "arrow: append_bytes of 3 bytes on a fixed_size_binary[4] builder"},
      {"float into bool", boolean(), [](ArrayBuilder& b) { b.appendFloat(1); },
       "arrow: append_float on a bool builder"},
      {"valid slot of a flat type", int8(), [](ArrayBuilder& b) { b.appendValid(); },
       "arrow: append_valid on a int8 builder"},
      {"child of a flat type", int8(), [](ArrayBuilder& b) { b.child(0).appendInt(1); },
       "arrow: child index out of range on a int8 builder"},
      {"dictionary of a plain type", utf8(), [](ArrayBuilder& b) { b.dictionary().appendBytes("x"); },
       "arrow: dictionary() on a utf8 builder"},
      {"struct children of different lengths", struct_({field("a", int8()), field("b", int8())}),
       [](ArrayBuilder& b) {
         // The first row fills both children. The second fills only child 0, which leaves two
         // struct slots over children of 2 and 1 values, hence "child 1 has 1 values, want at
         // least 2".
         b.appendValid(), b.child(0).appendInt(1), b.child(1).appendInt(2);
         b.appendValid(), b.child(0).appendInt(3);
       },
       "arrow: invalid struct<a: int8 nullable, b: int8 nullable> array: child 1 has 1 values, want at least 2"},
      {"fixed-size list short of elements", fixedSizeList(field("item", int8()), 2),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendInt(1); },
       "arrow: invalid fixed_size_list<item: int8, nullable>[2] array: child 0 has 1 values, want at least 2"},
      {"dictionary index past the values", dictionary(int8(), utf8(), false),
       [](ArrayBuilder& b) { b.dictionary().appendBytes("a"), b.appendInt(1); },
       "arrow: invalid dictionary<values=utf8, indices=int8, ordered=false> array: index 1 at slot 0 is outside the "
       "dictionary of 1 values"},
  };
  // Every case gets a fresh builder, so an error left by one cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayBuilder b(c.type);
    c.fill(b);
    EXPECT_EQ(finishError(b), c.want);
  }
}

// With a width of 0 neither slot adds value bytes, so only validity can tell them apart: the empty
// value must read back as "" and the null as "(null)".
TEST(Builder, ZeroWidthFixedSizeBinary) {
  ArrayBuilder b(fixedSizeBinary(0));
  b.appendBytes(""), b.appendNull();
  auto a = b.finish();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(cellText(**a, 0), "");
  EXPECT_EQ(cellText(**a, 1), "(null)");
}

TEST(MakeBatch, ColumnsMustFitTheSchema) {
  auto schema = std::make_shared<Schema>();
  schema->fields = {field("a", int8()), field("b", utf8())};
  // Field a gets two rows. For field b there is a one-row column (bb) and a two-row column (cb),
  // so the same type can be tried with a wrong and a right length.
  ArrayBuilder ab(int8()), bb(utf8()), cb(utf8());
  ab.appendInt(1), ab.appendInt(2);
  bb.appendBytes("x");
  cb.appendBytes("y"), cb.appendBytes("z");
  auto a1 = *ab.finish(), b1 = *bb.finish(), c2 = *cb.finish();
  struct Case {
    std::string name;
    std::vector<ArrayPtr> columns;
    std::string want;
  };
  // Column numbers in the messages count from 0, with the field's name in brackets. In "another
  // type" both columns have 2 rows, so only the type differs; in "another length" the types match
  // and b1's single row is set against the 2 rows of a1.
  const Case cases[] = {
      {"one column short", {a1}, "arrow: 1 columns for a schema of 2 fields"},
      {"another type", {a1, a1}, "arrow: column 1 (b) does not have the schema's type utf8"},
      {"another length", {a1, b1}, "arrow: column 1 (b) has 1 rows, want 2"},
      {"fits", {a1, c2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = makeBatch(schema, c.columns);
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
}

// Joins each sample column to itself, so the expected result is simply its cell list written
// twice. This also makes the second half start wherever the first one ended, which would expose
// offsets or validity bits that were not shifted.
TEST(Concatenate, EveryTypeButDictionaries) {
  for (const auto& c : testing::sampleColumns()) {
    SCOPED_TRACE(c.name);
    ArrayPtr a = testing::buildColumn(c);
    auto both = concatenate(*a, *a);
    // Dictionary columns must be refused even when both sides are the same array and so share the
    // same dictionary.
    if (c.type->id == TypeId::Dictionary) {
      ASSERT_FALSE(both.has_value());
      EXPECT_EQ(both.error().text(), "arrow: cannot concatenate dictionary-encoded arrays");
      continue;
    }
    ASSERT_TRUE(both.has_value()) << both.error().text();
    std::vector<std::string> cells;
    for (int64_t i = 0; i < (*both)->length; ++i) cells.push_back(cellText(**both, i));
    std::vector<std::string> want = c.cells;
    want.insert(want.end(), c.cells.begin(), c.cells.end());
    EXPECT_EQ(cells, want);
  }
  // Both builders are empty, so the error can come only from comparing int8 with int16, not from
  // any value. The temporaries returned by finish() live until the end of the full expression,
  // which keeps the dereferenced arrays valid during the call.
  ArrayBuilder x(int8()), y(int16());
  EXPECT_EQ(concatenate(**x.finish(), **y.finish()).error().text(),
            "arrow: cannot concatenate arrays of different types");
}

TEST(HalfFloat, RoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t bits;
    bool exact;  // the half reads back as the same float
  };
  // The bits are sign, 5 exponent bits with bias 15, then 10 mantissa bits. For example -2.5 is
  // -1.25 * 2^1: sign 0x8000, exponent 16 << 10 = 0x4000, mantissa 0.25 * 1024 = 0x100, together
  // 0xC100. At the top, 65504 is the largest half and the next step would be 65536, so 65520 is
  // the midpoint where rounding switches to infinity.
  const Case cases[] = {
      {0.0f, 0x0000, true},
      {-0.0f, 0x8000, true},
      {1.0f, 0x3C00, true},
      {0.1f, 0x2E66, false},
      {-2.5f, 0xC100, true},
      {65504.0f, 0x7BFF, true},
      {65519.0f, 0x7BFF, false},        // rounds down to the largest half
      {65520.0f, 0x7C00, false},        // rounds up to infinity
      {5.9604645e-08f, 0x0001, true},   // the smallest subnormal
      {2.9802322e-08f, 0x0000, false},  // half of it: ties to even (zero)
      {8.940697e-08f, 0x0002, false},   // one and a half: ties to even (two)
      {6.1035156e-05f, 0x0400, true},   // the smallest normal
      {1.0009766f, 0x3C01, true},       // one ulp above 1
      {1.00048828125f, 0x3C00, false},  // half an ulp above 1: ties to even
      {std::numeric_limits<float>::infinity(), 0x7C00, true},
      {-std::numeric_limits<float>::infinity(), 0xFC00, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatToHalf(c.in), c.bits) << c.in;
    // Rounded inputs cannot read back equal, so only exact ones make the return trip. Since -0.0f
    // == 0.0f, this comparison does not see the sign of zero; the check of the bits above does.
    if (c.exact) {
      EXPECT_EQ(halfToFloat(c.bits), c.in) << c.in;
    }
  }
  // NaN is unequal even to itself, so it cannot be a row of the table and is tested with isnan.
  // Its bit pattern is left open here.
  EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT_TRUE(std::isnan(halfToFloat(0x7E00)));
}

}  // namespace
}  // namespace lib::arrow
