/*
 * Checks the bit packing, the run-length coder and the page value decoders, partly against
 * hand-written bytes and partly by round trips through encoders. Small inputs spell out the
 * layout, generated ones cover widths and run shapes, and damaged ones must fail with the right
 * kind of error rather than merely fail. Most checks sit in tables of cases whose text is printed
 * on failure. The decodeValues tests go through one helper that resets the output first, as the
 * decoder requires.
 */
#include "lib/parquet/encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/parquet/errors.h"
#include "lib/parquet/rle.h"
#include "lib/parquet/test_util.h"

namespace lib::parquet {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The examples of the encodings document: 0..7 in three bits each.
TEST(BitPacking, MatchesTheFormatDocumentsExamples) {
  // Packing starts at the low bits: 0x88 is 10 001 000, which holds 0, then 1, then the low two
  // bits of 2. The top bit of 2 opens the next byte.
  const uint64_t values[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  std::string lsb;
  pack8(values, 3, lsb);
  EXPECT_EQ(lsb, bytes({0x88, 0xc6, 0xfa}));
  uint64_t back[8];
  unpack8(reinterpret_cast<const uint8_t*>(lsb.data()), 3, back);
  EXPECT_EQ(std::vector<uint64_t>(back, back + 8), std::vector<uint64_t>(values, values + 8));

  // The older order starts at the high bits: 0x05 is 000 001 01, which holds 0, 1 and the upper
  // two bits of 2.
  uint32_t msb[8];
  size_t used = 0;
  ASSERT_TRUE(decodeBitPackedMsb(bytes({0x05, 0x39, 0x77}), 3, 8, msb, &used));
  EXPECT_EQ(std::vector<uint32_t>(msb, msb + 8), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(used, 3u);
  // Two bytes hold five whole 3-bit values, so asking for eight must fail.
  EXPECT_FALSE(decodeBitPackedMsb(bytes({0x05, 0x39}), 3, 8, msb, &used));
}

TEST(BitPacking, EveryWidthRoundTrips) {
  for (int w = 0; w <= 64; ++w) {
    uint64_t in[8], out[8];
    // Width 0 is handled apart because shifting a 64-bit value by 64 is undefined. The other
    // widths take the top w bits of a scrambled number, so high and low bits both vary.
    for (int k = 0; k < 8; ++k) in[k] = w == 0 ? 0 : (0x9e3779b97f4a7c15ull * (k + 1)) >> (64 - w);
    std::string packed;
    pack8(in, w, packed);
    // Eight values of w bits take exactly w bytes.
    ASSERT_EQ(packed.size(), static_cast<size_t>(w)) << w;
    unpack8(reinterpret_cast<const uint8_t*>(packed.data()), w, out);
    EXPECT_EQ(std::vector<uint64_t>(out, out + 8), std::vector<uint64_t>(in, in + 8)) << w;
  }
}

TEST(Rle, EncodedValuesDecodeForEveryPatternAndWidth) {
  // make gets the largest value the bit width can hold, so one pattern serves all widths.
  struct Pattern {
    const char* name;
    std::vector<uint32_t> (*make)(uint32_t max);
  };
  const Pattern patterns[] = {
      {"one long run", [](uint32_t max) { return std::vector<uint32_t>(10000, max); }},
      {"no runs",
       [](uint32_t max) {
         std::vector<uint32_t> v;
         // The product wraps at 32 bits, but the modulus is taken in 64, since max + 1 would be 0
         // at width 32.
         for (uint32_t i = 0; i < 1001; ++i) v.push_back(i * 2654435761u % (uint64_t{max} + 1));
         return v;
       }},
      {"runs of seven and nine",
       [](uint32_t max) {
         std::vector<uint32_t> v;
         // Run lengths fall on either side of eight, the size of a bit-packed group, and alternate
         // between the largest value and small ones.
         for (uint32_t r = 0; r < 50; ++r) v.insert(v.end(), r % 2 ? 7 : 9, r % 2 ? max : static_cast<uint32_t>(r % (uint64_t{max} + 1)));
         return v;
       }},
      {"short tail",
       [](uint32_t max) {
         return std::vector<uint32_t>{max, 0, max};
       }},
      {"empty", [](uint32_t) { return std::vector<uint32_t>{}; }},
  };
  for (int w : {1, 2, 3, 7, 8, 13, 16, 20, 31, 32}) {
    // Width 32 needs its own branch, as shifting a 32-bit 1 by 32 is undefined.
    const uint32_t max = w == 32 ? UINT32_MAX : (1u << w) - 1;
    for (const Pattern& p : patterns) {
      const std::vector<uint32_t> values = p.make(max);
      RleEncoder enc(w);
      for (uint32_t v : values) enc.put(v);
      std::string out;
      enc.finish(out);
      RleDecoder dec(out, w);
      // The spare room is cut off again below, once the count is known to be right.
      std::vector<uint32_t> back(values.size() + 5);
      const size_t got = dec.next(back.data(), values.size());
      EXPECT_EQ(dec.error(), nullptr) << p.name << " w=" << w;
      ASSERT_EQ(got, values.size()) << p.name << " w=" << w;
      back.resize(got);
      EXPECT_EQ(back, values) << p.name << " w=" << w;
      if (std::string(p.name) == "one long run") {
        // A run of 10000 has the header 20000, three varint bytes, and its value takes at most
        // four: 7 bytes.
        EXPECT_LE(out.size(), 8u) << "a run is one header and a value";
      }
    }
  }
}

TEST(Rle, DecoderYieldsNoMoreThanAskedWhateverTheRunsClaim) {
  // One RLE run of 2^31-1 copies of 1, bit width 1.
  const std::string huge = bytes({0xfe, 0xff, 0xff, 0xff, 0x0f, 0x01});
  RleDecoder dec(huge, 1);
  uint32_t out[10];
  EXPECT_EQ(dec.next(out, 10), 10u);
  EXPECT_EQ(dec.error(), nullptr);

  struct Case {
    const char* what;
    std::string in;
    int width;
    size_t want;  // values decoded
    bool failed;  // a fault was reported
  };
  // Headers are read the same way here: 0x04 is a run of two, 0x03 one bit-packed group of eight
  // and 0x05 two groups. Value 5 does not fit 2 bits, and a 9-bit value needs two bytes. Running
  // out of bit-packed bytes just ends the values, while a broken repeated run is an error.
  const Case cases[] = {
      {"run value wider than the bit width", bytes({0x04, 0x05}), 2, 0, true},
      {"run header cut short", bytes({0x80}), 1, 0, true},
      {"run value cut short", bytes({0x04, 0x01}), 9, 0, true},
      {"bit-packed run cut short keeps what is there", bytes({0x03, 0xff}), 1, 8, false},
      {"bit-packed run without bytes", bytes({0x05}), 1, 0, false},
  };
  for (const Case& c : cases) {
    RleDecoder d(c.in, c.width);
    uint32_t v[64];
    EXPECT_EQ(d.next(v, 64), c.want) << c.what;
    EXPECT_EQ(d.error() != nullptr, c.failed) << c.what;
  }
}

TEST(DeltaBinaryPacked, DecodesTheFormatDocumentsExamples) {
  struct Case {
    std::string in;
    std::vector<int64_t> want;
  };
  // In the second stream 0x0e is the first value 7 and 0x03 the minimum delta -2. The deltas less
  // that minimum are 0, 0, 0, 3, 3, 3, 3, which pack at two bits into 0xc0 0x3f.
  const Case cases[] = {
      // 1..5: every delta is the minimum, so no miniblock needs a bit.
      {bytes({0x80, 0x01, 0x04, 0x05, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00}), {1, 2, 3, 4, 5}},
      // 7,5,3,1,2,3,4,5: minimum delta -2, the rest in two bits.
      {bytes({0x80, 0x01, 0x04, 0x08, 0x0e, 0x03, 0x02, 0x00, 0x00, 0x00, 0xc0, 0x3f, 0, 0, 0, 0, 0, 0}),
       {7, 5, 3, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> out;
    size_t used = 0;
    ASSERT_EQ(decodeDeltaBinaryPacked(c.in, false, 100, out, &used).text(), "");
    EXPECT_EQ(out, c.want);
    // The padding of the last miniblock counts as used: all 8 of its bytes, though 7 deltas fill
    // only 14 bits.
    EXPECT_EQ(used, c.in.size());
  }
}

TEST(DeltaBinaryPacked, WrapsAt32BitsAndRefusesBadHeaders) {
  // From INT32_MAX to INT32_MIN is a step of +1 modulo 2^32 but nearly -2^32 in 64 bits. The
  // result must be the same 32-bit value.
  std::vector<int64_t> values = {INT32_MAX, INT32_MIN, INT32_MAX, 0, -1};
  for (int i = 0; i < 400; ++i) values.push_back(i % 3 == 0 ? INT32_MIN : i * 1000003 % 65537);
  std::vector<int64_t> out;
  size_t used = 0;
  const std::string enc = testing::deltaBinaryPacked(values);
  ASSERT_EQ(decodeDeltaBinaryPacked(enc, true, values.size(), out, &used).text(), "");
  EXPECT_EQ(out, values);
  EXPECT_EQ(used, enc.size());

  struct Case {
    const char* what;
    std::string in;
  };
  // Each input breaks one rule: a block of 64, 128 values in 8 miniblocks, a count of 1000 against
  // a limit of 100, a width of 65, a miniblock of 32 bytes with two present, and a header that
  // ends after two of its four numbers.
  const Case bad[] = {
      {"block size not a multiple of 128", bytes({0x40, 0x01, 0x01, 0x00})},
      {"miniblocks of fewer than 32 values", bytes({0x80, 0x01, 0x08, 0x01, 0x00})},
      {"more values than the page holds", bytes({0x80, 0x01, 0x04, 0xe8, 0x07, 0x00})},
      {"bit width over 64", bytes({0x80, 0x01, 0x04, 0x02, 0x00, 0x00, 0x41, 0, 0, 0})},
      {"miniblock cut short", bytes({0x80, 0x01, 0x04, 0x02, 0x00, 0x00, 0x08, 0, 0, 0, 1, 2})},
      {"header cut short", bytes({0x80, 0x01, 0x04})},
  };
  for (const Case& c : bad) {
    std::vector<int64_t> v;
    Error e = decodeDeltaBinaryPacked(c.in, false, 100, v, &used);
    EXPECT_TRUE(e.is(kMalformed)) << c.what << ": " << e.text();
  }
}

// Passes the error out through err and returns the values even on failure, so a test can look at
// either.
Values decode(Encoding enc, PhysicalType t, int32_t width, std::string_view data, size_t n, Error* err,
              int64_t budget = 1 << 20) {
  Values v;
  v.reset(t, width);
  *err = decodeValues(enc, data, n, budget, v);
  return v;
}

TEST(DecodeValues, ByteStreamSplitOfEveryFixedWidth) {
  using testing::plain;
  struct Case {
    PhysicalType type;
    int32_t width;
    std::string values;
  };
  const Case cases[] = {
      {PhysicalType::Int32, 4, plain<int32_t>({1, -1, INT32_MAX, INT32_MIN})},
      {PhysicalType::Int64, 8, plain<int64_t>({1, -1, INT64_MAX, INT64_MIN})},
      {PhysicalType::Float, 4, plain<float>({1.5f, -0.0f, 3e38f})},
      {PhysicalType::Double, 8, plain<double>({1.5, -0.0, 1e308})},
      {PhysicalType::FixedLenByteArray, 3, "abcdefghi"},
  };
  for (const Case& c : cases) {
    Error err;
    const size_t n = c.values.size() / c.width;
    Values v = decode(Encoding::ByteStreamSplit, c.type, c.width, testing::byteStreamSplit(c.values, c.width), n, &err);
    EXPECT_EQ(err.text(), "");
    // Compared as bytes, so the sign of -0.0 has to survive too.
    EXPECT_EQ(v.fixed, c.values) << physicalTypeName(c.type);
    // n still counts the full input, so losing one byte leaves too few: 15 / 4 is 3, not 4.
    decode(Encoding::ByteStreamSplit, c.type, c.width, c.values.substr(1), n, &err);
    EXPECT_TRUE(err.is(kMalformed)) << physicalTypeName(c.type);
  }
}

TEST(DecodeValues, PlainBooleansAndRleBooleans) {
  Error err;
  // Nine booleans need two bytes, and the ninth is the lowest bit of the second.
  Values v = decode(Encoding::Plain, PhysicalType::Boolean, 0, bytes({0b10110001, 0b1}), 9, &err);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(v.bools, (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 0, 1, 1}));
  v = decode(Encoding::Rle, PhysicalType::Boolean, 0, testing::hybrid({1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, true),
             13, &err);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(v.bools, (std::vector<uint8_t>{1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(DecodeValues, DamagedOrOverlargeValuesFail) {
  using testing::plain;
  struct Case {
    const char* what;
    Encoding enc;
    PhysicalType type;
    std::string data;
    size_t n;
    std::string_view kind;
  };
  // A long first value, then a million values each repeating all of it.
  std::vector<int64_t> prefixes(1000000, 1000);
  prefixes[0] = 0;
  std::vector<std::string> suffixes(1000000);
  suffixes[0] = std::string(1000, 'x');
  // The views of a million values fit the 64 MiB budget, so it is the running total of about 10^9
  // joined bytes that has to stop this input.
  const std::string prefix_bomb = testing::deltaBinaryPacked(prefixes) + testing::deltaLengthByteArray(suffixes);
  // The unsupported cases have empty data on purpose: the type check must answer before any
  // decoder finds the data too short. The last header really does declare 10^9 values, matching n,
  // so only the budget can refuse it.
  const Case cases[] = {
      {"PLAIN int64 cut short", Encoding::Plain, PhysicalType::Int64, plain<int64_t>({1, 2}).substr(0, 12), 2,
       kMalformed},
      {"PLAIN byte array length past the end", Encoding::Plain, PhysicalType::ByteArray, bytes({9, 0, 0, 0, 'a'}), 1,
       kMalformed},
      {"PLAIN byte arrays fewer than declared", Encoding::Plain, PhysicalType::ByteArray,
       testing::plainBytes({"a", "b"}), 3, kMalformed},
      {"DELTA_LENGTH_BYTE_ARRAY lengths past the data", Encoding::DeltaLengthByteArray, PhysicalType::ByteArray,
       testing::deltaBinaryPacked({5, 5}) + "abcdefg", 2, kMalformed},
      {"DELTA_BYTE_ARRAY prefix longer than the value before", Encoding::DeltaByteArray, PhysicalType::ByteArray,
       testing::deltaBinaryPacked({0, 3}) + testing::deltaLengthByteArray({"ab", "c"}), 2, kMalformed},
      {"DELTA_BYTE_ARRAY repeating a gigabyte", Encoding::DeltaByteArray, PhysicalType::ByteArray, prefix_bomb, 1000000,
       kTooLarge},
      {"RLE booleans fewer than declared", Encoding::Rle, PhysicalType::Boolean, testing::hybrid({1, 0}, 1, true), 20,
       kMalformed},
      {"DELTA_BINARY_PACKED for doubles", Encoding::DeltaBinaryPacked, PhysicalType::Double, "", 1, kUnsupported},
      {"RLE for int32", Encoding::Rle, PhysicalType::Int32, "", 1, kUnsupported},
      {"a billion int64 values in a small budget", Encoding::DeltaBinaryPacked, PhysicalType::Int64,
       bytes({0x80, 0x01, 0x04, 0x80, 0x94, 0xeb, 0xdc, 0x03, 0x00}), 1000000000, kTooLarge},
  };
  for (const Case& c : cases) {
    Error err;
    // Byte arrays and booleans get 4 here as well, which has no effect because their decoding does
    // not read the width.
    const int32_t width = c.type == PhysicalType::Int64 || c.type == PhysicalType::Double ? 8 : 4;
    decode(c.enc, c.type, width, c.data, c.n, &err, 64 << 20);
    EXPECT_TRUE(err.is(c.kind)) << c.what << ": " << err.text();
  }
}

}  // namespace
}  // namespace lib::parquet
