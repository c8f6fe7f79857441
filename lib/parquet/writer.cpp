/*
 * Turns Arrow record batches into a Parquet file in one forward pass over a Sink. Writer cuts each
 * batch into row slices and hands them to one ColumnWriter per column, which encodes and
 * compresses pages and holds them in memory. When a row group is full, the chunks go out column
 * after column and their offsets are kept for the footer that close() writes. A chunk starts out
 * dictionary-encoded where allowed and may turn to PLAIN part way. The columns share one
 * PageScratch, so they have to run one at a time. The calls are open, write as often as needed,
 * then close.
 */
#include "lib/parquet/writer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <type_traits>

#include "lib/arrow/builder.h"
#include "lib/base/format.h"
#include "lib/fs/fs.h"
#include "lib/parquet/codec.h"
#include "lib/parquet/errors.h"
#include "lib/parquet/rle.h"

namespace lib::parquet {

namespace arrow = lib::arrow;
using arrow::TypeId;

Error FdSink::write(std::string_view bytes) {
  // write may take fewer bytes than offered, so the rest is offered again; a call interrupted by a
  // signal is repeated. Empty input makes no call.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::fs::osError("write", name_, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace detail {

namespace {

constexpr std::string_view kMagic = "PAR1";
// Slots handled between two checks of the page size.
constexpr int64_t kStride = 4096;
// Rows written between two checks of the row group's size.
constexpr int64_t kSliceRows = 16384;
// min and max longer than this are left out of a chunk's statistics.
constexpr size_t kMaxStatBytes = 4096;

Codec codecOf(Compression c) {
  switch (c) {
    case Compression::Snappy:
      return Codec::Snappy;
    case Compression::Zstd:
      return Codec::Zstd;
    default:
      return Codec::Uncompressed;
  }
}

// The order min and max are taken in, from the column's logical type.
enum class Order { None, Signed, Unsigned, Float, Bytes, SignedBytes };

// Must agree with the way values are stored. A uint32 of 4294967295 sits in an int32 as -1 and has
// to count as the largest, and fixed-length decimals are big-endian two's complement, whose first
// byte carries the sign. A Null column has no values to order.
Order orderOf(const Column& c) {
  if (c.conversion == Conversion::Null) return Order::None;
  switch (c.physical) {
    case PhysicalType::Int32:
    case PhysicalType::Int64:
      return c.logical.kind == LogicalType::Kind::Integer && !c.logical.is_signed ? Order::Unsigned : Order::Signed;
    case PhysicalType::Float:
    case PhysicalType::Double:
      return Order::Float;
    case PhysicalType::FixedLenByteArray:
      return c.logical.kind == LogicalType::Kind::Decimal ? Order::SignedBytes : Order::Bytes;
    case PhysicalType::ByteArray:
      return Order::Bytes;
    default:
      return Order::Signed;
  }
}

// An Arrow decimal's unscaled value as 32 little-endian bytes, sign-extended.
void loadDecimal(const arrow::ArrayData& a, int64_t j, uint8_t out[32]) {
  const int32_t w = arrow::fixedWidth(*a.type);
  std::memcpy(out, a.fixedBytes(j, w), static_cast<size_t>(w));
  // The value is little-endian, so the last byte copied holds the sign. A Decimal32 of -1 is ff ff
  // ff ff and gets 28 more ff bytes.
  std::memset(out + w, (out[w - 1] & 0x80) ? 0xff : 0, static_cast<size_t>(32 - w));
}

// True when the 32-byte value fits n bytes of two's complement.
bool fitsIn(const uint8_t le[32], int n) {
  // The bytes from n up may only repeat the sign of byte n - 1. For n = 1, 127 (7f 00 ...) fits,
  // while 128 (80 00 ...) looks negative and meets 00 where ff is expected.
  const uint8_t sign = (le[n - 1] & 0x80) ? 0xff : 0;
  for (int k = n; k < 32; ++k)
    if (le[k] != sign) return false;
  return true;
}

template <class T>
struct Plain;

// Calls get(src, j, &value) for every valid slot of [b, e) and records
// validity; a dictionary-encoded array is read through its dictionary.
template <class T, class Get>
bool collect(const arrow::ArrayData& a, int64_t b, int64_t e, std::vector<uint8_t>& valid, std::vector<T>& out,
             Get get) {
  // A dictionary array goes the slow way even with no null index, as its dictionary may hold a
  // null. This branch overwrites valid and out, the one below appends to them, so the caller
  // clears both first.
  if (a.type->id != TypeId::Dictionary && a.null_count == 0) {
    // The common case: every slot holds a value.
    valid.assign(static_cast<size_t>(e - b), 1);
    out.resize(static_cast<size_t>(e - b));
    for (int64_t i = b; i < e; ++i) {
      T v{};
      if (!get(a, i, &v)) return false;
      out[static_cast<size_t>(i - b)] = v;
    }
    return true;
  }
  const bool dict = a.type->id == TypeId::Dictionary;
  for (int64_t i = b; i < e; ++i) {
    const arrow::ArrayData* src = &a;
    int64_t j = i;
    // A slot can be null by its index or by the dictionary value it points to. valid gets an entry
    // per slot and out one per value: 5, null, 7 gives 1, 0, 1 and 5, 7.
    bool ok = !a.is_null(i);
    if (ok && dict) {
      src = a.dictionary.get();
      j = a.dictionaryIndex(i);
      ok = !src->is_null(j);
    }
    valid.push_back(ok);
    if (!ok) continue;
    T v{};
    if (!get(*src, j, &v)) return false;
    out.push_back(v);
  }
  return true;
}

const arrow::DataType& valueType(const arrow::ArrayData& a) {
  return a.type->id == TypeId::Dictionary ? *a.type->value_type : *a.type;
}

// ---------------------------------------------------------------- dictionary

// Distinct values and their indices, in an open-addressed table.
template <class T>
class Dict {
 public:
  static constexpr bool kBytes = std::is_same_v<T, std::string_view>;

  // The index of v, adding it when new.
  uint32_t put(const T& v) {
    // Growing at half full keeps empty slots in the table, so the probe below ends. A table of
    // 1024 slots grows when put is called with 512 values in it. The length stays a power of two,
    // as the mask needs.
    if ((size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash(v) & mask;; s = (s + 1) & mask) {
      const uint32_t k = slots_[s];
      if (k == 0) {
        // Slots hold the index plus one, which leaves 0 for empty: the third distinct value stores
        // 3 and returns 2.
        slots_[s] = static_cast<uint32_t>(size() + 1);
        add(v);
        return static_cast<uint32_t>(size() - 1);
      }
      if (equal(k - 1, v)) return k - 1;
    }
  }

  size_t size() const {
    if constexpr (kBytes)
      return offsets_.size() - 1;
    else
      return values_.size();
  }
  // The dictionary page's size: PLAIN, with length prefixes unless fixed-width.
  int64_t plainBytes(bool fixed) const {
    if constexpr (kBytes)
      return static_cast<int64_t>(arena_.size() + (fixed ? 0 : 4 * size()));
    else
      return static_cast<int64_t>(values_.size() * sizeof(T));
  }
  // For strings the view points into arena_, which a later put may move.
  T at(uint32_t i) const {
    if constexpr (kBytes)
      return std::string_view(arena_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
    else
      return values_[i];
  }
  void clear() {
    slots_.clear();
    values_.clear();
    arena_.clear();
    // The leading 0 has to stay: size() is the number of offsets less one, and entry 0 starts
    // there.
    offsets_.assign(1, 0);
  }

 private:
  static size_t hash(const T& v) {
    if constexpr (kBytes) {
      return std::hash<std::string_view>()(v);
    } else {
      uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof(T));
      return static_cast<size_t>((bits ^ (bits >> 29)) * 0x9e3779b97f4a7c15ull >> 17);
    }
  }
  bool equal(uint32_t i, const T& v) const {
    if constexpr (kBytes) {
      return at(i) == v;
    } else {
      return std::memcmp(&values_[i], &v, sizeof(T)) == 0;  // bitwise: -0 and 0, NaNs stay apart
    }
  }
  void add(const T& v) {
    if constexpr (kBytes) {
      arena_.append(v);
      offsets_.push_back(static_cast<uint32_t>(arena_.size()));
    } else {
      values_.push_back(v);
    }
  }
  void grow() {
    // Only the slots are rebuilt; values keep their indices, so those already given to a page stay
    // right. The entries are distinct, so no comparison is needed.
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(1024, old.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (uint32_t k : old) {
      if (k == 0) continue;
      size_t s = hash(at(k - 1)) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = k;
    }
  }

  std::vector<uint32_t> slots_;
  std::vector<T> values_;
  std::string arena_;
  std::vector<uint32_t> offsets_{0};
};

}  // namespace

// ---------------------------------------------------------------- columns

// A page being encoded and compressed: one at a time, so the columns share them.
struct PageScratch {
  std::string body;
  std::string compressed;
};

// One column's current chunk: its pages, dictionary and statistics.
class ColumnWriter {
 public:
  ColumnWriter(const Column& c, const WriteOptions& o, PageScratch& scratch)
      : col_(c), opt_(o), codec_(codecOf(o.compression)), scratch_(scratch), body_(scratch.body) {}
  virtual ~ColumnWriter() = default;

  // Appends slots [b, e) of the column's array.
  virtual Error append(const arrow::ArrayData& a, int64_t b, int64_t e) = 0;

  // Encoded bytes held for the chunk so far.
  int64_t buffered() const { return pages_bytes_ + pageBytes() + dictBytes(); }

  // Writes the chunk (dictionary page first) through `emit` from `offset`,
  // describes it in `out`, and starts the next chunk.
  Error flush(const std::function<Error(std::string_view)>& emit, int64_t offset, ColumnChunk& out) {
    // The open page goes first: finishing it may be what puts the dictionary to use or drops it,
    // and the usedDictionary() test further down depends on that.
    if (page_slots_ > 0)
      if (Error e = finishPage()) return e;
    ColumnMetaData m;
    m.type = col_.physical;
    m.path_in_schema = {col_.name};
    m.codec = codec_;
    m.num_values = chunk_values_;
    int64_t at = offset;
    std::string dict_page;
    // The dictionary comes first in the chunk but is complete only at the end, which is why the
    // data pages wait in pages_. With the chunk at offset 1000 and a dictionary page of 200 bytes,
    // the data pages begin at 1200.
    if (usedDictionary()) {
      int32_t count = 0;
      body_.clear();
      dictionaryPage(body_, &count);
      PageHeader h;
      h.type = PageType::DictionaryPage;
      h.dictionary_page_header = DictionaryPageHeader{count, Encoding::Plain, false};
      if (Error e = compressPage(h, dict_page)) return e;
      if (Error e = emit(dict_page)) return e;
      m.dictionary_page_offset = at;
      at += static_cast<int64_t>(dict_page.size());
      used_ |= 1u << static_cast<int>(Encoding::Plain);
    }
    m.data_page_offset = at;
    for (const std::string& page : pages_)
      if (Error e = emit(page)) return e;
    for (int k = 0; k < 10; ++k)
      if (used_ & (1u << k)) m.encodings.push_back(static_cast<Encoding>(k));
    m.total_uncompressed_size = uncompressed_;
    m.total_compressed_size = compressed_;
    Statistics s;
    s.null_count = null_count_;
    statistics(s);
    m.statistics = std::move(s);
    out.file_offset = 0;
    out.meta_data = std::move(m);
    // Reached only when all was written. After an error the chunk is left half done, and Writer
    // refuses further work.
    pages_.clear();
    pages_bytes_ = 0;
    chunk_values_ = null_count_ = uncompressed_ = compressed_ = 0;
    used_ = 0;
    resetChunk();
    return {};
  }

 protected:
  // Bytes the current page's values take encoded (an estimate for dictionary indices).
  virtual int64_t pageBytes() const = 0;
  virtual int64_t dictBytes() const = 0;
  virtual bool usedDictionary() const = 0;
  // Appends the current page's values section and says how they are encoded.
  virtual Encoding pageValues(std::string& out) = 0;
  virtual void dictionaryPage(std::string& out, int32_t* count) = 0;
  virtual void statistics(Statistics& s) = 0;
  virtual void resetChunk() = 0;

  // Definition levels of n slots (1 where valid) of which `nulls` are null.
  void putLevels(const uint8_t* valid, size_t n, size_t nulls) {
    // A REQUIRED column has no levels, yet its slots still count. Nulls count as slots too, so the
    // page and the chunk report slots, not values present.
    if (col_.optional) {
      if (nulls == 0)
        defs_.putRepeated(1, n);
      else
        for (size_t i = 0; i < n; ++i) defs_.put(valid[i]);
    }
    page_slots_ += static_cast<int64_t>(n);
    chunk_values_ += static_cast<int64_t>(n);
    null_count_ += static_cast<int64_t>(nulls);
  }

  Error finishPage() {
    body_.clear();
    if (col_.optional) {
      // Four bytes are held open for the levels' length, known once the encoder is done. 20 bytes
      // of levels make a body of 24 and a stored length of 20.
      body_.append(4, '\0');
      defs_.finish(body_);
      const uint32_t len = static_cast<uint32_t>(body_.size() - 4);
      std::memcpy(body_.data(), &len, 4);
      used_ |= 1u << static_cast<int>(Encoding::Rle);
    }
    // Asked before the header is built, as pageValues may give up the dictionary and answer Plain.
    const Encoding enc = pageValues(body_);
    used_ |= 1u << static_cast<int>(enc);
    PageHeader h;
    h.type = PageType::DataPage;
    h.data_page_header = DataPageHeader{static_cast<int32_t>(page_slots_), enc, Encoding::Rle, Encoding::Rle};
    page_slots_ = 0;
    std::string page;
    if (Error e = compressPage(h, page)) return e;
    pages_bytes_ += static_cast<int64_t>(page.size());
    pages_.push_back(std::move(page));
    return {};
  }

  const Column& col_;
  const WriteOptions& opt_;

 private:
  // The page: its header and body_ compressed, in a string of just that size
  // (it is held until the row group is written). Both sizes are counted.
  Error compressPage(PageHeader& h, std::string& out) {
    if (body_.size() > static_cast<size_t>(INT32_MAX))
      return tooLarge(lib::format("column %q: a page exceeds 2 GiB", col_.name));
    std::string& packed = scratch_.compressed;
    packed.clear();
    if (Error e = compress(codec_, opt_.zstd_level, body_, packed)) return e;
    h.uncompressed_page_size = static_cast<int32_t>(body_.size());
    h.compressed_page_size = static_cast<int32_t>(packed.size());
    std::string header;
    encodePageHeader(h, header);
    out.reserve(header.size() + packed.size());
    out = header;
    out += packed;
    // The header counts in both totals: a 20-byte header, a 1000-byte body and 300 bytes packed
    // add 1020 and 320.
    uncompressed_ += static_cast<int64_t>(header.size() + body_.size());
    compressed_ += static_cast<int64_t>(out.size());
    return {};
  }

  Codec codec_;
  // One bit is enough: a level is 0 for null or 1 for present.
  RleEncoder defs_{1};
  int64_t page_slots_ = 0;
  int64_t chunk_values_ = 0;
  int64_t null_count_ = 0;
  int64_t uncompressed_ = 0;
  int64_t compressed_ = 0;
  uint32_t used_ = 0;  // encodings, as bits
  std::vector<std::string> pages_;
  int64_t pages_bytes_ = 0;
  PageScratch& scratch_;
  std::string& body_;
};

namespace {

// Physical values of type T: bool, int32_t, int64_t, float, double, or
// std::string_view for BYTE_ARRAY and FIXED_LEN_BYTE_ARRAY.
template <class T>
class TypedWriter final : public ColumnWriter {
 public:
  static constexpr bool kBytes = std::is_same_v<T, std::string_view>;
  static constexpr bool kBool = std::is_same_v<T, bool>;

  TypedWriter(const Column& c, const WriteOptions& o, PageScratch& s)
      : ColumnWriter(c, o, s),
        fixed_(c.physical == PhysicalType::FixedLenByteArray),
        order_(orderOf(c)),
        dict_allowed_(o.dictionary && !kBool && c.conversion != Conversion::Null) {
    resetChunk();
  }

  // Works in strides of 4096 slots: extract fills valid_ and vals_, then the values go to plain_
  // or through the dictionary. String values may be views of the batch's memory or of scratch_, so
  // none is kept past the stride without a copy. An error leaves earlier strides in place, so the
  // column cannot go on after one.
  Error append(const arrow::ArrayData& a, int64_t b, int64_t e) override {
    for (int64_t s = b; s < e; s += kStride) {
      const int64_t end = std::min(e, s + kStride);
      valid_.clear();
      vals_.clear();
      scratch_.clear();
      if (!extract(a, s, end))
        return unsupported(lib::format("column %q: a value does not fit the column's Parquet type %s", col_.name,
                                       physicalTypeName(col_.physical)));
      // A REQUIRED column has no levels to mark a null with.
      if (!col_.optional && std::find(valid_.begin(), valid_.end(), 0) != valid_.end())
        return Error(lib::format("column %q is not nullable but holds a null", col_.name));
      if (!dict_on_) {
        // PLAIN pages break only between slices: levels and values go in whole.
        putLevels(valid_.data(), valid_.size(), valid_.size() - vals_.size());
        for (const T& v : vals_) stats(v);
        if constexpr (kBytes || kBool) {
          for (const T& v : vals_) plainPut(v);
        } else {
          plain_.append(reinterpret_cast<const char*>(vals_.data()), vals_.size() * sizeof(T));
        }
      } else {
        // Slot by slot here, because the page may have to end right behind the value that takes
        // the dictionary past its bound. vi moves on valid slots alone.
        size_t vi = 0;
        for (uint8_t ok : valid_) {
          putLevels(&ok, 1, ok ? 0 : 1);
          if (!ok) continue;
          add(vals_[vi++]);
          if (fallback_) {
            // The dictionary outgrew its bound: its pages stay, the rest is PLAIN.
            fallback_ = false;
            // Done while dict_on_ is still set, so that pageValues sees the indices gathered so
            // far. The values left in this stride then go to plain_ through add.
            if (Error err = finishPage()) return err;
            dict_on_ = false;
          }
        }
      }
      // Mostly distinct values make a dictionary that cannot pay: give it up
      // early rather than hash a whole page of them.
      if (dict_on_ && dict_pages_ == 0 && indices_.size() >= kStride && dict_.size() * 4 > indices_.size() * 3)
        dropDictionary();
      // Looked at once per stride, so a page can overrun the bound by nearly a stride: 32768 bytes
      // for int64 in PLAIN.
      if (pageBytes() >= opt_.page_bytes)
        if (Error err = finishPage()) return err;
    }
    return {};
  }

 protected:
  int64_t pageBytes() const override {
    // A rough figure, with one spare bit per index and one byte more. With a 7-bit width, 1000
    // indices count as 1001 bytes.
    if (dict_on_) return static_cast<int64_t>(indices_.size()) * (bitWidth(dict_.size()) + 1) / 8 + 1;
    if constexpr (kBool) return (bool_count_ + 7) / 8;
    return static_cast<int64_t>(plain_.size());
  }
  int64_t dictBytes() const override { return dict_.plainBytes(fixed_); }
  bool usedDictionary() const override { return dict_pages_ > 0; }

  Encoding pageValues(std::string& out) override {
    if (dict_on_) {
      // A dictionary that does not shrink the first page is dropped for the chunk.
      const int64_t bw = std::max(1, bitWidth(dict_.size() - 1));
      // 1000 int64 values with 100 distinct need 800 bytes of dictionary and 875 of 7-bit indices
      // against 8000 PLAIN, so the dictionary stays. A first page of nulls alone compares 0 with 0
      // and drops it. Later pages skip the test, since earlier ones already need the dictionary.
      if (dict_pages_ == 0 &&
          dict_.plainBytes(fixed_) + static_cast<int64_t>(indices_.size()) * bw / 8 >= page_plain_) {
        dropDictionary();
      } else {
        // The width goes ahead of the runs and is the one for the dictionary at this point. Later
        // pages may use a wider one; entries are only added, so these indices stay right.
        out.push_back(static_cast<char>(bw));
        RleEncoder enc(static_cast<int>(bw));
        for (uint32_t i : indices_) enc.put(i);
        enc.finish(out);
        indices_.clear();
        page_plain_ = 0;
        ++dict_pages_;
        return Encoding::RleDictionary;
      }
    }
    if constexpr (kBool) {
      // Ten booleans leave two bits in bool_bits_ after one full byte; they go out padded with
      // zeros, and the next page starts on a fresh byte.
      if (bool_count_ % 8 != 0) plain_.push_back(static_cast<char>(bool_bits_));
      bool_bits_ = 0;
      bool_count_ = 0;
    }
    out.append(plain_);
    plain_.clear();
    page_plain_ = 0;
    return Encoding::Plain;
  }

  void dictionaryPage(std::string& out, int32_t* count) override {
    *count = static_cast<int32_t>(dict_.size());
    for (uint32_t i = 0; i < dict_.size(); ++i) plainAppend(out, dict_.at(i));
  }

  void statistics(Statistics& s) override {
    if (order_ == Order::Float) s.nan_count = nan_count_;
    if (!has_minmax_ || order_ == Order::None) return;
    std::string lo, hi;
    if constexpr (kBytes) {
      if (min_.size() > kMaxStatBytes || max_.size() > kMaxStatBytes) return;
      lo = min_;
      hi = max_;
    } else {
      T mn = min_, mx = max_;
      if constexpr (std::is_floating_point_v<T>) {
        // Zero bounds are written as -0 and +0, whichever zero was seen.
        if (mn == 0) mn = -T(0);
        if (mx == 0) mx = T(0);
      }
      plainAppend(lo, mn);
      plainAppend(hi, mx);
    }
    s.min_value = std::move(lo);
    s.max_value = std::move(hi);
  }

  // Each chunk tries the dictionary afresh, even if the last one gave it up. min_ and max_ keep
  // stale values that has_minmax_ masks.
  void resetChunk() override {
    dict_.clear();
    dict_on_ = dict_allowed_;
    dict_pages_ = 0;
    indices_.clear();
    plain_.clear();
    page_plain_ = 0;
    has_minmax_ = false;
    nan_count_ = 0;
  }

 private:
  bool extract(const arrow::ArrayData& a, int64_t b, int64_t e) {
    const arrow::DataType& t = valueType(a);
    if constexpr (kBool) {
      return collect<T>(a, b, e, valid_, vals_, [](const arrow::ArrayData& s, int64_t j, bool* v) {
        *v = s.bool_value(j);
        return true;
      });
    } else if constexpr (std::is_same_v<T, int32_t>) {
      switch (t.id) {
        case TypeId::Null:
          return collect<T>(a, b, e, valid_, vals_, [](const arrow::ArrayData&, int64_t, int32_t*) { return true; });
        case TypeId::Int8:
          return ints<int8_t>(a, b, e);
        case TypeId::Int16:
          return ints<int16_t>(a, b, e);
        case TypeId::UInt8:
          return ints<uint8_t>(a, b, e);
        case TypeId::UInt16:
          return ints<uint16_t>(a, b, e);
        case TypeId::Int32:
        case TypeId::UInt32:
        case TypeId::Date32:
          // A uint32 keeps its bits: 4000000000 is stored as -294967296, and less() compares it as
          // unsigned in a column of unsigned order.
          return ints<int32_t>(a, b, e);
        case TypeId::Date64:
          return collect<T>(a, b, e, valid_, vals_, [](const arrow::ArrayData& s, int64_t j, int32_t* v) {
            const int64_t ms = s.value<int64_t>(j);
            // Division truncates towards zero, so a negative remainder takes off one more day: -1
            // ms gives 0 - 1 = -1, the day before the epoch, and -86400000 ms gives -1 as well.
            const int64_t days = ms / 86400000 - (ms % 86400000 < 0 ? 1 : 0);
            *v = static_cast<int32_t>(days);
            return days == *v;
          });
        case TypeId::Time32:
          return t.unit == arrow::TimeUnit::Second ? thousandfold(a, b, e) : ints<int32_t>(a, b, e);
        default:  // decimals of precision 9 or less
          return decimals(a, b, e);
      }
    } else if constexpr (std::is_same_v<T, int64_t>) {
      switch (t.id) {
        case TypeId::Int64:
        case TypeId::UInt64:
        case TypeId::Time64:
          return ints<int64_t>(a, b, e);
        case TypeId::Timestamp:
          return t.unit == arrow::TimeUnit::Second ? thousandfold(a, b, e) : ints<int64_t>(a, b, e);
        default:  // decimals of precision 18 or less
          return decimals(a, b, e);
      }
    } else if constexpr (std::is_same_v<T, float>) {
      if (t.id == TypeId::Float16)
        return collect<T>(a, b, e, valid_, vals_, [](const arrow::ArrayData& s, int64_t j, float* v) {
          *v = arrow::halfToFloat(s.value<uint16_t>(j));
          return true;
        });
      return ints<float>(a, b, e);
    } else if constexpr (std::is_same_v<T, double>) {
      return ints<double>(a, b, e);
    } else {
      switch (t.id) {
        case TypeId::FixedSizeBinary:
          return collect<T>(
              a, b, e, valid_, vals_, [w = t.byte_width](const arrow::ArrayData& s, int64_t j, std::string_view* v) {
                *v = std::string_view(reinterpret_cast<const char*>(s.fixedBytes(j, w)), static_cast<size_t>(w));
                return true;
              });
        case TypeId::Decimal32:
        case TypeId::Decimal64:
        case TypeId::Decimal128:
        case TypeId::Decimal256: {
          // Big-endian bytes built in scratch_, viewed once all are there.
          const int n = col_.type_length;
          // Offsets and not views, since scratch_ may move while it grows.
          std::vector<size_t> at;
          const bool ok =
              collect<T>(a, b, e, valid_, vals_, [&](const arrow::ArrayData& s, int64_t j, std::string_view*) {
                uint8_t le[32];
                loadDecimal(s, j, le);
                at.push_back(scratch_.size());
                // Going from byte n - 1 down to 0 turns little-endian into big-endian: 258 in two
                // bytes is 02 01 and becomes 01 02.
                for (int k = n - 1; k >= 0; --k) scratch_.push_back(static_cast<char>(le[k]));
                return fitsIn(le, n);
              });
          // A value that does not fit ends the slice early: fewer are placed than there are slots.
          if (!ok) return false;
          for (size_t i = 0; i < vals_.size(); ++i) vals_[i] = std::string_view(scratch_).substr(at[i], n);
          return true;
        }
        default:
          return collect<T>(a, b, e, valid_, vals_, [](const arrow::ArrayData& s, int64_t j, std::string_view* v) {
            *v = s.bytes_value(j);
            return true;
          });
      }
    }
  }

  // Seconds (stored as T) in milliseconds, refused past T's range.
  bool thousandfold(const arrow::ArrayData& a, int64_t b, int64_t e) {
    return collect<T>(a, b, e, valid_, vals_, [](const arrow::ArrayData& s, int64_t j, T* v) {
      // The builtin returns true on overflow. For int32, 2147483 seconds still fit and 2147484 do
      // not.
      return !__builtin_mul_overflow(s.value<T>(j), T{1000}, v);
    });
  }

  // Decimals' unscaled values as T, refused when they do not fit.
  bool decimals(const arrow::ArrayData& a, int64_t b, int64_t e) {
    return collect<T>(a, b, e, valid_, vals_, [](const arrow::ArrayData& s, int64_t j, T* v) {
      uint8_t le[32];
      loadDecimal(s, j, le);
      std::memcpy(v, le, sizeof(T));
      return fitsIn(le, sizeof(T));
    });
  }

  // Values stored as S, taken as T.
  template <class S>
  bool ints(const arrow::ArrayData& a, int64_t b, int64_t e) {
    // S carries the sign: a uint8 of 200 widens to 200, where int8 would read -56.
    return collect<T>(a, b, e, valid_, vals_, [](const arrow::ArrayData& s, int64_t j, T* v) {
      *v = static_cast<T>(s.value<S>(j));
      return true;
    });
  }

  // The page so far re-encoded PLAIN, and no dictionary for the rest of the chunk.
  void dropDictionary() {
    // Runs only before the chunk's first dictionary page, so no finished page is left without its
    // dictionary. append gets here when distinct values pass three quarters: 3073 of 4096, as
    // 12292 exceeds 12288. The values are read back through dict_, so it is cleared afterwards.
    for (uint32_t i : indices_) plainPut(dict_.at(i));
    indices_.clear();
    dict_.clear();
    dict_on_ = false;
  }

  void add(const T& v) {
    stats(v);
    if (dict_on_) {
      // page_plain_ grows by what the value would take PLAIN: "abc" counts 7 bytes with its length
      // prefix and 3 at fixed width. The value that breaks the bound is still indexed; fallback_
      // then has append end the page behind it.
      indices_.push_back(dict_.put(v));
      if constexpr (kBytes)
        page_plain_ += static_cast<int64_t>(v.size()) + (fixed_ ? 0 : 4);
      else
        page_plain_ += sizeof(T);
      if (dict_.plainBytes(fixed_) > opt_.dictionary_bytes) fallback_ = true;
      return;
    }
    plainPut(v);
  }

  void plainPut(const T& v) {
    if constexpr (kBool) {
      // Packed from the lowest bit up: true, false, true gives 5. The byte goes to plain_ on the
      // eighth value.
      if (v) bool_bits_ |= static_cast<uint8_t>(1u << (bool_count_ % 8));
      if (++bool_count_ % 8 == 0) {
        plain_.push_back(static_cast<char>(bool_bits_));
        bool_bits_ = 0;
      }
    } else {
      plainAppend(plain_, v);
    }
  }

  void plainAppend(std::string& out, const T& v) const {
    if constexpr (kBytes) {
      if (!fixed_) {
        const uint32_t n = static_cast<uint32_t>(v.size());
        out.append(reinterpret_cast<const char*>(&n), 4);
      }
      out.append(v);
    } else if constexpr (kBool) {
      out.push_back(v ? 1 : 0);
    } else {
      out.append(reinterpret_cast<const char*>(&v), sizeof(T));
    }
  }

  static bool signedBytesLess(std::string_view a, std::string_view b) {
    // Flipping the top bit makes negative values sort below positive ones: the first byte of ff ff
    // (-1) becomes 7f, that of 00 01 (1) becomes 80. The remaining bytes compare unsigned. Both
    // values need the same, non-zero length.
    const auto fa = static_cast<uint8_t>(a[0]) ^ 0x80, fb = static_cast<uint8_t>(b[0]) ^ 0x80;
    return fa != fb ? fa < fb : a.substr(1) < b.substr(1);
  }

  bool less(const T& a, const T& b) const {
    if constexpr (kBytes) {
      return order_ == Order::SignedBytes ? signedBytesLess(a, b) : a < b;
    } else if constexpr (std::is_integral_v<T> && !kBool) {
      if (order_ == Order::Unsigned)
        return static_cast<std::make_unsigned_t<T>>(a) < static_cast<std::make_unsigned_t<T>>(b);
      return a < b;
    } else {
      return a < b;
    }
  }

  // A NaN is only counted. Taken as the first value it would stay as both bounds, since no
  // less-than comparison with it is true.
  void stats(const T& v) {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) {
        ++nan_count_;
        return;
      }
    }
    if (!has_minmax_) {
      has_minmax_ = true;
      setMin(v);
      setMax(v);
      return;
    }
    if (less(v, minRef())) setMin(v);
    if (less(maxRef(), v)) setMax(v);
  }

  // min_ and max_ own their bytes: the values they came from do not outlive the batch.
  using Stored = std::conditional_t<kBytes, std::string, T>;
  T minRef() const {
    if constexpr (kBytes)
      return std::string_view(min_);
    else
      return min_;
  }
  T maxRef() const {
    if constexpr (kBytes)
      return std::string_view(max_);
    else
      return max_;
  }
  void setMin(const T& v) { min_ = Stored(v); }
  void setMax(const T& v) { max_ = Stored(v); }

  const bool fixed_;
  const Order order_;
  const bool dict_allowed_;
  std::vector<uint8_t> valid_;
  std::vector<T> vals_;
  // Big-endian decimal bytes that vals_ points into. It hides the base class's private PageScratch
  // of the same name.
  std::string scratch_;
  // Booleans are never dictionary-encoded; the member only keeps the code uniform.
  Dict<std::conditional_t<kBool, uint8_t, T>> dict_;
  bool dict_on_ = false;
  bool fallback_ = false;
  // Pages of this chunk that hold indices. Above 0, the dictionary must be written and can no
  // longer be dropped.
  int dict_pages_ = 0;
  std::vector<uint32_t> indices_;
  int64_t page_plain_ = 0;  // what the page's values would take PLAIN encoded
  std::string plain_;
  uint8_t bool_bits_ = 0;
  int64_t bool_count_ = 0;
  bool has_minmax_ = false;
  Stored min_{};
  Stored max_{};
  int64_t nan_count_ = 0;
};

std::unique_ptr<ColumnWriter> makeColumnWriter(const Column& c, const WriteOptions& o, PageScratch& s) {
  switch (c.physical) {
    case PhysicalType::Boolean:
      return std::make_unique<TypedWriter<bool>>(c, o, s);
    case PhysicalType::Int32:
      return std::make_unique<TypedWriter<int32_t>>(c, o, s);
    case PhysicalType::Int64:
      return std::make_unique<TypedWriter<int64_t>>(c, o, s);
    case PhysicalType::Float:
      return std::make_unique<TypedWriter<float>>(c, o, s);
    case PhysicalType::Double:
      return std::make_unique<TypedWriter<double>>(c, o, s);
    default:
      return std::make_unique<TypedWriter<std::string_view>>(c, o, s);
  }
}

}  // namespace

}  // namespace detail

// ---------------------------------------------------------------- the file

Writer::Writer(std::shared_ptr<const arrow::Schema> schema, Sink& sink, WriteOptions options)
    : schema_(std::move(schema)), sink_(sink), options_(std::move(options)) {}

// It writes nothing: a file that close() did not finish has no footer.
Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Writer::open(std::shared_ptr<const arrow::Schema> schema, Sink& sink,
                                             WriteOptions options) {
  if (!schema) return fail(Error("parquet: no schema to write"));
  auto columns = columnsForArrow(*schema);
  if (!columns) return fail(columns.error());
  // With a bound of 0, write would cut slices of no rows and never advance.
  options.row_group_rows = std::max<int64_t>(options.row_group_rows, 1);
  options.page_bytes = std::max<int64_t>(options.page_bytes, 1);
  std::unique_ptr<Writer> w(new Writer(std::move(schema), sink, std::move(options)));
  // The column writers hold references into columns_ and options_, so both have to be in place in
  // the Writer before they are made.
  w->columns_ = std::move(*columns);
  w->scratch_ = std::make_unique<detail::PageScratch>();
  for (const Column& c : w->columns_) w->writers_.push_back(detail::makeColumnWriter(c, w->options_, *w->scratch_));
  if (Error e = w->emit(detail::kMagic)) return fail(e);
  return w;
}

Error Writer::emit(std::string_view bytes) {
  if (Error e = sink_.write(bytes)) return e;
  offset_ += static_cast<int64_t>(bytes.size());
  return {};
}

int64_t Writer::bufferedBytes() const {
  int64_t n = 0;
  for (const auto& w : writers_) n += w->buffered();
  return n;
}

Error Writer::write(const arrow::RecordBatch& batch) {
  if (error_) return error_;
  if (closed_) return Error("parquet: write after close");
  // These checks come before any column is touched and do not set error_, so a refused batch
  // leaves the writer usable.
  if (batch.columns.size() != columns_.size())
    return Error(lib::format("parquet: a batch of %d columns for a file of %d", batch.columns.size(), columns_.size()));
  for (size_t c = 0; c < columns_.size(); ++c) {
    const auto& col = batch.columns[c];
    if (!col || !col->type->equals(*schema_->fields[c].type) || col->length != batch.num_rows)
      return Error(lib::format("parquet: column %q of the batch does not match the file's schema", columns_[c].name));
  }
  int64_t at = 0;
  while (at < batch.num_rows) {
    // Slices keep a large batch from overrunning the row group's byte bound.
    const int64_t n = std::min({batch.num_rows - at, options_.row_group_rows - group_rows_, detail::kSliceRows});
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (Error e = writers_[c]->append(*batch.columns[c], at, at + n)) {
        // Kept for good: some columns may have taken the slice and others not, so no valid row
        // group can follow.
        error_ = e;
        return e;
      }
    }
    at += n;
    group_rows_ += n;
    rows_ += n;
    if (group_rows_ >= options_.row_group_rows || bufferedBytes() >= options_.row_group_bytes)
      if (Error e = flushRowGroup()) {
        error_ = e;
        return e;
      }
  }
  return {};
}

Error Writer::flushRowGroup() {
  // Also keeps close() from adding an empty row group after a flush or to a file with no rows.
  if (group_rows_ == 0) return {};
  RowGroup rg;
  rg.num_rows = group_rows_;
  rg.file_offset = offset_;
  const int64_t start = offset_;
  auto emit = [this](std::string_view b) { return this->emit(b); };
  for (auto& w : writers_) {
    ColumnChunk& cc = rg.columns.emplace_back();
    // emit moves offset_ on, so each chunk starts where the last one ended.
    if (Error e = w->flush(emit, offset_, cc)) return e;
    rg.total_byte_size += cc.meta_data->total_uncompressed_size;
  }
  rg.total_compressed_size = offset_ - start;
  // The ordinal is an int16: groups 0 to 32767 have one, later ones go without.
  if (row_groups_.size() < 32768) rg.ordinal = static_cast<int16_t>(row_groups_.size());
  row_groups_.push_back(std::move(rg));
  group_rows_ = 0;
  return {};
}

Error Writer::close() {
  if (error_) return error_;
  if (closed_) return {};
  // Set before the flush, so a second close() adds no second footer; it returns the kept error, if
  // there is one.
  closed_ = true;
  if (Error e = flushRowGroup()) {
    error_ = e;
    return e;
  }
  FileMetaData m;
  m.version = 1;
  m.schema = schemaElements(columns_);
  m.num_rows = rows_;
  m.row_groups = std::move(row_groups_);
  for (const auto& [k, v] : schema_->metadata) m.key_value_metadata.push_back({k, v});
  if (!options_.created_by.empty()) m.created_by = options_.created_by;
  m.column_orders.assign(columns_.size(), 1);  // TYPE_ORDER
  std::string footer = encodeFileMetaData(m);
  // Taken before the trailer is added, so it counts the metadata alone. A reader starts from the
  // last eight bytes, this length and the magic, and steps back by it.
  const uint32_t len = static_cast<uint32_t>(footer.size());
  footer.append(reinterpret_cast<const char*>(&len), 4);
  footer.append(detail::kMagic);
  if (Error e = emit(footer)) {
    error_ = e;
    return e;
  }
  return {};
}

}  // namespace lib::parquet
