/*
 * Converts Parquet's Thrift structures, the file metadata and the page headers, to and from plain
 * C++ structs. Reading runs on one thrift::Reader passed down through nested calls: each struct
 * hands its fields to a lambda that switches on the field id, and unknown ids are skipped. Errors
 * stay in the reader, so the field readers return nothing and the two decode functions check for
 * failure once at the end. Writing mirrors the same ids by hand, so a field added on one side
 * needs its twin on the other. The name functions at the end turn enum numbers into text for
 * messages.
 */
#include "lib/parquet/metadata.h"

#include "lib/base/format.h"
#include "lib/parquet/errors.h"
#include "lib/parquet/thrift.h"

namespace lib::parquet {

namespace {

using thrift::Type;

// Reads a field of the expected wire type into `out`, or passes over a field
// whose type differs (a newer writer's field this reader does not know).
bool isType(thrift::Reader& r, Type got, Type want) {
  // On false the value has already been skipped, so the caller must neither read nor skip it
  // again.
  if (got == want) return true;
  // A bool field's type carries its value: either bool type will do.
  if (want == Type::True && got == Type::False) return true;
  r.skip(got);
  return false;
}

// The number is cast unchecked, so a value with no enumerator is kept as it is. Code that switches
// on such an enum needs a default case.
template <class E>
void readEnum(thrift::Reader& r, Type t, E& out) {
  if (isType(r, t, Type::I32)) out = static_cast<E>(r.readI32());
}
// The optional stays empty when the field is missing or has another wire type, which keeps "not
// given" apart from 0.
template <class E>
void readEnum(thrift::Reader& r, Type t, std::optional<E>& out) {
  if (isType(r, t, Type::I32)) out = static_cast<E>(r.readI32());
}
void readI32(thrift::Reader& r, Type t, int32_t& out) {
  if (isType(r, t, Type::I32)) out = r.readI32();
}
void readI64(thrift::Reader& r, Type t, int64_t& out) {
  if (isType(r, t, Type::I64)) out = r.readI64();
}
void readI64(thrift::Reader& r, Type t, std::optional<int64_t>& out) {
  if (isType(r, t, Type::I64)) out = r.readI64();
}
void readString(thrift::Reader& r, Type t, std::string& out) {
  if (isType(r, t, Type::Binary)) out = std::string(r.readBinary());
}
void readString(thrift::Reader& r, Type t, std::optional<std::string>& out) {
  if (isType(r, t, Type::Binary)) out = std::string(r.readBinary());
}
void readBool(thrift::Reader& r, Type t, bool& out) {
  // A bool field has no bytes of its own; its value comes from the type in the field header.
  if (isType(r, t, Type::True)) out = thrift::Reader::fieldBool(t);
}

// Calls fn(elem_type) once per element of a list field.
template <class F>
void readList(thrift::Reader& r, Type t, F fn) {
  if (!isType(r, t, Type::List)) return;
  Type elem;
  int64_t n;
  if (!r.readListHeader(&elem, &n)) return;
  // The count comes from the file, so the loop also ends at the first reader error instead of
  // running through a huge claimed length. fn has to consume its element entirely, or the next one
  // is read from the wrong place.
  for (int64_t i = 0; i < n && !r.failed(); ++i) fn(elem);
}

// Calls fn(id, type) for each field of the struct at the reader.
template <class F>
void readStruct(thrift::Reader& r, F fn) {
  // fn must read or skip the value of every field it is given, because the next field header is
  // expected right behind it.
  r.beginStruct();
  int16_t id;
  Type t;
  while (r.nextField(&id, &t)) fn(id, t);
  r.endStruct();
}

// The member of a union whose members are empty structs (TimeUnit, ColumnOrder).
int16_t readUnitUnion(thrift::Reader& r) {
  // 0 means that no struct member was found. If several are present, the first one counts.
  int16_t which = 0;
  readStruct(r, [&](int16_t id, Type t) {
    if (which == 0 && t == Type::Struct) which = id;
    r.skip(t);
  });
  return which;
}

// Clears *ok for an unknown member but never sets it, so the caller has to start it at true. The
// Millis returned in that case is only a filler.
TimeUnitKind unitOf(int16_t member, bool* ok) {
  switch (member) {
    case 1:
      return TimeUnitKind::Millis;
    case 2:
      return TimeUnitKind::Micros;
    case 3:
      return TimeUnitKind::Nanos;
    default:
      *ok = false;
      return TimeUnitKind::Millis;
  }
}

// TimestampType and TimeType share their shape.
void readTemporal(thrift::Reader& r, LogicalType& lt) {
  bool have_unit = false;
  readStruct(r, [&](int16_t id, Type t) {
    if (id == 1) {
      readBool(r, t, lt.utc);
    } else if (id == 2 && isType(r, t, Type::Struct)) {
      bool ok = true;
      lt.unit = unitOf(readUnitUnion(r), &ok);
      have_unit = ok;
    } else {
      r.skip(t);
    }
  });
  // Without a known unit the number cannot be interpreted, so the type is demoted to Other rather
  // than left with a default unit.
  if (!have_unit) lt.kind = LogicalType::Kind::Other;
}

// Reads a union, so one member is expected. Members that are empty structs break out of the switch
// and share the skip at its end, while those with content consume it themselves and return.
void readLogicalType(thrift::Reader& r, LogicalType& lt) {
  using K = LogicalType::Kind;
  readStruct(r, [&](int16_t id, Type t) {
    // Once a kind is set, later members are passed over, so the first one wins.
    if (t != Type::Struct || lt.kind != K::None) {
      r.skip(t);
      return;
    }
    switch (id) {
      case 1:
        lt.kind = K::String;
        break;
      case 2:
        lt.kind = K::Map;
        break;
      case 3:
        lt.kind = K::List;
        break;
      case 4:
        lt.kind = K::Enum;
        break;
      case 5:
        lt.kind = K::Decimal;
        // Scale is field 1 and precision field 2, the same order as fields 7 and 8 of the schema
        // element.
        readStruct(r, [&](int16_t fid, Type ft) {
          if (fid == 1)
            readI32(r, ft, lt.scale);
          else if (fid == 2)
            readI32(r, ft, lt.precision);
          else
            r.skip(ft);
        });
        return;
      case 6:
        lt.kind = K::Date;
        break;
      case 7:
        lt.kind = K::Time;
        readTemporal(r, lt);
        return;
      case 8:
        lt.kind = K::Timestamp;
        readTemporal(r, lt);
        return;
      case 10:
        lt.kind = K::Integer;
        // The last branch leaves out field 1 because isType has already skipped a width of another
        // type; a second skip would lose the position.
        readStruct(r, [&](int16_t fid, Type ft) {
          if (fid == 1 && isType(r, ft, Type::I8))
            lt.bit_width = r.readI8();
          else if (fid == 2)
            readBool(r, ft, lt.is_signed);
          else if (fid != 1)
            r.skip(ft);
        });
        return;
      case 11:
        lt.kind = K::Unknown;
        break;
      case 12:
        lt.kind = K::Json;
        break;
      case 13:
        lt.kind = K::Bson;
        break;
      case 14:
        lt.kind = K::Uuid;
        break;
      case 15:
        lt.kind = K::Float16;
        break;
      default:
        // An unknown member keeps its id, so a caller can still tell which one the file had.
        lt.kind = K::Other;
        lt.other_id = id;
        break;
    }
    r.skip(t);
  });
}

// The name is the one field demanded here. Type, repetition and child count are optionals, and
// whether they form a valid tree is not checked at this level.
void readSchemaElement(thrift::Reader& r, SchemaElement& e) {
  bool have_name = false;
  readStruct(r, [&](int16_t id, Type t) {
    switch (id) {
      case 1:
        readEnum(r, t, e.type);
        break;
      case 2:
        readI32(r, t, e.type_length);
        break;
      case 3:
        readEnum(r, t, e.repetition);
        break;
      case 4:
        readString(r, t, e.name);
        have_name = true;
        break;
      case 5:
        // Stays empty when the file has no such field, so a missing count differs from a count of
        // 0.
        if (isType(r, t, Type::I32)) e.num_children = r.readI32();
        break;
      case 6:
        readEnum(r, t, e.converted_type);
        break;
      case 7:
        readI32(r, t, e.scale);
        break;
      case 8:
        readI32(r, t, e.precision);
        break;
      case 10:
        if (isType(r, t, Type::Struct)) readLogicalType(r, e.logical);
        break;
      default:
        r.skip(t);
    }
  });
  if (!have_name && !r.failed()) r.fail("schema element without a name");
}

// Each statistic is optional: a missing null count means unknown, which callers must not take for
// zero.
void readStatistics(thrift::Reader& r, Statistics& s) {
  readStruct(r, [&](int16_t id, Type t) {
    switch (id) {
      case 3:
        readI64(r, t, s.null_count);
        break;
      case 5:
        readString(r, t, s.max_value);
        break;
      case 6:
        readString(r, t, s.min_value);
        break;
      case 9:
        readI64(r, t, s.nan_count);
        break;
      default:
        r.skip(t);  // the legacy min/max (1, 2) are ordered signed: not used
    }
  });
}

void readColumnMetaData(thrift::Reader& r, ColumnMetaData& m) {
  // Bit i of seen is set when field i turns up, so the required fields can be tested with a single
  // mask at the end.
  unsigned seen = 0;
  readStruct(r, [&](int16_t id, Type t) {
    switch (id) {
      case 1:
        readEnum(r, t, m.type);
        break;
      case 2:
        readList(r, t, [&](Type et) {
          // An element of another type is skipped, which leaves the vector shorter than the list
          // in the file.
          if (isType(r, et, Type::I32)) m.encodings.push_back(static_cast<Encoding>(r.readI32()));
        });
        break;
      case 3:
        readList(r, t, [&](Type et) {
          if (isType(r, et, Type::Binary)) m.path_in_schema.emplace_back(r.readBinary());
        });
        break;
      case 4:
        readEnum(r, t, m.codec);
        break;
      case 5:
        readI64(r, t, m.num_values);
        break;
      case 6:
        readI64(r, t, m.total_uncompressed_size);
        break;
      case 7:
        readI64(r, t, m.total_compressed_size);
        break;
      case 9:
        readI64(r, t, m.data_page_offset);
        break;
      case 11:
        readI64(r, t, m.dictionary_page_offset);
        break;
      case 12:
        // The statistics object is created only when the field is there as a struct, so an empty
        // optional means the writer gave none.
        if (isType(r, t, Type::Struct)) readStatistics(r, m.statistics.emplace());
        break;
      default:
        r.skip(t);
        return;
    }
    // Shifting by the width of the type or more would be undefined, hence the bound.
    if (id < 32) seen |= 1u << id;
  });
  // Field 6, the uncompressed size, is read and marked but not demanded. The optional dictionary
  // offset and the statistics are left out too.
  constexpr unsigned kRequired = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 5 | 1u << 7 | 1u << 9;
  // An earlier reader error keeps its own message, as a cut-off struct would nearly always lack
  // fields as well.
  if ((seen & kRequired) != kRequired && !r.failed()) r.fail("column metadata lacks a required field");
}

// Nothing is required here, so meta_data can be empty after a successful read and has to be tested
// before use.
void readColumnChunk(thrift::Reader& r, ColumnChunk& c) {
  readStruct(r, [&](int16_t id, Type t) {
    switch (id) {
      case 1:
        readString(r, t, c.file_path);
        break;
      case 2:
        readI64(r, t, c.file_offset);
        break;
      case 3:
        if (isType(r, t, Type::Struct)) readColumnMetaData(r, c.meta_data.emplace());
        break;
      // Either encryption field marks the column as encrypted. Its content is skipped, so only the
      // fact is kept.
      case 8:
      case 9:
        c.encrypted = true;
        r.skip(t);
        break;
      default:
        r.skip(t);
    }
  });
}

void readRowGroup(thrift::Reader& r, RowGroup& g) {
  unsigned seen = 0;
  readStruct(r, [&](int16_t id, Type t) {
    switch (id) {
      case 1:
        readList(r, t, [&](Type et) {
          // The chunk is filled in place. The reference stays good because nothing is appended to
          // this vector until the chunk has been read.
          if (isType(r, et, Type::Struct)) readColumnChunk(r, g.columns.emplace_back());
        });
        break;
      case 2:
        readI64(r, t, g.total_byte_size);
        break;
      case 3:
        readI64(r, t, g.num_rows);
        break;
      case 5:
        readI64(r, t, g.file_offset);
        break;
      case 6:
        readI64(r, t, g.total_compressed_size);
        break;
      case 7:
        if (isType(r, t, Type::I16)) g.ordinal = r.readI16();
        break;
      default:
        r.skip(t);
        return;
    }
    // Only the ids named above get here, the largest being 7, so the shift stays in range.
    seen |= 1u << id;
  });
  // Bits 1 to 3 stand for the columns, the total byte size and the row count. The other fields are
  // optional.
  if ((seen & 0b1110) != 0b1110 && !r.failed()) r.fail("row group lacks a required field");
}

// Turns the error held by the reader into the function's result, so metadata read halfway is never
// returned.
Result<FileMetaData> finish(const thrift::Reader& r, std::string_view what, FileMetaData m) {
  if (r.failed()) return fail(malformed(lib::format("malformed %s: %s", what, r.error())));
  return m;
}

}  // namespace

// Builds the whole tree in one pass over the bytes. It checks the wire form and the presence of
// fields; whether counts, offsets and the schema agree with each other is left to the caller.
Result<FileMetaData> decodeFileMetaData(std::string_view bytes) {
  thrift::Reader r(bytes);
  FileMetaData m;
  unsigned seen = 0;
  readStruct(r, [&](int16_t id, Type t) {
    switch (id) {
      case 1:
        readI32(r, t, m.version);
        break;
      case 2:
        readList(r, t, [&](Type et) {
          if (isType(r, et, Type::Struct)) readSchemaElement(r, m.schema.emplace_back());
        });
        break;
      case 3:
        readI64(r, t, m.num_rows);
        break;
      case 4:
        readList(r, t, [&](Type et) {
          if (isType(r, et, Type::Struct)) readRowGroup(r, m.row_groups.emplace_back());
        });
        break;
      case 5:
        readList(r, t, [&](Type et) {
          if (!isType(r, et, Type::Struct)) return;
          // The entry is added before its fields are read, so one without a value stays in the
          // list with an empty optional.
          KeyValue& kv = m.key_value_metadata.emplace_back();
          readStruct(r, [&](int16_t fid, Type ft) {
            if (fid == 1)
              readString(r, ft, kv.key);
            else if (fid == 2)
              readString(r, ft, kv.value);
            else
              r.skip(ft);
          });
        });
        break;
      case 6:
        readString(r, t, m.created_by);
        break;
      case 7:
        readList(r, t, [&](Type et) {
          // Keeps the number of the union member for each column, or 0 when the union held no
          // struct.
          if (isType(r, et, Type::Struct)) m.column_orders.push_back(readUnitUnion(r));
        });
        break;
      case 8:
        // As with columns, only the presence of the encryption field is recorded.
        m.encrypted = true;
        r.skip(t);
        break;
      default:
        r.skip(t);
        return;
    }
    seen |= 1u << id;
  });
  // Bits 1 to 4 stand for version, schema, row count and row groups.
  if ((seen & 0b11110) != 0b11110 && !r.failed()) r.fail("file metadata lacks a required field");
  return finish(r, "file metadata", std::move(m));
}

// The input may run on past the header: reading stops where the struct ends, and *size then tells
// the caller where the page's data begins. *size is set only on success.
Result<PageHeader> decodePageHeader(std::string_view bytes, size_t* size) {
  thrift::Reader r(bytes);
  PageHeader h;
  unsigned seen = 0;
  readStruct(r, [&](int16_t id, Type t) {
    switch (id) {
      case 1:
        readEnum(r, t, h.type);
        break;
      case 2:
        readI32(r, t, h.uncompressed_page_size);
        break;
      case 3:
        readI32(r, t, h.compressed_page_size);
        break;
      case 4:
        if (isType(r, t, Type::I32)) h.crc = r.readI32();
        break;
      case 5:
        if (!isType(r, t, Type::Struct)) break;
        // The emplace runs when the lambda is created, before any field is read, so a struct
        // without fields still yields a header holding its defaults.
        readStruct(r, [&, &d = h.data_page_header.emplace()](int16_t fid, Type ft) {
          if (fid == 1)
            readI32(r, ft, d.num_values);
          else if (fid == 2)
            readEnum(r, ft, d.encoding);
          else if (fid == 3)
            readEnum(r, ft, d.definition_level_encoding);
          else if (fid == 4)
            readEnum(r, ft, d.repetition_level_encoding);
          else
            r.skip(ft);
        });
        break;
      case 7:
        if (!isType(r, t, Type::Struct)) break;
        readStruct(r, [&, &d = h.dictionary_page_header.emplace()](int16_t fid, Type ft) {
          if (fid == 1)
            readI32(r, ft, d.num_values);
          else if (fid == 2)
            readEnum(r, ft, d.encoding);
          else if (fid == 3)
            readBool(r, ft, d.is_sorted);
          else
            r.skip(ft);
        });
        break;
      case 8:
        if (!isType(r, t, Type::Struct)) break;
        // The version 2 header also gives the byte lengths of the level sections and the null and
        // row counts. They are stored as read, negative numbers included, so users must check them
        // against the page size.
        readStruct(r, [&, &d = h.data_page_header_v2.emplace()](int16_t fid, Type ft) {
          switch (fid) {
            case 1:
              readI32(r, ft, d.num_values);
              break;
            case 2:
              readI32(r, ft, d.num_nulls);
              break;
            case 3:
              readI32(r, ft, d.num_rows);
              break;
            case 4:
              readEnum(r, ft, d.encoding);
              break;
            case 5:
              readI32(r, ft, d.definition_levels_byte_length);
              break;
            case 6:
              readI32(r, ft, d.repetition_levels_byte_length);
              break;
            case 7:
              readBool(r, ft, d.is_compressed);
              break;
            default:
              r.skip(ft);
          }
        });
        break;
      default:
        r.skip(t);
        return;
    }
    seen |= 1u << id;
  });
  // Only the page type and the two sizes are demanded. Nothing here ties the type to the header
  // struct that belongs to it, so a caller must test that optional before using it.
  if ((seen & 0b1110) != 0b1110 && !r.failed()) r.fail("page header lacks a required field");
  if (r.failed()) return fail(malformed(lib::format("malformed page header: %s", r.error())));
  *size = r.position();
  return h;
}

// ---------------------------------------------------------------- writing

namespace {

// The reverse of unitOf: Millis is member 1, Micros 2 and Nanos 3, wrapped in a union struct under
// the given field id.
void writeTimeUnit(thrift::Writer& w, int16_t id, TimeUnitKind u) {
  w.fieldStruct(id);
  w.fieldEmptyStruct(u == TimeUnitKind::Millis ? 1 : u == TimeUnitKind::Micros ? 2 : 3);
  w.endStruct();
}

// Member ids must match the cases of readLogicalType. The caller keeps None and Other away, since
// they would leave an empty union behind.
void writeLogicalType(thrift::Writer& w, const LogicalType& lt) {
  using K = LogicalType::Kind;
  w.fieldStruct(10);
  switch (lt.kind) {
    case K::String:
      w.fieldEmptyStruct(1);
      break;
    case K::Map:
      w.fieldEmptyStruct(2);
      break;
    case K::List:
      w.fieldEmptyStruct(3);
      break;
    case K::Enum:
      w.fieldEmptyStruct(4);
      break;
    case K::Decimal:
      w.fieldStruct(5);
      w.fieldI32(1, lt.scale);
      w.fieldI32(2, lt.precision);
      w.endStruct();
      break;
    case K::Date:
      w.fieldEmptyStruct(6);
      break;
    case K::Time:
    case K::Timestamp:
      // Both kinds hold the UTC flag and a unit, as readTemporal expects, and differ only in the
      // member id.
      w.fieldStruct(lt.kind == K::Time ? 7 : 8);
      w.fieldBool(1, lt.utc);
      writeTimeUnit(w, 2, lt.unit);
      w.endStruct();
      break;
    case K::Integer: {
      // This 10 is the integer member inside the union, unrelated to the 10 above, which is the
      // schema element's field for the union itself.
      w.fieldStruct(10);
      w.fieldI8(1, lt.bit_width);
      w.fieldBool(2, lt.is_signed);
      w.endStruct();
      break;
    }
    case K::Unknown:
      w.fieldEmptyStruct(11);
      break;
    case K::Json:
      w.fieldEmptyStruct(12);
      break;
    case K::Bson:
      w.fieldEmptyStruct(13);
      break;
    case K::Uuid:
      w.fieldEmptyStruct(14);
      break;
    case K::Float16:
      w.fieldEmptyStruct(15);
      break;
    default:
      break;
  }
  w.endStruct();
}

void writeSchemaElement(thrift::Writer& w, const SchemaElement& e) {
  w.beginStruct();
  if (e.type) w.fieldI32(1, static_cast<int32_t>(*e.type));
  // An empty optional never equals a value, so groups without a physical type write no length.
  if (e.type == PhysicalType::FixedLenByteArray) w.fieldI32(2, e.type_length);
  if (e.repetition) w.fieldI32(3, static_cast<int32_t>(*e.repetition));
  w.fieldBinary(4, e.name);
  if (e.num_children) w.fieldI32(5, *e.num_children);
  if (e.converted_type) w.fieldI32(6, static_cast<int32_t>(*e.converted_type));
  // These two fields accompany the older converted type. A decimal given as a logical type carries
  // its own scale and precision in writeLogicalType.
  if (e.converted_type == ConvertedType::Decimal) {
    w.fieldI32(7, e.scale);
    w.fieldI32(8, e.precision);
  }
  // Other cannot be written back because its content was skipped on reading, so such a type is
  // dropped when metadata is re-encoded.
  if (e.logical.kind != LogicalType::Kind::None && e.logical.kind != LogicalType::Kind::Other)
    writeLogicalType(w, e.logical);
  w.endStruct();
}

void writeStatistics(thrift::Writer& w, int16_t id, const Statistics& s) {
  w.fieldStruct(id);
  // This tests for presence, not for the number: a null count of 0 is written.
  if (s.null_count) w.fieldI64(3, *s.null_count);
  if (s.max_value) w.fieldBinary(5, *s.max_value);
  if (s.min_value) w.fieldBinary(6, *s.min_value);
  if (s.nan_count) w.fieldI64(9, *s.nan_count);
  w.endStruct();
}

void writeColumnMetaData(thrift::Writer& w, const ColumnMetaData& m) {
  w.fieldStruct(3);
  w.fieldI32(1, static_cast<int32_t>(m.type));
  // The list header states the count up front, so exactly that many elements must follow.
  w.fieldList(2, thrift::Type::I32, m.encodings.size());
  for (Encoding e : m.encodings) w.elemI32(static_cast<int32_t>(e));
  w.fieldList(3, thrift::Type::Binary, m.path_in_schema.size());
  for (const auto& p : m.path_in_schema) w.elemBinary(p);
  w.fieldI32(4, static_cast<int32_t>(m.codec));
  w.fieldI64(5, m.num_values);
  w.fieldI64(6, m.total_uncompressed_size);
  w.fieldI64(7, m.total_compressed_size);
  w.fieldI64(9, m.data_page_offset);
  if (m.dictionary_page_offset) w.fieldI64(11, *m.dictionary_page_offset);
  if (m.statistics) writeStatistics(w, 12, *m.statistics);
  w.endStruct();
}

}  // namespace

// Writes the fields that decodeFileMetaData reads, in rising id order, and leaves out empty
// optionals. The encrypted flags are not written, as the structures behind them were not kept.
std::string encodeFileMetaData(const FileMetaData& m) {
  thrift::Writer w;
  w.beginStruct();
  w.fieldI32(1, m.version);
  w.fieldList(2, thrift::Type::Struct, m.schema.size());
  for (const auto& e : m.schema) writeSchemaElement(w, e);
  w.fieldI64(3, m.num_rows);
  w.fieldList(4, thrift::Type::Struct, m.row_groups.size());
  for (const auto& g : m.row_groups) {
    w.beginStruct();
    w.fieldList(1, thrift::Type::Struct, g.columns.size());
    for (const auto& c : g.columns) {
      w.beginStruct();
      if (c.file_path) w.fieldBinary(1, *c.file_path);
      w.fieldI64(2, c.file_offset);
      if (c.meta_data) writeColumnMetaData(w, *c.meta_data);
      w.endStruct();
    }
    w.fieldI64(2, g.total_byte_size);
    w.fieldI64(3, g.num_rows);
    if (g.file_offset) w.fieldI64(5, *g.file_offset);
    if (g.total_compressed_size) w.fieldI64(6, *g.total_compressed_size);
    if (g.ordinal) w.fieldI16(7, *g.ordinal);
    w.endStruct();
  }
  // An empty list is left out altogether; it reads back as an empty vector just the same.
  if (!m.key_value_metadata.empty()) {
    w.fieldList(5, thrift::Type::Struct, m.key_value_metadata.size());
    for (const auto& kv : m.key_value_metadata) {
      w.beginStruct();
      w.fieldBinary(1, kv.key);
      if (kv.value) w.fieldBinary(2, *kv.value);
      w.endStruct();
    }
  }
  if (m.created_by) w.fieldBinary(6, *m.created_by);
  if (!m.column_orders.empty()) {
    w.fieldList(7, thrift::Type::Struct, m.column_orders.size());
    for (int16_t o : m.column_orders) {
      w.beginStruct();
      // The stored member number is written back as an empty struct, which is the form
      // readUnitUnion reads.
      w.fieldEmptyStruct(o);
      w.endStruct();
    }
  }
  w.endStruct();
  // The writer is finished with, so its buffer is moved out instead of copied.
  return std::move(w.bytes());
}

// Appends to out rather than replacing it, so headers and page bodies can be put into one buffer
// in turn. Both page sizes must be final beforehand, since they are part of the header.
void encodePageHeader(const PageHeader& h, std::string& out) {
  thrift::Writer w;
  w.beginStruct();
  w.fieldI32(1, static_cast<int32_t>(h.type));
  w.fieldI32(2, h.uncompressed_page_size);
  w.fieldI32(3, h.compressed_page_size);
  if (h.crc) w.fieldI32(4, *h.crc);
  if (h.data_page_header) {
    const auto& d = *h.data_page_header;
    w.fieldStruct(5);
    w.fieldI32(1, d.num_values);
    w.fieldI32(2, static_cast<int32_t>(d.encoding));
    w.fieldI32(3, static_cast<int32_t>(d.definition_level_encoding));
    w.fieldI32(4, static_cast<int32_t>(d.repetition_level_encoding));
    w.endStruct();
  }
  if (h.dictionary_page_header) {
    const auto& d = *h.dictionary_page_header;
    w.fieldStruct(7);
    w.fieldI32(1, d.num_values);
    w.fieldI32(2, static_cast<int32_t>(d.encoding));
    // Written only when true; the reader leaves its default in place when the field is missing.
    if (d.is_sorted) w.fieldBool(3, true);
    w.endStruct();
  }
  if (h.data_page_header_v2) {
    const auto& d = *h.data_page_header_v2;
    w.fieldStruct(8);
    w.fieldI32(1, d.num_values);
    w.fieldI32(2, d.num_nulls);
    w.fieldI32(3, d.num_rows);
    w.fieldI32(4, static_cast<int32_t>(d.encoding));
    w.fieldI32(5, d.definition_levels_byte_length);
    w.fieldI32(6, d.repetition_levels_byte_length);
    // Written only when false, because the format takes a missing flag to mean compressed.
    if (!d.is_compressed) w.fieldBool(7, false);
    w.endStruct();
  }
  w.endStruct();
  out += w.bytes();
}

// The table is indexed by the enum's number, so its order is fixed by the format. Since enums are
// cast from the file unchecked, a number outside the table is possible and is printed as such: 9
// gives "codec 9".
std::string codecName(Codec c) {
  static constexpr const char* kNames[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO", "BROTLI", "LZ4", "ZSTD", "LZ4_RAW"};
  const auto i = static_cast<int32_t>(c);
  return i >= 0 && i < 8 ? kNames[i] : lib::format("codec %d", i);
}

std::string encodingName(Encoding e) {
  static constexpr const char* kNames[] = {
      "PLAIN",          "GROUP_VAR_INT",       "PLAIN_DICTIONARY",        "RLE",
      "BIT_PACKED",     "DELTA_BINARY_PACKED", "DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY",
      "RLE_DICTIONARY", "BYTE_STREAM_SPLIT"};
  const auto i = static_cast<int32_t>(e);
  // The range test has to come before the lookup, because error messages also name encodings this
  // library does not know.
  return i >= 0 && i < 10 ? kNames[i] : lib::format("encoding %d", i);
}

std::string physicalTypeName(PhysicalType t) {
  static constexpr const char* kNames[] = {"BOOLEAN", "INT32",  "INT64",      "INT96",
                                           "FLOAT",   "DOUBLE", "BYTE_ARRAY", "FIXED_LEN_BYTE_ARRAY"};
  // Follows the numbering of the physical types, 0 for BOOLEAN up to 7 for FIXED_LEN_BYTE_ARRAY. A
  // type added to the enum needs both a name in the table and a higher bound below.
  const auto i = static_cast<int32_t>(t);
  return i >= 0 && i < 8 ? kNames[i] : lib::format("type %d", i);
}

}  // namespace lib::parquet
