/*
 * Translates column descriptions between Parquet's flattened schema list and Arrow fields, for
 * flat columns only. When reading, columnsFromSchema() walks the elements after the root, settles
 * one logical type for each and lets mapToArrow() derive the Arrow field and the value conversion.
 * When writing, columnsForArrow() picks the physical type, annotation and conversion from the
 * Arrow type, and schemaElements() turns the resulting columns back into a schema list. Column is
 * the common form between the two directions, and the first column that cannot be represented
 * fails the whole call.
 */
#include "lib/parquet/schema.h"

#include <cmath>
#include <set>

#include "lib/base/format.h"
#include "lib/parquet/errors.h"

namespace lib::parquet {

namespace arrow = lib::arrow;
using Kind = LogicalType::Kind;

namespace {

constexpr const char* kExtensionName = "ARROW:extension:name";
constexpr int32_t kMaxFixedLength = 1 << 20;

std::string kindName(const LogicalType& lt) {
  switch (lt.kind) {
    case Kind::String:
      return "STRING";
    case Kind::Map:
      return "MAP";
    case Kind::List:
      return "LIST";
    case Kind::Enum:
      return "ENUM";
    case Kind::Decimal:
      return "DECIMAL";
    case Kind::Date:
      return "DATE";
    case Kind::Time:
      return "TIME";
    case Kind::Timestamp:
      return "TIMESTAMP";
    case Kind::Integer:
      return "INTEGER";
    case Kind::Unknown:
      return "UNKNOWN";
    case Kind::Json:
      return "JSON";
    case Kind::Bson:
      return "BSON";
    case Kind::Uuid:
      return "UUID";
    case Kind::Float16:
      return "FLOAT16";
    case Kind::Other:
      // A negative other_id holds a converted type as -value - 1, so that value 0 stays distinct
      // from logical type 0. For example, converted value 5 is stored as -6 and printed as 5
      // again.
      if (lt.other_id == -static_cast<int32_t>(ConvertedType::Interval) - 1) return "INTERVAL";
      if (lt.other_id < 0) return lib::format("converted type %d", -lt.other_id - 1);
      return lib::format("logical type %d", lt.other_id);
    case Kind::None:
      break;
  }
  return "no annotation";
}

// The utc flag set here is only a starting value for the writing side: columnsForArrow()
// overwrites it for both times and timestamps.
LogicalType temporal(Kind k, TimeUnitKind unit) {
  LogicalType lt;
  lt.kind = k;
  lt.unit = unit;
  lt.utc = true;  // what legacy readers assumed of these converted types
  return lt;
}

LogicalType integer(int8_t bits, bool is_signed) {
  LogicalType lt;
  lt.kind = Kind::Integer;
  lt.bit_width = bits;
  lt.is_signed = is_signed;
  return lt;
}

// The logical type a legacy converted type stands for.
LogicalType fromConverted(const SchemaElement& e) {
  LogicalType lt;
  // Without a converted type the caller gets a default LogicalType, and the column is then mapped
  // by its physical type.
  if (!e.converted_type) return lt;
  switch (*e.converted_type) {
    case ConvertedType::Utf8:
      lt.kind = Kind::String;
      break;
    case ConvertedType::Enum:
      lt.kind = Kind::Enum;
      break;
    case ConvertedType::Json:
      lt.kind = Kind::Json;
      break;
    case ConvertedType::Bson:
      lt.kind = Kind::Bson;
      break;
    case ConvertedType::Map:
    case ConvertedType::MapKeyValue:
      lt.kind = Kind::Map;
      break;
    case ConvertedType::List:
      lt.kind = Kind::List;
      break;
    case ConvertedType::Decimal:
      lt.kind = Kind::Decimal;
      // The converted type only says that this is a decimal; its scale and precision are separate
      // fields of the schema element.
      lt.scale = e.scale;
      lt.precision = e.precision;
      break;
    case ConvertedType::Date:
      lt.kind = Kind::Date;
      break;
    case ConvertedType::TimeMillis:
      return temporal(Kind::Time, TimeUnitKind::Millis);
    case ConvertedType::TimeMicros:
      return temporal(Kind::Time, TimeUnitKind::Micros);
    case ConvertedType::TimestampMillis:
      return temporal(Kind::Timestamp, TimeUnitKind::Millis);
    case ConvertedType::TimestampMicros:
      return temporal(Kind::Timestamp, TimeUnitKind::Micros);
    case ConvertedType::Uint8:
      return integer(8, false);
    case ConvertedType::Uint16:
      return integer(16, false);
    case ConvertedType::Uint32:
      return integer(32, false);
    case ConvertedType::Uint64:
      return integer(64, false);
    case ConvertedType::Int8:
      return integer(8, true);
    case ConvertedType::Int16:
      return integer(16, true);
    case ConvertedType::Int32:
      return integer(32, true);
    case ConvertedType::Int64:
      return integer(64, true);
    default:
      lt.kind = Kind::Other;
      // Keeps the unrecognised value for error messages, in the negative form that kindName()
      // undoes.
      lt.other_id = -static_cast<int32_t>(*e.converted_type) - 1;
      break;
  }
  return lt;
}

arrow::TimeUnit arrowUnit(TimeUnitKind u) {
  return u == TimeUnitKind::Millis   ? arrow::TimeUnit::Milli
         : u == TimeUnitKind::Micros ? arrow::TimeUnit::Micro
                                     : arrow::TimeUnit::Nano;
}

arrow::KeyValues extension(const char* name) { return {{kExtensionName, name}}; }

bool hasExtension(const arrow::Field& f, std::string_view name) {
  for (const auto& [k, v] : f.metadata)
    if (k == kExtensionName && v == name) return true;
  return false;
}

// The Arrow type of a flat column, from its physical and logical types.
Error mapToArrow(Column& c) {
  using P = PhysicalType;
  const P p = c.physical;
  const LogicalType& lt = c.logical;
  // Builds the error for an annotation that does not fit the physical type. An annotation of
  // Kind::Other is reported as unsupported, because the data may be valid; a known annotation on
  // the wrong physical type means the schema itself is malformed.
  auto invalid = [&] {
    std::string what = kindName(lt);
    if (lt.kind == Kind::Integer) what = lib::format("INT(%d, %t)", lt.bit_width, lt.is_signed);
    if (lt.kind == Kind::Other) return unsupported(lib::format("column %q: %s is not supported", c.name, what));
    return malformed(lib::format("column %q: %s cannot annotate %s", c.name, what, physicalTypeName(p)));
  };
  arrow::TypePtr t;
  arrow::KeyValues md;
  Conversion conv = Conversion::Copy;
  switch (lt.kind) {
    case Kind::None:
      // This switch has no default, so an unknown physical type would leave t null.
      // columnsFromSchema() checks the range before it calls here.
      switch (p) {
        case P::Boolean:
          t = arrow::boolean();
          break;
        case P::Int32:
          t = arrow::int32();
          break;
        case P::Int64:
          t = arrow::int64();
          break;
        case P::Int96:
          // INT96 carries no zone information, so the Arrow timestamp gets an empty time zone. Its
          // 12-byte values need their own conversion to 64-bit nanoseconds.
          t = arrow::timestamp(arrow::TimeUnit::Nano, "");
          conv = Conversion::Int96;
          break;
        case P::Float:
          t = arrow::float32();
          break;
        case P::Double:
          t = arrow::float64();
          break;
        case P::ByteArray:
          t = arrow::binary();
          break;
        case P::FixedLenByteArray:
          t = arrow::fixedSizeBinary(c.type_length);
          break;
      }
      break;
    case Kind::String:
    case Kind::Enum:
    case Kind::Json:
      if (p != P::ByteArray) return invalid();
      t = arrow::utf8();
      if (lt.kind == Kind::Json) md = extension("arrow.json");
      break;
    case Kind::Bson:
      if (p != P::ByteArray) return invalid();
      t = arrow::binary();
      break;
    case Kind::Uuid:
      if (p != P::FixedLenByteArray || c.type_length != 16) return invalid();
      t = arrow::fixedSizeBinary(16);
      md = extension("arrow.uuid");
      break;
    case Kind::Float16:
      if (p != P::FixedLenByteArray || c.type_length != 2) return invalid();
      t = arrow::float16();
      break;
    case Kind::Date:
      if (p != P::Int32) return invalid();
      t = arrow::date32();
      break;
    case Kind::Time:
      // Milliseconds of a day fit in 32 bits, but microseconds and nanoseconds do not, so each
      // unit is accepted with one physical type only. Arrow's time types have no zone, so lt.utc
      // has no effect here.
      if (lt.unit == TimeUnitKind::Millis && p == P::Int32)
        t = arrow::time32(arrow::TimeUnit::Milli);
      else if (lt.unit != TimeUnitKind::Millis && p == P::Int64)
        t = arrow::time64(arrowUnit(lt.unit));
      else
        return invalid();
      break;
    case Kind::Timestamp:
      if (p != P::Int64) return invalid();
      // A UTC-adjusted column becomes an Arrow timestamp in zone "UTC"; any other gets no zone and
      // stands for local wall-clock time.
      t = arrow::timestamp(arrowUnit(lt.unit), lt.utc ? "UTC" : "");
      break;
    case Kind::Integer: {
      const int bits = lt.bit_width;
      if (bits == 64 && p == P::Int64) {
        // Signed and unsigned values of the same width share their bits, so 64-bit and 32-bit
        // integers are copied as they are. Only the 8- and 16-bit types, which Parquet stores in
        // INT32, have to be narrowed.
        t = lt.is_signed ? arrow::int64() : arrow::uint64();
      } else if ((bits == 8 || bits == 16 || bits == 32) && p == P::Int32) {
        if (bits == 32) {
          t = lt.is_signed ? arrow::int32() : arrow::uint32();
        } else {
          t = bits == 8 ? (lt.is_signed ? arrow::int8() : arrow::uint8())
                        : (lt.is_signed ? arrow::int16() : arrow::uint16());
          conv = Conversion::Narrow;
        }
      } else {
        return invalid();
      }
      break;
    }
    case Kind::Decimal: {
      if (p != P::Int32 && p != P::Int64 && p != P::ByteArray && p != P::FixedLenByteArray) return invalid();
      // Arrow's widest decimal has 256 bits and holds 76 digits. A negative scale, or one above
      // the precision, is turned down too, although Arrow itself could express a negative one.
      if (lt.precision < 1 || lt.precision > 76 || lt.scale < 0 || lt.scale > lt.precision)
        return unsupported(lib::format("column %q: DECIMAL(%d, %d) is not supported", c.name, lt.precision, lt.scale));
      // 32 bytes are the 256 bits of the widest Arrow decimal. A variable-length BYTE_ARRAY has no
      // declared length to test at this point.
      if (p == P::FixedLenByteArray && c.type_length > 32)
        return unsupported(lib::format("column %q: a DECIMAL of %d bytes is not supported", c.name, c.type_length));
      // The Arrow width follows the precision, not the stored size: 38 digits are the most that
      // 128 bits hold, so precision 39 moves to 256 bits even if the column is INT64.
      t = arrow::decimal(lt.precision > 38 ? 256 : 128, lt.precision, lt.scale);
      conv = Conversion::Decimal;
      break;
    }
    case Kind::Unknown:
      // A column annotated as unknown holds nothing but nulls, so any physical type is accepted.
      t = arrow::nullType();
      conv = Conversion::Null;
      break;
    case Kind::Other:
      // Annotations newer than this reader (GEOMETRY, ...) keep their bytes.
      if (p != P::ByteArray) return invalid();
      t = arrow::binary();
      break;
    // columnsFromSchema() has already rejected these annotations, in both their logical and
    // converted forms, before it calls this function.
    case Kind::Map:
    case Kind::List:
      return unsupported(lib::format("nested column %q is not supported", c.name));
  }
  // The column is changed only here, after every check has passed, so a failed call leaves its
  // field and conversion untouched.
  c.field = arrow::field(c.name, t, c.optional);
  c.field.metadata = std::move(md);
  c.conversion = conv;
  return {};
}

}  // namespace

// Finds the smallest n whose two's complement range holds every number of that many digits. One
// bit goes to the sign, leaving 8n - 1 bits: for precision 19, 8 bytes give floor(63 * 0.30103) =
// 18 digits, too few, and 9 bytes give 21. Precision 38 needs 16 bytes and 76 needs 32, which is
// also the longest fixed decimal mapToArrow() accepts.
int32_t decimalBytes(int32_t precision) {
  for (int32_t n = 1; n < 64; ++n)
    if (std::floor((8.0 * n - 1) * std::log10(2.0)) >= precision) return n;
  return 64;
}

Result<std::vector<Column>> columnsFromSchema(const std::vector<SchemaElement>& schema) {
  if (schema.empty()) return fail(malformed("the schema has no root"));
  const SchemaElement& root = schema[0];
  // Element 0 is the root, and its child count says how many columns to expect. A missing count is
  // read as 0, which yields an empty result if no elements follow.
  const int64_t n = root.num_children.value_or(0);
  if (n < 0) return fail(malformed("the schema's root has a negative number of children"));
  std::vector<Column> out;
  size_t at = 1;
  for (int64_t i = 0; i < n; ++i) {
    if (at >= schema.size()) return fail(malformed("the schema ends before its last column"));
    const SchemaElement& e = schema[at++];
    // A leaf must have a physical type and no children. Since an element without a type counts as
    // a group and is rejected below, *e.type can be read safely after that check.
    const bool group = !e.type || e.num_children.value_or(0) > 0;
    const Kind k = e.logical.kind;
    const bool nested_annotation =
        k == Kind::List || k == Kind::Map ||
        (e.converted_type && (*e.converted_type == ConvertedType::List || *e.converted_type == ConvertedType::Map ||
                              *e.converted_type == ConvertedType::MapKeyValue));
    // Nested columns are refused before the repetition is validated, so a repeated or grouped
    // element is reported as unsupported and not as malformed.
    if (group || e.repetition == Repetition::Repeated || nested_annotation)
      return fail(unsupported(lib::format("nested column %q is not supported", e.name)));
    if (!e.repetition) return fail(malformed(lib::format("column %q has no repetition", e.name)));
    if (*e.repetition != Repetition::Required && *e.repetition != Repetition::Optional)
      return fail(malformed(
          lib::format("column %q has an invalid repetition %d", e.name, static_cast<int32_t>(*e.repetition))));
    // The number comes from the input, so it is checked against the eight physical types, 0 to 7,
    // before any switch relies on it.
    const auto pt = static_cast<int32_t>(*e.type);
    if (pt < 0 || pt > 7) return fail(malformed(lib::format("column %q has an unknown physical type %d", e.name, pt)));
    Column c;
    c.name = e.name;
    c.physical = *e.type;
    c.optional = *e.repetition == Repetition::Optional;
    c.converted_type = e.converted_type;
    if (c.physical == PhysicalType::FixedLenByteArray) {
      // Only lengths from 1 to kMaxFixedLength, 1,048,576 bytes, are accepted. For the other
      // physical types type_length is not copied, as it has no meaning there.
      if (e.type_length <= 0 || e.type_length > kMaxFixedLength)
        return fail(malformed(lib::format("column %q has an invalid fixed length %d", e.name, e.type_length)));
      c.type_length = e.type_length;
    }
    // The logical type wins when both annotations are present; the converted type is consulted
    // only if there is no logical one.
    c.logical = k != Kind::None ? e.logical : fromConverted(e);
    if (Error err = mapToArrow(c)) return fail(err);
    out.push_back(std::move(c));
  }
  // With flat columns only, the root's child count must account for every element. Five elements
  // under a root that claims three children leave one over, which is an error.
  if (at != schema.size())
    return fail(malformed(
        lib::format("the schema has %d elements past its columns", static_cast<int64_t>(schema.size() - at))));
  return out;
}

Result<std::vector<Column>> columnsForArrow(const arrow::Schema& schema) {
  using T = arrow::TypeId;
  using P = PhysicalType;
  std::vector<Column> out;
  std::set<std::string> names;
  for (const arrow::Field& f : schema.fields) {
    // Two fields with the same name would give two columns with the same path, so the second one
    // fails the call.
    if (!names.insert(f.name).second) return fail(unsupported(lib::format("duplicate column name %q", f.name)));
    if (!f.type) return fail(Error(lib::format("column %q has no type", f.name)));
    // A dictionary column is described by its value type, so a dictionary of strings is mapped
    // just like plain strings. c.field still keeps the original dictionary type. A dictionary
    // without a value type reaches the default case and fails.
    const arrow::DataType& t = f.type->id == T::Dictionary && f.type->value_type ? *f.type->value_type : *f.type;
    Column c;
    c.name = f.name;
    c.field = f;
    // A null-typed column is made optional even if the field says otherwise, since its nulls can
    // only be expressed through definition levels.
    c.optional = f.nullable || t.id == T::Null;
    auto set = [&](P p, Conversion conv = Conversion::Copy) {
      c.physical = p;
      c.conversion = conv;
    };
    auto annotate = [&](LogicalType lt, std::optional<ConvertedType> ct) {
      c.logical = lt;
      c.converted_type = ct;
    };
    switch (t.id) {
      case T::Null:
        set(P::Int32, Conversion::Null);
        c.logical.kind = Kind::Unknown;
        break;
      case T::Bool:
        set(P::Boolean);
        break;
      case T::Int8:
        set(P::Int32, Conversion::Narrow);
        annotate(integer(8, true), ConvertedType::Int8);
        break;
      case T::Int16:
        set(P::Int32, Conversion::Narrow);
        annotate(integer(16, true), ConvertedType::Int16);
        break;
      case T::Int32:
        set(P::Int32);
        break;
      case T::Int64:
        set(P::Int64);
        break;
      case T::UInt8:
        set(P::Int32, Conversion::Narrow);
        annotate(integer(8, false), ConvertedType::Uint8);
        break;
      case T::UInt16:
        set(P::Int32, Conversion::Narrow);
        annotate(integer(16, false), ConvertedType::Uint16);
        break;
      case T::UInt32:
        set(P::Int32);
        // The values are stored bit for bit in a signed INT32; without this annotation 4294967295
        // would be read back as -1.
        annotate(integer(32, false), ConvertedType::Uint32);
        break;
      case T::UInt64:
        set(P::Int64);
        annotate(integer(64, false), ConvertedType::Uint64);
        break;
      case T::Float16:
        set(P::Float, Conversion::HalfToFloat);
        break;
      case T::Float32:
        set(P::Float);
        break;
      case T::Float64:
        set(P::Double);
        break;
      case T::Utf8:
      case T::LargeUtf8: {
        set(P::ByteArray);
        LogicalType lt;
        // The JSON marker lives in the field's metadata and not in its type. mapToArrow() attaches
        // the same marker when it reads such a column.
        const bool json = hasExtension(f, "arrow.json");
        lt.kind = json ? Kind::Json : Kind::String;
        annotate(lt, json ? ConvertedType::Json : ConvertedType::Utf8);
        break;
      }
      case T::Binary:
      case T::LargeBinary:
        set(P::ByteArray);
        break;
      case T::FixedSizeBinary:
        if (t.byte_width <= 0 || t.byte_width > kMaxFixedLength)
          return fail(unsupported(lib::format("column %q: %s cannot be written to Parquet", f.name, t.to_string())));
        set(P::FixedLenByteArray);
        c.type_length = t.byte_width;
        // The marker counts only at 16 bytes, the one length mapToArrow() accepts for a UUID.
        // There is no converted type for it, so none is set.
        if (t.byte_width == 16 && hasExtension(f, "arrow.uuid")) c.logical.kind = Kind::Uuid;
        break;
      case T::Date32:
      case T::Date64: {
        set(P::Int32, t.id == T::Date64 ? Conversion::DateFromMs : Conversion::Copy);
        LogicalType lt;
        lt.kind = Kind::Date;
        annotate(lt, ConvertedType::Date);
        break;
      }
      case T::Time32:
      case T::Time64: {
        const bool ms = t.id == T::Time32;
        set(ms ? P::Int32 : P::Int64, t.unit == arrow::TimeUnit::Second ? Conversion::Scale : Conversion::Copy);
        LogicalType lt = temporal(Kind::Time, ms                                 ? TimeUnitKind::Millis
                                              : t.unit == arrow::TimeUnit::Micro ? TimeUnitKind::Micros
                                                                                 : TimeUnitKind::Nanos);
        // Arrow times carry no zone, so the UTC default from temporal() must be cleared, and with
        // it goes the converted type, which would imply UTC.
        lt.utc = false;
        annotate(lt, std::nullopt);
        break;
      }
      case T::Timestamp: {
        set(P::Int64, t.unit == arrow::TimeUnit::Second ? Conversion::Scale : Conversion::Copy);
        const TimeUnitKind u = t.unit == arrow::TimeUnit::Second || t.unit == arrow::TimeUnit::Milli
                                   ? TimeUnitKind::Millis
                               : t.unit == arrow::TimeUnit::Micro ? TimeUnitKind::Micros
                                                                  : TimeUnitKind::Nanos;
        LogicalType lt = temporal(Kind::Timestamp, u);
        // Arrow stores a timestamp with any zone as a UTC instant, so the values need no shift.
        // The zone's name does not enter the logical type, and mapToArrow() would give such a
        // column the zone "UTC".
        lt.utc = !t.timezone.empty();
        // Legacy readers take the converted types as UTC-adjusted: only those get one.
        std::optional<ConvertedType> ct;
        if (lt.utc && u == TimeUnitKind::Millis) ct = ConvertedType::TimestampMillis;
        if (lt.utc && u == TimeUnitKind::Micros) ct = ConvertedType::TimestampMicros;
        annotate(lt, ct);
        break;
      }
      case T::Decimal32:
      case T::Decimal64:
      case T::Decimal128:
      case T::Decimal256: {
        if (t.scale < 0 || t.precision < 1 || t.precision > 76 || t.scale > t.precision)
          return fail(unsupported(lib::format("column %q: %s cannot be written to Parquet", f.name, t.to_string())));
        // The storage depends on the precision, not on the Arrow width: nine digits fit in INT32
        // and eighteen in INT64. A Decimal256 of precision 10 is therefore stored as INT64, and
        // one of precision 20 as 9 fixed bytes.
        if (t.precision <= 9) {
          set(P::Int32, Conversion::Decimal);
        } else if (t.precision <= 18) {
          set(P::Int64, Conversion::Decimal);
        } else {
          set(P::FixedLenByteArray, Conversion::Decimal);
          c.type_length = decimalBytes(t.precision);
        }
        LogicalType lt;
        lt.kind = Kind::Decimal;
        lt.precision = t.precision;
        lt.scale = t.scale;
        annotate(lt, ConvertedType::Decimal);
        break;
      }
      default:
        return fail(unsupported(lib::format("column %q: %s cannot be written to Parquet", f.name, t.to_string())));
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<SchemaElement> schemaElements(const std::vector<Column>& columns) {
  std::vector<SchemaElement> out;
  // The root must be filled in before the loop, because a later emplace_back() may reallocate the
  // vector and leave this reference dangling.
  SchemaElement& root = out.emplace_back();
  root.name = "schema";
  root.num_children = static_cast<int32_t>(columns.size());
  for (const Column& c : columns) {
    SchemaElement& e = out.emplace_back();
    e.type = c.physical;
    e.type_length = c.type_length;
    e.repetition = c.optional ? Repetition::Optional : Repetition::Required;
    e.name = c.name;
    e.converted_type = c.converted_type;
    e.logical = c.logical;
    // Scale and precision are repeated on the element itself, which is where fromConverted() looks
    // for them when only the converted type is available.
    if (c.logical.kind == Kind::Decimal) {
      e.scale = c.logical.scale;
      e.precision = c.logical.precision;
    }
  }
  return out;
}

}  // namespace lib::parquet
