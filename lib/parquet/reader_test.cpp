/*
 * Builds small Parquet files in memory with FileBuilder, damages or bends many of them in one
 * chosen place, and checks what Reader makes of them. Good files are compared cell by cell as
 * text, bad ones by error kind and usually by exact message. Most tests pass the finished bytes to
 * Reader::open through memorySource and then call readRowGroup, with readCells and readError
 * wrapping that path for the two outcomes. Refusals are kept in tables whose entries hold a
 * function that makes the file, so a new case is one more row. The last tests cover projection
 * through BatchReader, cancellation and opening paths on disk.
 */
#include "lib/parquet/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/arrow/test_util.h"
#include "lib/fs/fs.h"
#include "lib/parquet/errors.h"
#include "lib/parquet/test_util.h"
#include "tests/support/node.h"

namespace lib::parquet {
namespace {

namespace arrow = lib::arrow;
using testing::Chunk;
using testing::FileBuilder;
using testing::plain;

// Encodes definition levels one bit wide, which suits a flat optional column: 1 marks a value, 0 a
// null. The result starts with a four-byte length, so the six levels of validFile take 6 bytes,
// and with four INT64 values (32 bytes) they make the 38-byte page body that several expected
// messages quote.
std::string levels(const std::vector<uint32_t>& l) { return testing::hybrid(l, 1, true); }

// n: INT64, rows 10, null, 30, 40, null, 60.
FileBuilder validFile() {
  // The edited cases below start from this file, and its levels and values are repeated there as
  // good_levels and good_values. A change here also changes the row counts and the column name in
  // their expected messages.
  FileBuilder f;
  f.column("n", PhysicalType::Int64);
  // A null takes a level but no value, so the page declares 6 values while only four numbers are
  // stored. The reader has to put 10, 30, 40 and 60 back in rows 0, 2, 3 and 5.
  f.rowGroup(
      6, {{testing::dataPage(6, Encoding::Plain, levels({1, 0, 1, 1, 0, 1}) + plain<int64_t>({10, 30, 40, 60})), 6}});
  return f;
}

// The first error opening the file and reading every row group, or none.
Error readError(const std::string& bytes, ReadLimits limits = {}) {
  // Errors from open come back before a row group is touched, and reading stops at the first group
  // that fails. Thus a case sees one error even if its file is wrong in several places. With no
  // column list given, readRowGroup reads all columns.
  auto r = Reader::open(memorySource(std::make_shared<const std::string>(bytes)), limits);
  if (!r) return r.error();
  for (int g = 0; g < (*r)->numRowGroups(); ++g) {
    auto b = (*r)->readRowGroup(g);
    if (!b) return b.error();
  }
  // A default Error counts as no error, so a bad file that reads without complaint shows up as "no
  // error" in the table test's failure message.
  return {};
}

// Gives the cells of all row groups as text, in file order, with nulls as "(null)". It uses EXPECT
// and explicit returns because gtest's ASSERT macros return void and cannot be used in a function
// that returns a value. After a failure the caller gets only the rows read so far, and its own
// comparison then fails too.
std::vector<std::vector<std::string>> readCells(const std::string& bytes) {
  auto r = Reader::open(memorySource(std::make_shared<const std::string>(bytes)));
  EXPECT_TRUE(r.has_value()) << r.error().text();
  std::vector<std::vector<std::string>> out;
  if (!r) return out;
  for (int g = 0; g < (*r)->numRowGroups(); ++g) {
    auto b = (*r)->readRowGroup(g);
    EXPECT_TRUE(b.has_value()) << b.error().text();
    if (!b) return out;
    for (auto& row : arrow::testing::cellsOf(**b)) out.push_back(row);
  }
  return out;
}

// This is the baseline for the tests that edit or truncate the same file: unless it reads
// correctly, an error from a changed copy would prove nothing about the change.
TEST(ParquetReader, ValidFileReads) {
  EXPECT_EQ(readCells(validFile().finish()),
            (std::vector<std::vector<std::string>>{{"10"}, {"(null)"}, {"30"}, {"40"}, {"(null)"}, {"60"}}));
}

// One bad file and the error it must give. An empty text means only the kind is compared, which
// suits garbage input whose exact wording depends on where decoding happens to stop.
struct Hostile {
  const char* what;
  // Called only when the loop reaches the case, so whatever it captures by reference must still be
  // alive then.
  std::function<std::string()> make;
  std::string_view kind;
  std::string text;  // the exact error, when it is one a user will meet
  ReadLimits limits = {};
};

// A valid file whose metadata `edit` changes before it is written.
std::function<std::string()> edited(std::function<void(FileMetaData&)> edit) {
  // The edit is copied into the returned function, which outlives this call, and a fresh file is
  // built on each call so cases cannot affect one another. The edit must run before finish(),
  // which writes the metadata out; the pages are already built and stay correct, leaving the
  // metadata as the only thing wrong.
  return [edit] {
    FileBuilder f = validFile();
    edit(f.meta);
    return f.finish();
  };
}

// One column n (INT64, OPTIONAL) holding `chunk`, claiming `rows` rows.
std::function<std::string()> chunkOf(std::function<std::string()> pages, int64_t rows = 6,
                                     Codec codec = Codec::Uncompressed) {
  // Captures by copy because the function runs after chunkOf has returned. `rows` is given both to
  // the row group and to its chunk, so the two counts agree and a mismatch can only come from the
  // pages. `codec` is just declared for the chunk: `pages` must already return bytes compressed to
  // match, or deliberately not.
  return [=] {
    FileBuilder f;
    f.column("n", PhysicalType::Int64);
    f.rowGroup(rows, {{pages(), rows, codec}});
    return f.finish();
  };
}

// Overwrites the end without changing the file's size. A Parquet file ends with a four-byte footer
// length and a four-byte mark, so a 4-byte tail replaces the mark alone and an 8-byte tail
// replaces the length as well: ff ff ff 7f, little-endian, becomes 2147483647. `bytes` must be at
// least as long as `tail`, or the subtraction wraps and replace throws.
std::string withTail(std::string bytes, std::string_view tail) {
  bytes.replace(bytes.size() - tail.size(), tail.size(), tail);
  return bytes;
}

TEST(ParquetReader, HostileFilesEndWithAClearError) {
  // These locals are captured by reference in the table below, so they must be declared before it
  // and outlive the loop that runs the cases.
  const std::string good = validFile().finish();
  const std::string good_levels = levels({1, 0, 1, 1, 0, 1});
  const std::string good_values = plain<int64_t>({10, 30, 40, 60});
  // A page header whose sizes lie about `body`.
  auto lying = [](int32_t uncompressed, std::string body, int32_t compressed = -1) {
    // Nothing is compressed or checked here: the caller passes the body as it should be stored and
    // chooses the sizes to declare. The header always declares 6 values, matching chunkOf's
    // default row count, so the size is reached as the only fault.
    PageHeader h;
    h.type = PageType::DataPage;
    h.data_page_header = DataPageHeader{6, Encoding::Plain, Encoding::Rle, Encoding::Rle};
    h.uncompressed_page_size = uncompressed;
    // -1 stands for the body's true size, so a negative compressed size cannot be asked for this
    // way. The negative-size case therefore puts its -5 in the uncompressed size.
    h.compressed_page_size = compressed >= 0 ? compressed : static_cast<int32_t>(body.size());
    std::string out;
    encodePageHeader(h, out);
    return out + body;
  };
  ReadLimits small_footer;
  small_footer.max_footer_bytes = 16;
  ReadLimits small_page;
  small_page.max_page_bytes = 16;
  // The row limit is raised to 4294967296 so that a claim of 1000000000 rows passes it and the
  // byte limit has to catch the file. That many INT64 values need 8 GB against the 16 MiB allowed
  // here, while the page itself is only a few bytes long.
  ReadLimits huge_rows;
  huge_rows.max_row_group_rows = int64_t{4} << 30;
  huge_rows.max_row_group_bytes = 16 << 20;

  const Hostile cases[] = {
      {"too short", [] { return std::string("PAR1PAR1"); }, kMalformed, "a file of 8 bytes is too short to be Parquet"},
      {"no mark at the end", [&] { return withTail(good, "PAR2"); }, kMalformed,
       "not a Parquet file (it lacks the PAR1 marks at its start and end)"},
      {"no mark at the start", [&] { return "XAR1" + good.substr(4); }, kMalformed,
       "not a Parquet file (it lacks the PAR1 marks at its start and end)"},
      {"an encrypted footer", [&] { return withTail(good, "PARE"); }, kUnsupported,
       "encrypted Parquet files are not supported"},
      {"a footer longer than the file", [&] { return withTail(good, std::string("\xff\xff\xff\x7f", 4) + "PAR1"); },
       kMalformed, "the footer's length 2147483647 runs past the start of the file"},
      {"a footer over the limit", [&] { return good; }, kTooLarge, "", small_footer},
      {"a footer of garbage",
       [] {
         // The marks and the length of 64 are correct, so the error has to come from decoding the
         // footer and not from the checks around it.
         std::string out = "PAR1" + std::string(64, '\xff');
         testing::putU32(out, 64);
         return out + "PAR1";
       },
       kMalformed, ""},
      {"an endlessly nested footer",
       [] {
         // In Thrift's compact encoding, which Parquet uses for its footer, byte 1c opens a struct
         // field one id after the last. Repeated, it nests 200000 structs inside each other. A
         // decoder that recursed without a depth limit could exhaust the stack here instead of
         // returning an error.
         std::string footer(200000, '\x1c');
         std::string out = "PAR1" + footer;
         testing::putU32(out, static_cast<uint32_t>(footer.size()));
         return out + "PAR1";
       },
       kMalformed, ""},
      {"more rows claimed than the row groups hold", edited([](FileMetaData& m) { m.num_rows = 99; }), kMalformed,
       "the file claims 99 rows, its row groups hold 6"},
      {"a row group without its column chunk", edited([](FileMetaData& m) { m.row_groups[0].columns.clear(); }),
       kMalformed, "row group 0 has 0 column chunks for 1 columns"},
      {"a chunk outside the file",
       edited([](FileMetaData& m) { m.row_groups[0].columns[0].meta_data->data_page_offset = 1LL << 40; }), kMalformed,
       "row group 0: column \"n\" lies outside the file's data"},
      {"a chunk running into the footer",
       edited([](FileMetaData& m) { m.row_groups[0].columns[0].meta_data->total_compressed_size += 10; }), kMalformed,
       "row group 0: column \"n\" lies outside the file's data"},
      {"a chunk of another type",
       edited([](FileMetaData& m) { m.row_groups[0].columns[0].meta_data->type = PhysicalType::Double; }), kMalformed,
       "row group 0: column \"n\" holds DOUBLE, its schema says INT64"},
      {"column data in another file", edited([](FileMetaData& m) { m.row_groups[0].columns[0].file_path = "x"; }),
       kUnsupported, "column \"n\" keeps its data in another file, which is not supported"},
      {"a billion-row claim", edited([](FileMetaData& m) { m.num_rows = m.row_groups[0].num_rows = 1000000000; }),
       kTooLarge, "row group 0 claims 1000000000 rows, more than the limit of 268435456"},
      {"a billion values of a few bytes",
       chunkOf([] { return testing::dataPage(1000000000, Encoding::Plain, testing::hybrid({0}, 1, true)); },
               1000000000),
       kTooLarge, "", huge_rows},
      {"a page past its chunk", chunkOf([&] {
         // The uncompressed size is the true 38 bytes and only the compressed size of 1000 is
         // false, so the page's end falls outside the chunk.
         return lying(static_cast<int32_t>(good_levels.size() + good_values.size()), good_levels + good_values, 1000);
       }),
       kMalformed, "column \"n\": a page of 1000 bytes runs past the end of its column chunk"},
      {"a page over the size limit",
       chunkOf([&] { return testing::dataPage(6, Encoding::Plain, good_levels + good_values); }), kTooLarge,
       "column \"n\": a page of 38 bytes exceeds the limit of 16", small_page},
      {"a page declaring a negative size", chunkOf([&] { return lying(-5, good_levels + good_values); }), kMalformed,
       "column \"n\": a page declares a negative size"},
      {"a stored page larger than declared", chunkOf([&] { return lying(10, good_levels + good_values); }), kMalformed,
       "column \"n\": a page holds 38 bytes, its header declares 10"},
      {"a snappy page that inflates past its size",
       chunkOf([&] { return lying(10, testing::compressed(Codec::Snappy, good_levels + good_values)); }, 6,
               Codec::Snappy),
       kMalformed, "column \"n\": page decompresses to 38 bytes, its header declares 10"},
      {"a zstd page that inflates past its size",
       chunkOf([&] { return lying(10, testing::compressed(Codec::Zstd, good_levels + good_values)); }, 6, Codec::Zstd),
       kMalformed, "column \"n\": ZSTD page decompresses to more than the 10 bytes its header declares"},
      {"a gzip page that inflates past its size",
       chunkOf([&] { return lying(10, testing::compressed(Codec::Gzip, good_levels + good_values)); }, 6, Codec::Gzip),
       kMalformed, "column \"n\": GZIP page decompresses to more than the 10 bytes its header declares"},
      {"an LZ4 page that inflates past its size",
       chunkOf([&] { return lying(10, testing::compressed(Codec::Lz4Raw, good_levels + good_values)); }, 6,
               Codec::Lz4Raw),
       kMalformed, "column \"n\": LZ4_RAW page is corrupt or decompresses to more than 10 bytes"},
      {"a zstd page that inflates short of its size",
       chunkOf([&] { return lying(99, testing::compressed(Codec::Zstd, good_levels + good_values)); }, 6, Codec::Zstd),
       kMalformed, "column \"n\": page decompresses to 38 bytes, its header declares 99"},
      {"a corrupt snappy page", chunkOf([&] { return lying(45, std::string(20, '\xee')); }, 6, Codec::Snappy),
       kMalformed, ""},
      {"a codec this reader lacks",
       chunkOf([&] { return testing::dataPage(6, Encoding::Plain, good_levels); }, 6, Codec::Brotli), kUnsupported,
       "column \"n\": compression BROTLI is not supported"},
      {"an unknown encoding", chunkOf([&] { return testing::dataPage(6, static_cast<Encoding>(42), good_levels); }),
       kUnsupported, "column \"n\": encoding encoding 42 is not supported for INT64 values"},
      {"a definition level of 2", chunkOf([&] {
         // One RLE run of six 2s, in a stream one bit wide.
         return testing::dataPage(6, Encoding::Plain, std::string("\x02\x00\x00\x00\x0c\x02", 6) + good_values);
       }),
       kMalformed, "column \"n\": definition levels: run value wider than its bit width"},
      {"fewer values than the levels promise", chunkOf([&] {
         // The levels announce four values, or 32 bytes, but only two (16 bytes) follow. Reading
         // on would run past the end of the page.
         return testing::dataPage(6, Encoding::Plain, good_levels + plain<int64_t>({1, 2}));
       }),
       kMalformed, "column \"n\": PLAIN page values are truncated"},
      {"a chunk short of its row group",
       chunkOf([&] { return testing::dataPage(6, Encoding::Plain, good_levels + good_values); }, 10), kMalformed,
       "column \"n\" ends 4 values short of its row group"},
      {"a page of more values than rows",
       chunkOf([&] { return testing::dataPage(7, Encoding::Plain, good_levels + good_values); }), kMalformed,
       "column \"n\": a page of 7 values overruns its row group's 6 remaining rows"},
      {"a dictionary index out of range", chunkOf([&] {
         // The byte 03 before the indices is their bit width. Three bits are needed to write the
         // index 5 (binary 101), while the dictionary's two entries allow only 0 and 1. The four
         // indices match the four non-null levels, so the range is all that is wrong.
         return testing::dictionaryPage(2, plain<int64_t>({1, 2})) +
                testing::dataPage(6, Encoding::RleDictionary,
                                  good_levels + '\x03' + testing::hybrid({0, 1, 5, 1}, 3, false));
       }),
       kMalformed, "column \"n\": dictionary index 5 is out of range (the dictionary holds 2 values)"},
      {"dictionary indices without a dictionary", chunkOf([&] {
         // The width of 1 and the indices 0 and 1 are well formed, which leaves the absent
         // dictionary as the reason to refuse the page.
         return testing::dataPage(6, Encoding::RleDictionary,
                                  good_levels + '\x01' + testing::hybrid({0, 1, 0, 1}, 1, false));
       }),
       kMalformed, "column \"n\": a dictionary-encoded page has no dictionary"},
      {"a dictionary after the data", chunkOf([&] {
         // The data page covers only 3 of the 6 rows, so the reader still needs values and goes on
         // to the page after it, where it meets the dictionary.
         return testing::dataPage(3, Encoding::Plain, levels({1, 0, 1}) + plain<int64_t>({1, 2})) +
                testing::dictionaryPage(2, plain<int64_t>({1, 2}));
       }),
       kMalformed, "column \"n\": a dictionary page follows other pages"},
      {"a dictionary index wider than 32 bits", chunkOf([&] {
         // Hex 40 declares a width of 64 bits. No indices follow, because the width has to be
         // refused before any are read.
         return testing::dictionaryPage(2, plain<int64_t>({1, 2})) +
                testing::dataPage(6, Encoding::RleDictionary, good_levels + '\x40');
       }),
       kMalformed, "column \"n\": dictionary index bit width 64 is invalid"},
  };
  for (const Hostile& c : cases) {
    // The file is made and read here, under the case's own limits; cases that name none get the
    // ReadLimits defaults, such as the 268435456 rows quoted by the billion-row case.
    Error e = readError(c.make(), c.limits);
    EXPECT_TRUE(e.is(c.kind)) << c.what << ": " << (e ? e.text() + " (" + e.kind() + ")" : "no error");
    if (!c.text.empty()) {
      EXPECT_EQ(e.text(), c.text) << c.what;
    }
  }
}

// A file built by `build` that must fail to read with `kind` and `text`.
struct Refused {
  const char* what;
  // Receives an empty builder and adds the columns and, where the values matter, a row group. It
  // must not call finish(), which expectRefused does afterwards.
  std::function<void(FileBuilder&)> build;
  std::string_view kind;
  std::string text;
};

// Unlike the table of hostile files, this compares the text in all cases, so an entry with an
// empty text would fail, and it reads with default limits.
void expectRefused(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    FileBuilder f;
    c.build(f);
    Error e = readError(f.finish());
    EXPECT_TRUE(e.is(c.kind)) << c.what << ": " << e.text();
    EXPECT_EQ(e.text(), c.text) << c.what;
  }
}

TEST(ParquetReader, SchemasItCannotReadFaithfullyAreRefused) {
  // Adds a group with one child directly to the schema, for shapes that a plain column cannot
  // express.
  auto group = [](FileBuilder& f, const char* name, std::optional<ConvertedType> ct, Repetition rep) {
    SchemaElement g;
    g.name = name;
    g.repetition = rep;
    g.num_children = 1;
    g.converted_type = ct;
    // The schema is a flat list in which a parent comes before its children, so the group must be
    // pushed before its leaf. The root's child count then goes up by one, for the group alone; the
    // leaf is counted in the group's own num_children. With wrong counts the case would fail as a
    // malformed schema, not as a nested column.
    f.meta.schema.push_back(g);
    *f.meta.schema[0].num_children += 1;
    SchemaElement leaf;
    leaf.name = "element";
    leaf.type = PhysicalType::Int32;
    leaf.repetition = Repetition::Repeated;
    f.meta.schema.push_back(leaf);
  };
  // No entry writes a row group, so readError's loop has nothing to read and the error has to come
  // from Reader::open. Files that contradict themselves give kMalformed; valid Parquet that this
  // reader cannot represent gives kUnsupported.
  expectRefused({
      {"a list", [&](FileBuilder& f) { group(f, "tags", ConvertedType::List, Repetition::Optional); }, kUnsupported,
       "nested column \"tags\" is not supported"},
      {"a struct", [&](FileBuilder& f) { group(f, "point", std::nullopt, Repetition::Required); }, kUnsupported,
       "nested column \"point\" is not supported"},
      {"a repeated field", [](FileBuilder& f) { f.column("many", PhysicalType::Int32, Repetition::Repeated); },
       kUnsupported, "nested column \"many\" is not supported"},
      {"a MAP annotation",
       [](FileBuilder& f) { f.column("m", PhysicalType::ByteArray).logical.kind = LogicalType::Kind::Map; },
       kUnsupported, "nested column \"m\" is not supported"},
      {"an interval",
       [](FileBuilder& f) {
         // Parquet requires a fixed length of 12 for INTERVAL, so the column is well formed and is
         // refused only as unsupported.
         SchemaElement& e = f.column("iv", PhysicalType::FixedLenByteArray);
         e.type_length = 12;
         e.converted_type = ConvertedType::Interval;
       },
       kUnsupported, "column \"iv\": INTERVAL is not supported"},
      {"an annotation its type cannot take",
       [](FileBuilder& f) {
         // Parquet stores 8-bit integers as INT32, so this annotation on INT64 is a contradiction
         // in the file and not a missing feature, hence kMalformed.
         SchemaElement& e = f.column("x", PhysicalType::Int64);
         e.logical.kind = LogicalType::Kind::Integer;
         e.logical.bit_width = 8;
       },
       kMalformed, "column \"x\": INT(8, true) cannot annotate INT64"},
      {"STRING on a number",
       [](FileBuilder& f) { f.column("s", PhysicalType::Int32).converted_type = ConvertedType::Utf8; }, kMalformed,
       "column \"s\": STRING cannot annotate INT32"},
      {"a decimal of 100 digits",
       [](FileBuilder& f) {
         SchemaElement& e = f.column("d", PhysicalType::ByteArray);
         e.logical.kind = LogicalType::Kind::Decimal;
         e.logical.precision = 100;
       },
       kUnsupported, "column \"d\": DECIMAL(100, 0) is not supported"},
      {"a column without repetition", [](FileBuilder& f) { f.column("r", PhysicalType::Int32).repetition.reset(); },
       kMalformed, "column \"r\" has no repetition"},
      {"a fixed length of zero", [](FileBuilder& f) { f.column("z", PhysicalType::FixedLenByteArray); }, kMalformed,
       "column \"z\" has an invalid fixed length 0"},
      {"an unknown physical type", [](FileBuilder& f) { f.column("u", static_cast<PhysicalType>(9)); }, kMalformed,
       "column \"u\" has an unknown physical type 9"},
      {"a schema ending early", [](FileBuilder& f) { *f.meta.schema[0].num_children = 3; }, kMalformed,
       "the schema ends before its last column"},
      {"elements past the columns",
       [](FileBuilder& f) {
         // The column is added first and the root's child count then set to 0, which leaves one
         // schema element that no parent accounts for.
         f.column("a", PhysicalType::Int32);
         *f.meta.schema[0].num_children = 0;
       },
       kMalformed, "the schema has 1 elements past its columns"},
  });
}

TEST(ParquetReader, AnnotationsAndLevelsDuckDBDoesNotWrite) {
  // Logical types without converted types, variable-length decimals, FLOAT16,
  // an always-null column and the deprecated BIT_PACKED levels.
  FileBuilder f;
  f.column("s", PhysicalType::ByteArray).logical.kind = LogicalType::Kind::String;
  SchemaElement& d = f.column("d", PhysicalType::ByteArray);
  d.logical.kind = LogicalType::Kind::Decimal;
  d.logical.precision = 20;
  d.logical.scale = 2;
  SchemaElement& h = f.column("h", PhysicalType::FixedLenByteArray);
  h.logical.kind = LogicalType::Kind::Float16;
  h.type_length = 2;
  f.column("u", PhysicalType::Int32).logical.kind = LogicalType::Kind::Unknown;
  f.column("b", PhysicalType::Int32);
  // Shared by the first three columns: rows 0 and 1 have values and row 2 is null. The empty
  // string in row 1 must stay distinct from that null.
  const std::string lv = levels({1, 1, 0});
  // Unlike the output of levels(), BIT_PACKED levels carry no length in front. Their size follows
  // from the count: three levels of one bit fill one byte, whose five low bits are padding.
  std::string bitpacked_levels(1, static_cast<char>(0b10100000));  // 1, 0, 1 most significant bit first
  // Decimals are big-endian two's complement of varying length: the single byte ff is -1 and must
  // be sign-extended, giving -0.01 at scale 2, and 00 00 30 39 is 12345, giving 123.45. FLOAT16 is
  // little-endian, so 00 3e is hex 3e00, or 1.5, and 00 c0 is -2. Strings with zero bytes are
  // built with an explicit length, since a plain literal would end at the first zero.
  f.rowGroup(
      3, {{testing::dataPage(3, Encoding::Plain, lv + testing::plainBytes({"ü", ""})), 3},
          {testing::dataPage(3, Encoding::Plain,
                             lv + testing::plainBytes({std::string("\xff", 1), std::string("\x00\x00\x30\x39", 4)})),
           3},
          {testing::dataPage(3, Encoding::Plain, lv + std::string("\x00\x3e\x00\xc0", 4)), 3},
          {testing::dataPage(3, Encoding::Plain, levels({0, 0, 0})), 3},
          {testing::dataPage(3, Encoding::Plain, bitpacked_levels + plain<int32_t>({7, 9}), Codec::Uncompressed,
                             Encoding::BitPacked),
           3}});
  const std::string bytes = f.finish();
  auto r = Reader::open(memorySource(std::make_shared<const std::string>(bytes)));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The Arrow types are checked apart from the cells, because a wrong type could still print the
  // same text. The all-null INT32 column, for instance, must come out as null and not as int32.
  std::vector<std::string> types;
  for (const auto& field : (*r)->schema()->fields) types.push_back(field.type->to_string());
  EXPECT_EQ(types, (std::vector<std::string>{"utf8", "decimal(20, 2)", "float16", "null", "int32"}));
  EXPECT_EQ(readCells(bytes), (std::vector<std::vector<std::string>>{{"ü", "-0.01", "1.5", "(null)", "7"},
                                                                     {"", "123.45", "-2", "(null)", "(null)"},
                                                                     {"(null)", "(null)", "(null)", "(null)", "9"}}));
}

TEST(ParquetReader, ValuesOutsideTheirArrowTypeAreErrors) {
  // One level saying "present", so each page below holds a single row with the value under test.
  const std::string one = levels({1});
  expectRefused({
      {"300 in an INT(8) column",
       [&](FileBuilder& f) {
         // INT32 storage can hold 300 but int8 ends at 127, so the value must be refused and not
         // cut down to its low byte, which would read as 44.
         f.column("i", PhysicalType::Int32).converted_type = ConvertedType::Int8;
         f.rowGroup(1, {{testing::dataPage(1, Encoding::Plain, one + plain<int32_t>({300})), 1}});
       },
       kMalformed, "column \"i\": value 300 is out of range for int8"},
      {"-1 in a UINT_16 column",
       [&](FileBuilder& f) {
         // Dropping the upper bits would turn -1 into 65535, a valid uint16, so the check has to
         // be made on the stored 32-bit value.
         f.column("i", PhysicalType::Int32).converted_type = ConvertedType::Uint16;
         f.rowGroup(1, {{testing::dataPage(1, Encoding::Plain, one + plain<int32_t>({-1})), 1}});
       },
       kMalformed, "column \"i\": value -1 is out of range for uint16"},
      {"a decimal wider than 128 bits",
       [&](FileBuilder& f) {
         // A precision of 38 is acceptable, so the schema passes and the value must fail. Its 20
         // big-endian bytes are 01 followed by 19 zeros, which is 2 to the power 152; keeping only
         // the low 16 bytes would silently read as 0.
         SchemaElement& e = f.column("d", PhysicalType::FixedLenByteArray);
         e.type_length = 20;
         e.converted_type = ConvertedType::Decimal;
         e.precision = 38;
         f.rowGroup(1, {{testing::dataPage(1, Encoding::Plain, one + "\x01" + std::string(19, '\0')), 1}});
       },
       kMalformed, "column \"d\": decimal value does not fit its precision"},
      {"an INT96 past the year 2262",
       [&](FileBuilder& f) {
         // INT96 holds eight bytes of nanoseconds within the day, then a four-byte Julian day. Day
         // 3000000 lies 559412 days after 1970-01-01 (Julian day 2440588), while 64-bit
         // nanoseconds reach only about 106751 days.
         f.column("t", PhysicalType::Int96);
         f.rowGroup(
             1, {{testing::dataPage(1, Encoding::Plain, one + std::string(8, '\0') + plain<int32_t>({3000000})), 1}});
       },
       kUnsupported, "column \"t\": INT96 timestamp is outside the range of timestamp[ns]"},
  });
}

TEST(ParquetReader, ProjectionPicksColumnsInTheOrderAsked) {
  // Columns a and c are REQUIRED, so their pages carry no levels and start directly with values;
  // only b has them.
  FileBuilder f;
  f.column("a", PhysicalType::Int32, Repetition::Required);
  f.column("b", PhysicalType::ByteArray).converted_type = ConvertedType::Utf8;
  f.column("c", PhysicalType::Double, Repetition::Required);
  // Column a holds 0, 1 in the first group and 1, 2 in the second, so the expected rows also show
  // that the groups arrive in order.
  for (int g = 0; g < 2; ++g)
    f.rowGroup(2, {{testing::dataPage(2, Encoding::Plain, plain<int32_t>({g, g + 1})), 2},
                   {testing::dataPage(2, Encoding::Plain, levels({1, 1}) + testing::plainBytes({"x", "y"})), 2},
                   {testing::dataPage(2, Encoding::Plain, plain<double>({0.5, 1.5})), 2}});
  const std::string bytes = f.finish();
  auto r = Reader::open(memorySource(std::make_shared<const std::string>(bytes)));
  ASSERT_TRUE(r.has_value());
  auto idx = (*r)->columnIndices({"c", "a"});
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(*idx, (std::vector<int>{2, 0}));
  EXPECT_EQ((*r)->columnIndices({"a", "nope"}).error().text(), "no column \"nope\" in the file");
  // The Reader moves into the BatchReader, leaving *r null. The name lookups therefore come first,
  // and later calls go through batches.reader().
  BatchReader batches(std::move(*r), *idx);
  std::vector<std::vector<std::string>> rows;
  while (true) {
    auto b = batches.next();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    // The end is a successful result holding a null batch, so the error check must come before
    // this one and this one before the batch is used.
    if (!*b) break;
    EXPECT_EQ((*b)->schema->fields.size(), 2u);
    EXPECT_EQ((*b)->schema->fields[0].name, "c");
    // Field 1 of the batch is a, the second column asked for. It must keep its REQUIRED state,
    // although at index 1 of the file stands the optional b.
    EXPECT_FALSE((*b)->schema->fields[1].nullable);
    for (auto& row : arrow::testing::cellsOf(**b)) rows.push_back(row);
  }
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"0.5", "0"}, {"1.5", "1"}, {"0.5", "1"}, {"1.5", "2"}}));
  // readRowGroup takes an explicit index and does not depend on how far next() has gone, so it can
  // be called after the last batch. Index 2 is the first one past the file's two groups.
  EXPECT_EQ(batches.reader().readRowGroup(0, {7}).error().text(), "column 7 does not exist (the file has 3)");
  EXPECT_EQ(batches.reader().readRowGroup(2).error().text(), "row group 2 does not exist (the file has 2)");
}

TEST(ParquetReader, StopsWhenItsContextEnds) {
  const std::string bytes = validFile().finish();
  auto r = Reader::open(memorySource(std::make_shared<const std::string>(bytes)));
  ASSERT_TRUE(r.has_value());
  lib::Context ctx = lib::Context::background().withCancel();
  // Cancelled before the read starts, so the outcome does not depend on timing. The file is valid,
  // so the context is the only reason the read can fail.
  ctx.cancel();
  auto b = (*r)->readRowGroup(0, {}, ctx);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(lib::Context::isCanceled(b.error()));
}

TEST(ParquetReader, OpensOnlyRegularFiles) {
  testing_support::TempDir dir("kl_parquet");
  auto missing = openFile(dir.path() + "/none.parquet");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(lib::fs::isNotExist(missing.error()));
  // On POSIX systems a directory can be opened read-only without an error, so openFile needs its
  // own check of the file type to refuse one here.
  auto folder = openFile(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), dir.path() + " is not a regular file");
}

}  // namespace
}  // namespace lib::parquet
