/*
 * Turns the row groups of a flat Parquet file into Arrow record batches. Reader::open checks the
 * marks, the footer and the chunk positions up front, so readRowGroup can use column metadata
 * without testing it again. For a picked column, readRowGroup loads the whole chunk, a ChunkReader
 * walks its pages and decodes levels and values, and a ColumnOut appends these to Arrow buffers
 * that finish() hands over. One Budget is shared by the columns of a row group and bounds what
 * they hold together. BatchReader steps through the row groups in file order.
 */
#include "lib/parquet/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "lib/arrow/builder.h"
#include "lib/base/format.h"
#include "lib/fs/fs.h"
#include "lib/parquet/codec.h"
#include "lib/parquet/encoding.h"
#include "lib/parquet/errors.h"
#include "lib/parquet/rle.h"

namespace lib::parquet {

namespace arrow = lib::arrow;

namespace {

constexpr std::string_view kMagic = "PAR1";
constexpr std::string_view kEncryptedMagic = "PARE";

// ---------------------------------------------------------------- sources

class FileSource : public Source {
 public:
  // Takes over fd: the destructor closes it, so the caller must not.
  FileSource(int fd, int64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  ~FileSource() override { ::close(fd_); }
  int64_t size() const override { return size_; }
  Error readAt(int64_t offset, int64_t n, std::string& out) override {
    out.resize_and_overwrite(static_cast<size_t>(n), [](char*, size_t m) { return m; });
    int64_t got = 0;
    // pread may return fewer bytes than asked, so the loop goes on from where the last call
    // stopped. It passes its own offset and leaves the descriptor's file position alone.
    while (got < n) {
      const ssize_t r = ::pread(fd_, out.data() + got, static_cast<size_t>(n - got), offset + got);
      // A signal that interrupts the call before any byte is read is no failure; the same range is
      // asked for again.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return lib::fs::osError("read", path_, errno);
      // Zero means end of file. The size was taken when the file was opened, so a file cut short
      // since then ends up here instead of looping forever.
      if (r == 0) return malformed(lib::format("read %s: the file ended early (was it changed while read?)", path_));
      got += r;
    }
    return {};
  }

 private:
  int fd_;
  int64_t size_;
  std::string path_;
};

// Shares ownership of the bytes, so the string lives at least as long as the source.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  int64_t size() const override { return static_cast<int64_t>(bytes_->size()); }
  // The range must lie inside the string: assign throws for an offset past the end and shortens a
  // count that runs over it.
  Error readAt(int64_t offset, int64_t n, std::string& out) override {
    out.assign(*bytes_, static_cast<size_t>(offset), static_cast<size_t>(n));
    return {};
  }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// ---------------------------------------------------------------- budget

// Bytes held for the row group being read, against the limit.
class Budget {
 public:
  explicit Budget(int64_t limit) : limit_(limit) {}
  // Charges n bytes, or fails and leaves the account as it was. Comparing n with the remainder
  // avoids the overflow that used_ + n could have for a huge n taken from a file.
  Error take(int64_t n) {
    if (n > limit_ - used_)
      return tooLarge(lib::format("the row group needs more than the %d bytes allowed for reading it", limit_));
    used_ += n;
    return {};
  }
  // Undoes an earlier take of the same n once those bytes are no longer needed.
  void give(int64_t n) { used_ -= n; }
  int64_t left() const { return limit_ - used_; }

 private:
  int64_t limit_;
  int64_t used_ = 0;
};

// ---------------------------------------------------------------- Arrow columns

struct Buffers {
  std::vector<uint8_t> validity;
  std::vector<uint8_t> values;
  std::vector<int32_t> offsets;
  std::string data;
};

// One column of the row group, built page by page from levels and physical values.
class ColumnOut {
 public:
  // Keeps a reference to the column, which must outlive this object. Strings start with one offset
  // of 0, so n slots have n + 1 offsets and a column without rows is still well formed.
  explicit ColumnOut(const Column& c) : col_(c), type_(c.field.type) {
    width_ = arrow::fixedWidth(*type_);
    if (type_->id == arrow::TypeId::Utf8 || type_->id == arrow::TypeId::Binary) b_->offsets.push_back(0);
  }

  // Counts the bytes in use, not the capacity of the containers. ChunkReader::values charges the
  // budget with the difference before and after an append.
  int64_t bytes() const {
    return static_cast<int64_t>(b_->validity.size() + b_->values.size() + b_->offsets.size() * 4 + b_->data.size());
  }

  // n slots; defs[i] is 1 for a value, 0 for a null (all values when defs is null).
  Error append(const uint8_t* defs, size_t n, const Values& v) {
    // Slots are numbered across pages, so a page may begin in the middle of a bitmap byte.
    const int64_t start = length_;
    if (col_.optional) {
      // Rounds up to whole bytes: 5 slots held and 4 more give (5 + 4 + 7) / 8 = 2. New bytes are
      // zero, which already means null, so just the present slots need their bit set.
      b_->validity.resize(static_cast<size_t>((start + static_cast<int64_t>(n) + 7) / 8), 0);
      for (size_t i = 0; i < n; ++i) {
        if (!defs || defs[i]) {
          const int64_t s = start + static_cast<int64_t>(i);
          // Bitmaps count from the low bit: slot 10 is bit 2 of byte 1.
          b_->validity[s >> 3] |= static_cast<uint8_t>(1u << (s & 7));
        } else {
          ++null_count_;
        }
      }
    }
    length_ += static_cast<int64_t>(n);
    switch (type_->id) {
      case arrow::TypeId::Null:
        // Replaces the count made above, since each slot of a Null column is null whatever the
        // levels say. No values are stored.
        null_count_ = length_;
        return {};
      case arrow::TypeId::Bool: {
        b_->values.resize(static_cast<size_t>((length_ + 7) / 8), 0);
        // vi counts the values present and i the slots. The page stores nothing for a null, so vi
        // stands still there; with defs 1, 0, 1 slot 2 takes value 1.
        size_t vi = 0;
        for (size_t i = 0; i < n; ++i) {
          if (defs && !defs[i]) continue;
          if (v.bools[vi++]) {
            const int64_t s = start + static_cast<int64_t>(i);
            b_->values[s >> 3] |= static_cast<uint8_t>(1u << (s & 7));
          }
        }
        return {};
      }
      case arrow::TypeId::Utf8:
      case arrow::TypeId::Binary: {
        size_t vi = 0;
        for (size_t i = 0; i < n; ++i) {
          if (!defs || defs[i]) {
            const std::string_view s = vi < v.bytes.size() ? v.bytes[vi] : std::string_view();
            ++vi;
            // Offsets are signed 32-bit, so the data may not grow past INT32_MAX bytes. Because
            // this holds before each append, the subtraction cannot wrap.
            if (s.size() > static_cast<size_t>(INT32_MAX) - b_->data.size())
              return tooLarge(lib::format("column %q holds more than 2 GiB of values in one row group", col_.name));
            b_->data.append(s);
          }
          // A null repeats the last offset and so has length 0: "ab", null, "c" gives offsets 0,
          // 2, 2, 3.
          b_->offsets.push_back(static_cast<int32_t>(b_->data.size()));
        }
        return {};
      }
      default:
        break;
    }
    const size_t w = static_cast<size_t>(width_);
    // Null slots keep the zeros filled in here. dst is computed afterwards because the resize may
    // move the buffer.
    b_->values.resize(b_->values.size() + n * w, 0);
    uint8_t* dst = b_->values.data() + static_cast<size_t>(start) * w;
    size_t vi = 0;
    for (size_t i = 0; i < n; ++i, dst += w) {
      if (defs && !defs[i]) continue;
      if (Error e = convert(v, vi++, dst)) return e;
    }
    return {};
  }

  // Ends the column: b_ is given away, so neither append nor bytes may be called afterwards.
  Result<arrow::ArrayPtr> finish() {
    auto a = std::make_shared<arrow::ArrayData>();
    a->type = type_;
    a->length = length_;
    a->null_count = null_count_;
    if (type_->id != arrow::TypeId::Null) {
      const Buffers& b = *b_;
      // An optional column in which no null turned up gets an empty validity buffer, just as a
      // required one does.
      a->buffers.push_back(null_count_ > 0 ? arrow::Buffer{b.validity.data(), static_cast<int64_t>(b.validity.size())}
                                           : arrow::Buffer{});
      if (type_->id == arrow::TypeId::Utf8 || type_->id == arrow::TypeId::Binary) {
        a->buffers.push_back({reinterpret_cast<const uint8_t*>(b.offsets.data()),
                              static_cast<int64_t>(b.offsets.size() * sizeof(int32_t))});
        a->buffers.push_back({reinterpret_cast<const uint8_t*>(b.data.data()), static_cast<int64_t>(b.data.size())});
      } else {
        a->buffers.push_back({b.values.data(), static_cast<int64_t>(b.values.size())});
      }
    }
    // The buffers above hold raw pointers into *b_. Moving the unique_ptr into the owner leaves
    // the Buffers object where it is, so they stay valid for as long as the array keeps its owner.
    a->owner = std::shared_ptr<const Buffers>(std::move(b_));
    if (Error e = arrow::validate(*a)) return fail(e);
    return arrow::ArrayPtr(std::move(a));
  }

 private:
  // Physical value i of `v` as this column's Arrow value at dst.
  Error convert(const Values& v, size_t i, uint8_t* dst) {
    const size_t w = static_cast<size_t>(width_);
    switch (col_.conversion) {
      case Conversion::Copy:
        // The physical and Arrow widths are the same here, so value i lies at i * w in the source
        // too.
        std::memcpy(dst, v.fixed.data() + i * w, w);
        return {};
      case Conversion::Narrow: {
        int32_t x;
        std::memcpy(&x, v.fixed.data() + i * 4, 4);
        const bool is_signed = col_.logical.is_signed;
        const int bits = col_.logical.bit_width;
        // The bounds are 64-bit, so the comparison with x cannot overflow. A width of 8 gives -128
        // to 127 when signed and 0 to 255 when unsigned.
        const int64_t lo = is_signed ? -(int64_t{1} << (bits - 1)) : 0;
        const int64_t hi = is_signed ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
        if (x < lo || x > hi)
          return malformed(lib::format("column %q: value %d is out of range for %s", col_.name, x, type_->to_string()));
        // Dropping the high bytes loses nothing, as the range check has shown that the value fits
        // in the narrow type.
        std::memcpy(dst, &x, w);  // little-endian: the low bytes
        return {};
      }
      // Twelve bytes: the nanoseconds within the day in the first eight, then a Julian day number
      // in four. Day 2440589 with 5 ns is one day after the Unix epoch, 86400000000005.
      case Conversion::Int96: {
        int64_t nanos;
        int32_t julian;
        std::memcpy(&nanos, v.fixed.data() + i * 12, 8);
        std::memcpy(&julian, v.fixed.data() + i * 12 + 8, 4);
        constexpr int64_t kUnixJulianDay = 2440588;
        constexpr int64_t kNanosPerDay = 86400LL * 1000000000LL;
        int64_t out;
        // Nanoseconds in 64 bits reach about 292 years either side of 1970, while the day number
        // can name far more. Both steps are checked so that such a date is an error and not a
        // wrapped value.
        if (__builtin_mul_overflow(int64_t{julian} - kUnixJulianDay, kNanosPerDay, &out) ||
            __builtin_add_overflow(out, nanos, &out))
          return unsupported(
              lib::format("column %q: INT96 timestamp is outside the range of timestamp[ns]", col_.name));
        std::memcpy(dst, &out, 8);
        return {};
      }
      case Conversion::Decimal:
        return decimal(v, i, dst);
      default:
        return {};
    }
  }

  // The unscaled value as a little-endian two's complement of the Arrow width.
  Error decimal(const Values& v, size_t i, uint8_t* dst) {
    const size_t w = static_cast<size_t>(width_);
    if (v.type == PhysicalType::Int32 || v.type == PhysicalType::Int64) {
      int64_t x;
      if (v.type == PhysicalType::Int32) {
        int32_t y;
        std::memcpy(&y, v.fixed.data() + i * 4, 4);
        x = y;
      } else {
        std::memcpy(&x, v.fixed.data() + i * 8, 8);
      }
      std::memcpy(dst, &x, 8);
      // Fills the bytes above the 64-bit value with its sign: -5 in 16 bytes is fb, seven ff, then
      // eight more ff.
      std::memset(dst + 8, x < 0 ? 0xff : 0, w - 8);
      return {};
    }
    // Both byte array types store the number big-endian. ByteArray values vary in length, while
    // fixed ones sit v.width bytes apart.
    std::string_view be = v.type == PhysicalType::ByteArray
                              ? v.bytes[i]
                              : std::string_view(v.fixed).substr(i * static_cast<size_t>(v.width), v.width);
    const auto* p = reinterpret_cast<const uint8_t*>(be.data());
    const size_t len = be.size();
    // An empty value has sign 0 and comes out as zero.
    const uint8_t sign = len > 0 && (p[0] & 0x80) ? 0xff : 0;
    if (len > w) {
      // Leading bytes past the Arrow width must only extend the sign.
      for (size_t k = 0; k < len - w; ++k)
        if (p[k] != sign)
          return malformed(lib::format("column %q: decimal value does not fit its precision", col_.name));
      // The highest byte kept must carry the same sign bit, or the number would change sign when
      // cut. 00 80 followed by fifteen bytes is positive, but its low sixteen bytes would read as
      // negative.
      if ((p[len - w] & 0x80) != (sign & 0x80))
        return malformed(lib::format("column %q: decimal value does not fit its precision", col_.name));
    }
    // Reverses the byte order and pads with the sign: ff 38 (-200) becomes 38 ff, then ff up to
    // the width.
    for (size_t k = 0; k < w; ++k) dst[k] = k < len ? p[len - 1 - k] : sign;
    return {};
  }

  const Column& col_;
  arrow::TypePtr type_;
  int32_t width_ = 0;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  std::unique_ptr<Buffers> b_ = std::make_unique<Buffers>();
};

// ---------------------------------------------------------------- pages

// Reads the pages of one column chunk into a ColumnOut.
class ChunkReader {
 public:
  // Apart from its own decode buffers it holds references and a view, so the column, metadata,
  // chunk bytes, budget, limits and output must all outlive it.
  ChunkReader(const Column& col, const ColumnMetaData& meta, std::string_view chunk, int64_t rows, Budget& budget,
              const ReadLimits& limits, ColumnOut& out)
      : col_(col), meta_(meta), chunk_(chunk), rows_left_(rows), budget_(budget), limits_(limits), out_(out) {}

  // Stops as soon as the rows are filled; bytes left in the chunk after that are not looked at. A
  // row group with no rows returns before any page header is decoded. Cancellation is checked
  // between pages, so a page once begun is finished.
  Error run(const lib::Context& ctx) {
    size_t pos = 0;
    while (rows_left_ > 0) {
      if (ctx.done()) return ctx.err();
      if (pos >= chunk_.size())
        return malformed(lib::format("column %q ends %d values short of its row group", col_.name, rows_left_));
      size_t header_size = 0;
      auto h = decodePageHeader(chunk_.substr(pos), &header_size);
      if (!h) return wrapped(h.error());
      pos += header_size;
      if (h->compressed_page_size < 0 || static_cast<size_t>(h->compressed_page_size) > chunk_.size() - pos)
        return malformed(lib::format("column %q: a page of %d bytes runs past the end of its column chunk", col_.name,
                                     h->compressed_page_size));
      if (h->uncompressed_page_size < 0)
        return malformed(lib::format("column %q: a page declares a negative size", col_.name));
      // Checked before the body is touched, since the declared size sets how large a buffer
      // decompression is asked to fill.
      if (h->uncompressed_page_size > limits_.max_page_bytes)
        return tooLarge(lib::format("column %q: a page of %d bytes exceeds the limit of %d", col_.name,
                                    h->uncompressed_page_size, limits_.max_page_bytes));
      const std::string_view body = chunk_.substr(pos, static_cast<size_t>(h->compressed_page_size));
      pos += static_cast<size_t>(h->compressed_page_size);
      Error e;
      switch (h->type) {
        case PageType::DictionaryPage:
          e = dictionaryPage(*h, body);
          break;
        case PageType::DataPage:
          e = dataPageV1(*h, body);
          break;
        case PageType::DataPageV2:
          e = dataPageV2(*h, body);
          break;
        default:
          break;  // index pages and unknown kinds carry no values
      }
      if (e) return e;
    }
    return {};
  }

 private:
  Error columnError(std::string_view what) const { return malformed(lib::format("column %q: %s", col_.name, what)); }
  // Adds the column's name and keeps the kind of the inner error, so a caller can still tell
  // malformed input from a limit that was reached.
  Error wrapped(const Error& e) const {
    return Error::wrap(lib::format("column %q: %s", col_.name, e.text()), e).withKind(e.kind());
  }

  // The page body decompressed to `size` bytes (a view of the body itself when stored plain).
  Result<std::string_view> inflate(std::string_view body, int64_t size, std::string& buf) {
    if (meta_.codec == Codec::Uncompressed) {
      if (static_cast<int64_t>(body.size()) != size)
        return fail(columnError(
            lib::format("a page holds %d bytes, its header declares %d", static_cast<int64_t>(body.size()), size)));
      return body;
    }
    if (Error e = decompress(meta_.codec, body, static_cast<size_t>(size), buf)) return fail(wrapped(e));
    return std::string_view(buf);
  }

  Error dictionaryPage(const PageHeader& h, std::string_view body) {
    if (!h.dictionary_page_header) return columnError("a dictionary page has no dictionary page header");
    // Data pages decoded earlier could not have used this dictionary, and a second one would
    // replace the values that later indices refer to. One dictionary, ahead of the data, is
    // accepted.
    if (have_dict_ || values_seen_) return columnError("a dictionary page follows other pages");
    const DictionaryPageHeader& d = *h.dictionary_page_header;
    // Both names are decoded as plain values below.
    if (d.encoding != Encoding::Plain && d.encoding != Encoding::PlainDictionary)
      return unsupported(
          lib::format("column %q: dictionary encoding %s is not supported", col_.name, encodingName(d.encoding)));
    if (d.num_values < 0) return columnError("a dictionary page declares a negative number of values");
    auto data = inflate(body, h.uncompressed_page_size, dict_page_);
    if (!data) return data.error();
    // Plain views point into the page: keep its bytes when the body was used in place.
    if (data->data() != dict_page_.data()) {
      dict_page_.assign(*data);
      data = std::string_view(dict_page_);
    }
    dict_.reset(col_.physical, fixedWidth(col_.physical, col_.type_length));
    // The budget's remainder is passed as the decoder's limit, because the number of values comes
    // from the file.
    if (Error e = decodeValues(Encoding::Plain, *data, static_cast<size_t>(d.num_values), budget_.left(), dict_))
      return wrapped(e);
    have_dict_ = true;
    return {};
  }

  // In this page version the levels are compressed together with the values, so the whole body is
  // inflated first. For an optional column the levels come before the values; a required one has
  // none and starts with its values.
  Error dataPageV1(const PageHeader& h, std::string_view body) {
    if (!h.data_page_header) return columnError("a data page has no data page header");
    const DataPageHeader& d = *h.data_page_header;
    if (Error e = checkCount(d.num_values)) return e;
    auto page = inflate(body, h.uncompressed_page_size, page_buf_);
    if (!page) return page.error();
    std::string_view data = *page;
    const size_t n = static_cast<size_t>(d.num_values);
    size_t present = n;
    if (col_.optional) {
      size_t used = 0;
      if (d.definition_level_encoding == Encoding::Rle) {
        // RLE levels carry a four-byte length in front. A length of 6 means the levels are bytes 4
        // to 9 and the values start at byte 10.
        if (data.size() < 4) return columnError("definition levels are truncated");
        uint32_t len;
        std::memcpy(&len, data.data(), 4);
        if (len > data.size() - 4) return columnError("definition levels are truncated");
        if (Error e = levels(data.substr(4, len), n, &present)) return e;
        used = 4 + len;
      } else if (d.definition_level_encoding == Encoding::BitPacked) {
        levels_tmp_.resize(n);
        if (!decodeBitPackedMsb(data, 1, n, levels_tmp_.data(), &used))
          return columnError("definition levels are truncated");
        if (Error e = checkLevels(n, &present)) return e;
      } else {
        return unsupported(lib::format("column %q: definition level encoding %s is not supported", col_.name,
                                       encodingName(d.definition_level_encoding)));
      }
      data.remove_prefix(used);
    }
    return values(d.encoding, data, n, present);
  }

  // In this page version the levels stand uncompressed ahead of the values: repetition, then
  // definition. They are cut from the raw body, and just the rest is inflated. The count of
  // present values is taken from the levels, not from the header's num_nulls.
  Error dataPageV2(const PageHeader& h, std::string_view body) {
    if (!h.data_page_header_v2) return columnError("a data page has no data page header");
    const DataPageHeaderV2& d = *h.data_page_header_v2;
    if (Error e = checkCount(d.num_values)) return e;
    const int64_t rep = d.repetition_levels_byte_length, def = d.definition_levels_byte_length;
    // The sum is made in 64 bits, so two large 32-bit lengths cannot wrap. Testing it against the
    // uncompressed size as well keeps the size computed below from going negative.
    if (rep < 0 || def < 0 || rep + def > static_cast<int64_t>(body.size()) || rep + def > h.uncompressed_page_size)
      return columnError("a page's level lengths run past the page");
    const size_t n = static_cast<size_t>(d.num_values);
    size_t present = n;
    // A flat column has no repetition levels; any bytes a writer left there are passed over.
    if (col_.optional) {
      if (Error e = levels(body.substr(static_cast<size_t>(rep), static_cast<size_t>(def)), n, &present)) return e;
    }
    const std::string_view rest = body.substr(static_cast<size_t>(rep + def));
    // The declared size includes the levels: 110 bytes with 10 bytes of levels leave 100 for the
    // values.
    const int64_t size = h.uncompressed_page_size - rep - def;
    std::string_view data;
    // A page can opt out of compression even if the chunk has a codec; its values are then used in
    // place.
    if (d.is_compressed) {
      auto page = inflate(rest, size, page_buf_);
      if (!page) return page.error();
      data = *page;
    } else {
      if (static_cast<int64_t>(rest.size()) != size) return columnError("a page's size differs from its header");
      data = rest;
    }
    return values(d.encoding, data, n, present);
  }

  // Must pass before a level buffer is sized from n. It also keeps rows_left_ from going below
  // zero, so a column ends with exactly the row group's number of rows.
  Error checkCount(int32_t n) {
    if (n < 0) return columnError("a page declares a negative number of values");
    if (n > rows_left_)
      return columnError(lib::format("a page of %d values overruns its row group's %d remaining rows", n, rows_left_));
    // The levels of the page are held at once, four bytes each.
    if (n > budget_.left() / 4)
      return tooLarge(
          lib::format("column %q: a page of %d values exceeds the memory limit of a row group", col_.name, n));
    return {};
  }

  // RLE/bit-packed definition levels (bit width 1) of n slots.
  Error levels(std::string_view in, size_t n, size_t* present) {
    // next() fills a buffer the caller has sized, and fewer than n results mean that the input ran
    // out.
    levels_tmp_.resize(n);
    RleDecoder dec(in, 1);
    const size_t got = dec.next(levels_tmp_.data(), n);
    if (dec.error()) return columnError(lib::format("definition levels: %s", dec.error()));
    if (got != n) return columnError("definition levels are truncated");
    return checkLevels(n, present);
  }

  // Expects n levels in levels_tmp_. Copies them to defs_ as bytes and counts the ones: 1, 0, 1
  // gives two present values, which is how many the page must then supply.
  Error checkLevels(size_t n, size_t* present) {
    defs_.resize(n);
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t l = levels_tmp_[i];
      if (l > 1) return columnError(lib::format("definition level %d exceeds the column's maximum of 1", l));
      defs_[i] = static_cast<uint8_t>(l);
      count += l;
    }
    *present = count;
    return {};
  }

  // The last step of both data page versions. n counts slots with nulls, present counts the values
  // stored; defs_ must already hold this page's levels if the column is optional. Values may be
  // views into the page or the dictionary, so they are appended before the next page reuses the
  // buffers.
  Error values(Encoding enc, std::string_view data, size_t n, size_t present) {
    values_seen_ = true;
    vals_.reset(col_.physical, fixedWidth(col_.physical, col_.type_length));
    if (enc == Encoding::PlainDictionary || enc == Encoding::RleDictionary) {
      if (Error e = gather(data, present)) return e;
    } else if (Error e = decodeValues(enc, data, present, budget_.left(), vals_)) {
      return wrapped(e);
    }
    const int64_t before = out_.bytes();
    if (Error e = out_.append(col_.optional ? defs_.data() : nullptr, n, vals_)) return e;
    // Nulls fill rows too, so the slots are subtracted and not the values present.
    rows_left_ -= static_cast<int64_t>(n);
    return budget_.take(out_.bytes() - before);
  }

  // Dictionary indices (a bit-width byte, then RLE/bit-packed) looked up in the dictionary.
  Error gather(std::string_view data, size_t n) {
    if (!have_dict_) return columnError("a dictionary-encoded page has no dictionary");
    // A page of nulls alone may leave out even the bit-width byte, so this comes before the test
    // for empty data.
    if (n == 0) return {};
    if (data.empty()) return columnError("dictionary indices are truncated");
    const int bw = static_cast<uint8_t>(data[0]);
    if (bw > 32) return columnError(lib::format("dictionary index bit width %d is invalid", bw));
    // An estimate of the memory one value needs here, four bytes of it for the index. An
    // eight-byte type counts 13, so 1300 bytes left admit 100 values.
    const size_t per_value =
        col_.physical == PhysicalType::ByteArray ? sizeof(std::string_view) + 4 : static_cast<size_t>(dict_.width) + 5;
    // A short run can stand for a huge number of indices, so the size of the input does not bound
    // n. The clamp to 0 keeps a negative remainder from turning into a large unsigned number.
    if (n > static_cast<uint64_t>(std::max<int64_t>(budget_.left(), 0)) / per_value)
      return tooLarge(lib::format("column %q: a page of %d values exceeds the memory limit of a row group", col_.name,
                                  static_cast<int64_t>(n)));
    indices_.resize(n);
    RleDecoder dec(data.substr(1), bw);
    const size_t got = dec.next(indices_.data(), n);
    if (dec.error()) return columnError(lib::format("dictionary indices: %s", dec.error()));
    if (got != n) return columnError("dictionary indices are truncated");
    const size_t size = dict_.count;
    // All indices are checked before the first lookup, so the copies below need no test of their
    // own.
    for (size_t i = 0; i < n; ++i)
      if (indices_[i] >= size)
        return columnError(lib::format("dictionary index %d is out of range (the dictionary holds %d values)",
                                       indices_[i], static_cast<int64_t>(size)));
    switch (col_.physical) {
      case PhysicalType::ByteArray:
        vals_.bytes.resize(n);
        // Copies views, not bytes; they go on pointing to where the dictionary's bytes are.
        for (size_t i = 0; i < n; ++i) vals_.bytes[i] = dict_.bytes[indices_[i]];
        break;
      case PhysicalType::Boolean:
        vals_.bools.resize(n);
        for (size_t i = 0; i < n; ++i) vals_.bools[i] = dict_.bools[indices_[i]];
        break;
      default: {
        const size_t w = static_cast<size_t>(dict_.width);
        vals_.fixed.resize(n * w);
        for (size_t i = 0; i < n; ++i) std::memcpy(vals_.fixed.data() + i * w, dict_.fixed.data() + indices_[i] * w, w);
      }
    }
    vals_.count = n;
    return {};
  }

  const Column& col_;
  const ColumnMetaData& meta_;
  std::string_view chunk_;
  // Counts rows and values alike, as a flat column has one slot per row.
  int64_t rows_left_;
  Budget& budget_;
  const ReadLimits& limits_;
  ColumnOut& out_;
  bool have_dict_ = false;
  bool values_seen_ = false;
  Values dict_;
  // Holds the bytes that views in dict_ point to, so it must stay unchanged while the dictionary
  // is in use. That is why data pages have a buffer of their own.
  std::string dict_page_;
  std::string page_buf_;
  // This and the buffers below are kept as members so that one page can reuse the memory of the
  // last.
  std::vector<uint32_t> levels_tmp_;
  std::vector<uint8_t> defs_;
  std::vector<uint32_t> indices_;
  Values vals_;
};

// Where a column chunk's bytes start: its dictionary page when it has one.
int64_t chunkStart(const ColumnMetaData& m) {
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < m.data_page_offset)
    return *m.dictionary_page_offset;
  return m.data_page_offset;
}

}  // namespace

Result<std::unique_ptr<Source>> openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(lib::fs::osError("open", path, errno));
  // Asks about the open descriptor and not the path, so the answer is for the very file that will
  // be read.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return fail(lib::fs::osError("stat", path, err));
  }
  // Reading starts from the end of the file and jumps about, which needs a real size and random
  // access; a pipe or a directory offers neither.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error(lib::format("%s is not a regular file", path)));
  }
  return std::unique_ptr<Source>(std::make_unique<FileSource>(fd, static_cast<int64_t>(st.st_size), path));
}

std::unique_ptr<Source> memorySource(std::shared_ptr<const std::string> bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

// Owns the source from the start, so a failed open also destroys it.
Result<std::unique_ptr<Reader>> Reader::open(std::unique_ptr<Source> source, ReadLimits limits) {
  const int64_t size = source->size();
  // The least a file can hold is 4 bytes of mark, 4 of footer length and 4 of closing mark.
  if (size < 12) return fail(malformed(lib::format("a file of %d bytes is too short to be Parquet", size)));
  std::string tail, head;
  if (Error e = source->readAt(size - 8, 8, tail)) return fail(e);
  if (Error e = source->readAt(0, 4, head)) return fail(e);
  // Tested before the plain mark, so an encrypted file is reported as unsupported and not as
  // malformed.
  if (tail.substr(4) == kEncryptedMagic) return fail(unsupported("encrypted Parquet files are not supported"));
  if (tail.substr(4) != kMagic || head != kMagic)
    return fail(malformed("not a Parquet file (it lacks the PAR1 marks at its start and end)"));
  uint32_t footer_len;
  std::memcpy(&footer_len, tail.data(), 4);
  // The comparison is made in 64 bits and size is at least 12, so neither side wraps. It has to
  // pass before footer_start is computed.
  if (footer_len > size - 12)
    return fail(malformed(lib::format("the footer's length %d runs past the start of the file", footer_len)));
  if (footer_len > limits.max_footer_bytes)
    return fail(
        tooLarge(lib::format("the footer's %d bytes exceed the limit of %d", footer_len, limits.max_footer_bytes)));
  std::string footer;
  // The length and the closing mark take the last 8 bytes: a file of 1000 bytes with a footer of
  // 200 has it at 792.
  const int64_t footer_start = size - 8 - footer_len;
  if (Error e = source->readAt(footer_start, footer_len, footer)) return fail(e);
  auto meta = decodeFileMetaData(footer);
  if (!meta) return fail(meta.error());
  if (meta->encrypted) return fail(unsupported("encrypted Parquet files are not supported"));
  auto columns = columnsFromSchema(meta->schema);
  if (!columns) return fail(columns.error());

  int64_t total = 0;
  for (size_t g = 0; g < meta->row_groups.size(); ++g) {
    const RowGroup& rg = meta->row_groups[g];
    if (rg.num_rows < 0) return fail(malformed(lib::format("row group %d has a negative number of rows", g)));
    // Chunks are matched to columns by position, so the counts must agree before either is
    // indexed.
    if (rg.columns.size() != columns->size())
      return fail(malformed(
          lib::format("row group %d has %d column chunks for %d columns", g, rg.columns.size(), columns->size())));
    for (size_t c = 0; c < rg.columns.size(); ++c) {
      const ColumnChunk& cc = rg.columns[c];
      const Column& col = (*columns)[c];
      if (cc.encrypted) return fail(unsupported("encrypted Parquet files are not supported"));
      if (cc.file_path)
        return fail(
            unsupported(lib::format("column %q keeps its data in another file, which is not supported", col.name)));
      // readRowGroup dereferences meta_data without a test and relies on this one.
      if (!cc.meta_data) return fail(malformed(lib::format("row group %d: column %q has no metadata", g, col.name)));
      const ColumnMetaData& m = *cc.meta_data;
      // Pages are decoded by the schema's type; a chunk of another type would have its bytes read
      // at the wrong width.
      if (m.type != col.physical)
        return fail(malformed(lib::format("row group %d: column %q holds %s, its schema says %s", g, col.name,
                                          physicalTypeName(m.type), physicalTypeName(col.physical))));
      const int64_t start = chunkStart(m);
      // A chunk must lie between the opening mark and the footer. The length is compared with the
      // space that is left, because start plus a huge length could overflow.
      if (start < 4 || m.total_compressed_size < 0 || start > footer_start ||
          m.total_compressed_size > footer_start - start)
        return fail(malformed(lib::format("row group %d: column %q lies outside the file's data", g, col.name)));
    }
    if (__builtin_add_overflow(total, rg.num_rows, &total))
      return fail(malformed("the row groups' row counts overflow"));
  }
  if (total != meta->num_rows)
    return fail(malformed(lib::format("the file claims %d rows, its row groups hold %d", meta->num_rows, total)));

  // Built while meta and columns are still whole, since both are moved into the reader below.
  auto schema = std::make_shared<arrow::Schema>();
  for (const Column& c : *columns) schema->fields.push_back(c.field);
  // A key without a value gets an empty string, and repeated keys are kept in file order.
  for (const KeyValue& kv : meta->key_value_metadata) schema->metadata.emplace_back(kv.key, kv.value.value_or(""));

  std::unique_ptr<Reader> r(new Reader());
  r->source_ = std::move(source);
  r->limits_ = limits;
  r->meta_ = std::move(*meta);
  r->columns_ = std::move(*columns);
  r->schema_ = std::move(schema);
  return r;
}

// Keeps the order and any repeats of the names; if two columns share a name, the first one is
// found. No names give an empty list, which readRowGroup takes to mean all columns.
Result<std::vector<int>> Reader::columnIndices(const std::vector<std::string>& names) const {
  std::vector<int> out;
  for (const std::string& n : names) {
    auto it = std::find_if(columns_.begin(), columns_.end(), [&](const Column& c) { return c.name == n; });
    if (it == columns_.end()) return fail(Error(lib::format("no column %q in the file", n)));
    out.push_back(static_cast<int>(it - columns_.begin()));
  }
  return out;
}

Result<std::shared_ptr<const arrow::RecordBatch>> Reader::readRowGroup(int index, const std::vector<int>& columns,
                                                                       const lib::Context& ctx) {
  if (index < 0 || index >= numRowGroups())
    return fail(Error(lib::format("row group %d does not exist (the file has %d)", index, numRowGroups())));
  const RowGroup& rg = meta_.row_groups[index];
  // The claimed row count is tested before any chunk is read.
  if (rg.num_rows > limits_.max_row_group_rows)
    return fail(tooLarge(lib::format("row group %d claims %d rows, more than the limit of %d", index, rg.num_rows,
                                     limits_.max_row_group_rows)));
  std::vector<int> picked = columns;
  // An empty request stands for all columns in file order, which goes with the full schema_ used
  // below.
  if (picked.empty() && columns.empty())
    for (size_t i = 0; i < columns_.size(); ++i) picked.push_back(static_cast<int>(i));
  std::shared_ptr<const arrow::Schema> schema = schema_;
  if (!columns.empty()) {
    auto s = std::make_shared<arrow::Schema>();
    s->metadata = schema_->metadata;
    // Fields follow the order asked for, the same order in which the arrays are added below. This
    // loop also checks the indices before the read loop uses them.
    for (int c : columns) {
      if (c < 0 || static_cast<size_t>(c) >= columns_.size())
        return fail(Error(lib::format("column %d does not exist (the file has %d)", c, columns_.size())));
      s->fields.push_back(columns_[c].field);
    }
    schema = std::move(s);
  }
  Budget budget(limits_.max_row_group_bytes);
  std::vector<arrow::ArrayPtr> arrays;
  std::string chunk;
  for (int c : picked) {
    const Column& col = columns_[c];
    const ColumnMetaData& m = *rg.columns[c].meta_data;
    const int64_t start = chunkStart(m);
    // The raw chunk is charged while it is being decoded and given back afterwards. The decoded
    // column stays charged, so later columns have that much less. An error needs no refund, as the
    // budget ends with the call.
    if (Error e = budget.take(m.total_compressed_size)) return fail(e);
    // One string serves all columns in turn. ColumnOut copies the values into its own buffers, so
    // overwriting it does not touch finished arrays.
    if (Error e = source_->readAt(start, m.total_compressed_size, chunk)) return fail(e);
    ColumnOut out(col);
    ChunkReader reader(col, m, chunk, rg.num_rows, budget, limits_, out);
    if (Error e = reader.run(ctx)) return fail(e);
    budget.give(m.total_compressed_size);
    auto array = out.finish();
    if (!array) return fail(array.error());
    arrays.push_back(std::move(*array));
  }
  auto batch = std::make_shared<arrow::RecordBatch>();
  batch->schema = std::move(schema);
  batch->num_rows = rg.num_rows;
  batch->columns = std::move(arrays);
  return std::shared_ptr<const arrow::RecordBatch>(std::move(batch));
}

// A null batch without an error marks the end. The position moves on before the read, so after a
// failed row group the next call goes to the one that follows.
Result<std::shared_ptr<const arrow::RecordBatch>> BatchReader::next(const lib::Context& ctx) {
  if (next_ >= reader_->numRowGroups()) return std::shared_ptr<const arrow::RecordBatch>();
  return reader_->readRowGroup(next_++, columns_, ctx);
}

}  // namespace lib::parquet
