/*
 * Reads and writes flatbuffers. On the reading side, Table and Vector are light views holding a
 * pointer to a Buffer; they follow relative offsets on demand, record the first problem in that
 * Buffer and return an empty value. Callers therefore check Buffer::failed() to tell a missing
 * field from a broken one, and must keep the Buffer and its bytes alive. On the writing side,
 * Builder collects nodes named by index, and finish() lays them out recursively from the root,
 * patching each offset once its target's position is known.
 */
#include "lib/arrow/flatbuf.h"

#include <algorithm>

namespace lib::arrow::fb {

// ---------------------------------------------------------------- reader

Table Vector::table(uint32_t i) const {
  // Offsets are 4 bytes wide, so a vector viewed with any other element size holds no tables and
  // yields an absent one, without recording an error.
  if (!buf_ || i >= count_ || elem_size_ != 4) return {};
  const uint64_t p = pos_ + uint64_t{i} * 4;
  const uint32_t off = buf_->load<uint32_t>(p);
  if (buf_->failed()) return {};
  return Table::at(*buf_, p + off);
}

std::string_view Vector::string(uint32_t i) const {
  if (!buf_ || i >= count_ || elem_size_ != 4) return {};
  const uint64_t p = pos_ + uint64_t{i} * 4;
  // An offset counts from the slot that stores it, not from the start of the vector. If this load
  // fails it returns 0 and records the error, which the check below picks up.
  const uint64_t target = p + buf_->load<uint32_t>(p);
  const uint32_t len = buf_->load<uint32_t>(target);
  if (buf_->failed() || !buf_->inBounds(target + 4, len)) {
    buf_->fail("flatbuffer string out of bounds");
    return {};
  }
  return buf_->bytes().substr(target + 4, len);
}

Table Table::root(const Buffer& buf) {
  const uint32_t off = buf.load<uint32_t>(0);
  if (buf.failed()) return {};
  return at(buf, off);
}

Table Table::at(const Buffer& buf, uint64_t pos) {
  if (!buf.inBounds(pos, 4)) {
    buf.fail("flatbuffer table out of bounds");
    return {};
  }
  // The offset is signed and is subtracted, so a vtable may lie before or after its table. A table
  // at 24 storing 12 has its vtable at 12.
  const int64_t soff = buf.load<int32_t>(pos);
  const int64_t vt = static_cast<int64_t>(pos) - soff;
  if (vt < 0 || !buf.inBounds(static_cast<uint64_t>(vt), 4)) {
    buf.fail("flatbuffer vtable out of bounds");
    return {};
  }
  const uint16_t vt_size = buf.load<uint16_t>(static_cast<uint64_t>(vt));
  const uint16_t table_size = buf.load<uint16_t>(static_cast<uint64_t>(vt) + 2);
  // The vtable starts with two 16-bit sizes, so it has at least 4 bytes and an even length, and a
  // table has at least the 4 bytes of its own offset. Checking the whole vtable here lets
  // fieldPos() rely on vtable_size_.
  if (vt_size < 4 || (vt_size & 1) != 0 || !buf.inBounds(static_cast<uint64_t>(vt), vt_size) || table_size < 4 ||
      !buf.inBounds(pos, table_size)) {
    buf.fail("flatbuffer vtable malformed");
    return {};
  }
  Table t;
  t.buf_ = &buf;
  t.pos_ = pos;
  t.vtable_ = static_cast<uint64_t>(vt);
  t.vtable_size_ = vt_size;
  return t;
}

// Entries follow the 4 header bytes, 2 bytes per slot: slot 3 is at 10 and needs a vtable of at
// least 12 bytes. A shorter vtable means the writer did not know the field, which counts as absent
// and not as an error. Since a stored offset of 0 also means absent, 0 can serve as the result for
// both.
uint64_t Table::fieldPos(int slot) const {
  if (!buf_ || slot < 0) return 0;
  const uint64_t entry = 4 + 2 * static_cast<uint64_t>(slot);
  if (entry + 2 > vtable_size_) return 0;
  const uint16_t off = buf_->load<uint16_t>(vtable_ + entry);
  if (off == 0) return 0;
  return pos_ + off;
}

uint64_t Table::deref(uint64_t pos) const {
  const uint32_t off = buf_->load<uint32_t>(pos);
  if (buf_->failed()) return 0;
  const uint64_t target = pos + off;
  // Every kind of target starts with 4 bytes, either a length, a count or a vtable offset, so
  // these must be present before the caller loads them.
  if (!buf_->inBounds(target, 4)) {
    buf_->fail("flatbuffer offset out of bounds");
    return 0;
  }
  return target;
}

Table Table::table(int slot) const {
  const uint64_t p = fieldPos(slot);
  if (!p) return {};
  const uint64_t target = deref(p);
  return target ? at(*buf_, target) : Table{};
}

std::string_view Table::string(int slot) const {
  const uint64_t p = fieldPos(slot);
  if (!p) return {};
  const uint64_t target = deref(p);
  if (!target) return {};
  const uint32_t len = buf_->load<uint32_t>(target);
  if (!buf_->inBounds(target + 4, len)) {
    buf_->fail("flatbuffer string out of bounds");
    return {};
  }
  // The view points into the buffer's own bytes, without the terminating zero; nothing is copied.
  return buf_->bytes().substr(target + 4, len);
}

// The element size is not stored in a flatbuffer, so the caller must pass the one its schema
// implies. Use 4 for vectors of tables or strings, because Vector::table() and Vector::string()
// insist on it.
Vector Table::vector(int slot, uint32_t elem_size) const {
  const uint64_t p = fieldPos(slot);
  if (!p) return {};
  const uint64_t target = deref(p);
  if (!target) return {};
  const uint32_t count = buf_->load<uint32_t>(target);
  // The count is checked against the bytes present before anything uses it.
  if (!buf_->inBounds(target + 4, uint64_t{count} * elem_size)) {
    buf_->fail("flatbuffer vector out of bounds");
    return {};
  }
  return Vector(buf_, target + 4, count, elem_size);
}

// ---------------------------------------------------------------- writer

namespace {

// Adds zeros until size + phase is a multiple of align. The phase accounts for bytes that will be
// written before the part that needs the alignment.
void padTo(std::string& out, uint64_t align, uint64_t phase = 0) {
  while ((out.size() + phase) % align != 0) out += '\0';
}

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

// Overwrites bytes that are already in place and does not grow the string, so the space must have
// been reserved first.
template <class T>
void patch(std::string& out, uint64_t pos, T v) {
  std::memcpy(out.data() + pos, &v, sizeof(T));
}

}  // namespace

// A Ref is the node's index in nodes_. It exists only once the node is stored, so objects are
// built children first, and using only returned Refs rules out cycles in place().
Builder::Ref Builder::string(std::string_view s) {
  nodes_.push_back(Node{Node::String, std::string(s), 0, 1, {}, {}});
  return static_cast<Ref>(nodes_.size() - 1);
}

Builder::Ref Builder::table(std::vector<Field> fields) {
  nodes_.push_back(Node{Node::Table, {}, 0, 1, std::move(fields), {}});
  return static_cast<Ref>(nodes_.size() - 1);
}

Builder::Ref Builder::tableVector(std::vector<Ref> tables) {
  nodes_.push_back(Node{Node::TableVector, {}, 0, 1, {}, std::move(tables)});
  return static_cast<Ref>(nodes_.size() - 1);
}

Builder::Ref Builder::stringVector(const std::vector<std::string>& strings) {
  std::vector<Ref> refs;
  for (const auto& s : strings) refs.push_back(string(s));
  return tableVector(std::move(refs));  // laid out like a vector of tables: offsets
}

// The alignment is at least 4 because the count itself is a 32-bit value. The count is written as
// given, so it must agree with the number of elements in bytes.
Builder::Ref Builder::rawVector(std::string_view bytes, uint32_t count, uint32_t align) {
  nodes_.push_back(Node{Node::RawVector, std::string(bytes), count, std::max<uint32_t>(align, 4), {}, {}});
  return static_cast<Ref>(nodes_.size() - 1);
}

// Writes node r at the end of `out` and, after it, everything it refers to;
// returns the position that offsets to it must point at.
uint64_t Builder::place(std::string& out, Ref r) const {
  const Node& n = nodes_[r];
  switch (n.kind) {
    case Node::String: {
      padTo(out, 4);
      const uint64_t pos = out.size();
      put<uint32_t>(out, static_cast<uint32_t>(n.bytes.size()));
      out += n.bytes;
      // The terminating zero is part of the format but is not included in the length written
      // above.
      out += '\0';
      return pos;
    }
    case Node::RawVector: {
      // The count sits just before elements that must be aligned.
      padTo(out, n.align, 4);
      // For align 8 and 10 bytes already written, padding brings the size to 12: the count takes
      // 12 to 15 and the elements start at 16.
      const uint64_t pos = out.size();
      put<uint32_t>(out, n.count);
      out += n.bytes;
      return pos;
    }
    case Node::TableVector: {
      padTo(out, 4);
      const uint64_t pos = out.size();
      put<uint32_t>(out, static_cast<uint32_t>(n.refs.size()));
      const uint64_t slots = out.size();
      out.append(n.refs.size() * 4, '\0');
      // The slots are reserved first because the targets land behind them. Positions are kept as
      // indexes, since placing a target may reallocate out. A slot at 8 whose target is at 40
      // stores 32.
      for (size_t k = 0; k < n.refs.size(); ++k) {
        const uint64_t target = place(out, n.refs[k]);
        const uint64_t at = slots + k * 4;
        patch<uint32_t>(out, at, static_cast<uint32_t>(target - at));
      }
      return pos;
    }
    case Node::Table: {
      // Inline layout: the vtable offset, then fields by decreasing size so
      // that each is naturally aligned when the table starts 8-aligned.
      std::vector<Field> fields = n.fields;
      std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
        auto sz = [](const Field& f) { return f.size == 0 ? 4 : f.size; };
        return sz(a) > sz(b);
      });
      // The vtable reaches up to the highest slot used. Slots 0 and 3 give four entries, with 1
      // and 2 left at 0, which the reader takes as absent. Without fields there are no entries at
      // all.
      int max_slot = -1;
      for (const auto& f : fields) max_slot = std::max(max_slot, f.slot);
      std::vector<uint16_t> offsets(static_cast<size_t>(max_slot + 1), 0);
      std::string inline_bytes;
      inline_bytes.append(4, '\0');  // soffset
      bool has8 = false;
      for (const auto& f : fields) has8 |= f.size == 8;
      // Fills bytes 4 to 7, so the 8-byte fields, which sort first, begin at 8.
      if (has8) inline_bytes.append(4, '\0');
      std::vector<std::pair<uint64_t, Ref>> refs;  // inline position, target
      for (const auto& f : fields) {
        const uint8_t sz = f.size == 0 ? 4 : f.size;
        while (inline_bytes.size() % sz != 0) inline_bytes += '\0';
        // For an int64 in slot 1 and a reference in slot 0, the int64 sorts first and gets offset
        // 8, the reference gets 16, and the inline part is 20 bytes long. The vtable still lists
        // them by slot: 16, then 8.
        offsets[static_cast<size_t>(f.slot)] = static_cast<uint16_t>(inline_bytes.size());
        if (f.size == 0) {
          // For a reference, bits holds a Ref and not an offset. Its 4 bytes stay zero until the
          // target has been placed.
          refs.emplace_back(inline_bytes.size(), static_cast<Ref>(f.bits));
          inline_bytes.append(4, '\0');
        } else {
          inline_bytes.append(reinterpret_cast<const char*>(&f.bits), f.size);
        }
      }
      while (inline_bytes.size() % 4 != 0) inline_bytes += '\0';
      // The vtable goes first, the table right after it.
      padTo(out, 2);
      const uint64_t vt = out.size();
      put<uint16_t>(out, static_cast<uint16_t>(4 + 2 * offsets.size()));
      put<uint16_t>(out, static_cast<uint16_t>(inline_bytes.size()));
      for (uint16_t o : offsets) put<uint16_t>(out, o);
      // Up to 6 zeros may separate the vtable from the table. Readers are not affected, because
      // they find the vtable through the distance patched in below: a vtable at 12 and a table at
      // 24 store 12.
      padTo(out, 8);
      const uint64_t pos = out.size();
      out += inline_bytes;
      patch<int32_t>(out, pos, static_cast<int32_t>(pos - vt));
      // Targets are placed only after the inline part is written, so each offset is positive, as
      // the unsigned format requires. A node that is referenced twice is written twice.
      for (const auto& [at, target_ref] : refs) {
        const uint64_t target = place(out, target_ref);
        patch<uint32_t>(out, pos + at, static_cast<uint32_t>(target - (pos + at)));
      }
      return pos;
    }
  }
  return 0;
}

// Reserves the first 4 bytes for the root offset, which counts from position 0 and so equals the
// root's position. An empty root table puts its vtable at 4 and itself at 8. Nodes are only read,
// so the same Builder can finish again.
std::string Builder::finish(Ref root) const {
  std::string out;
  out.append(4, '\0');
  const uint64_t pos = place(out, root);
  patch<uint32_t>(out, 0, static_cast<uint32_t>(pos));
  padTo(out, 8);
  return out;
}

}  // namespace lib::arrow::fb
