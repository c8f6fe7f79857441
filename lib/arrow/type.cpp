/*
 * Builds, prints, compares and measures the logical types that schemas are made of. The factories
 * fill in a fresh DataType and hand it out through a pointer to const, so a type cannot be altered
 * through that pointer and can be shared between fields. Parameterless types come from one shared
 * object per TypeId. Printing and comparison both recurse: a DataType visits its child fields, and
 * each field visits its own type in turn. Null type pointers are tolerated on both paths, printing
 * as "<nil>" and comparing equal only to another null.
 */
#include "lib/arrow/type.h"

namespace lib::arrow {

namespace {

// Sets only the id. The other members keep their defaults, which DataType::equals relies on, since
// it compares them whatever the id is.
TypePtr make(TypeId id) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  return t;
}

// Parameterless types are shared singletons.
template <TypeId kId>
const TypePtr& singleton() {
  // Each kId instantiates its own function and so its own static, which C++ initializes once even
  // under concurrent first calls. Two int64() calls therefore return the same object, and equals()
  // on them ends at its identity check.
  static const TypePtr t = make(kId);
  return t;
}

// An empty result tells to_string that the type has parameters and needs its text built, so a type
// with parameters must stay out of this switch. The views point at string literals and never
// dangle.
std::string_view simpleName(TypeId id) {
  switch (id) {
    case TypeId::Null:
      return "null";
    case TypeId::Bool:
      return "bool";
    case TypeId::Int8:
      return "int8";
    case TypeId::Int16:
      return "int16";
    case TypeId::Int32:
      return "int32";
    case TypeId::Int64:
      return "int64";
    case TypeId::UInt8:
      return "uint8";
    case TypeId::UInt16:
      return "uint16";
    case TypeId::UInt32:
      return "uint32";
    case TypeId::UInt64:
      return "uint64";
    case TypeId::Float16:
      return "float16";
    case TypeId::Float32:
      return "float32";
    case TypeId::Float64:
      return "float64";
    case TypeId::Utf8:
      return "utf8";
    case TypeId::LargeUtf8:
      return "large_utf8";
    case TypeId::Binary:
      return "binary";
    case TypeId::LargeBinary:
      return "large_binary";
    case TypeId::Date32:
      return "date32";
    case TypeId::Date64:
      return "date64";
    case TypeId::IntervalMonths:
      return "month_interval";
    case TypeId::IntervalDayTime:
      return "day_time_interval";
    case TypeId::IntervalMonthDayNano:
      return "month_day_nano_interval";
    default:
      return {};
  }
}

// "item: int64, nullable" / "item: int64" as list texts show their child.
void appendListChild(std::string& out, const Field& f) {
  out += f.name;
  out += ": ";
  out += f.type ? f.type->to_string() : "<nil>";
  // The comma here is specific to list kinds. Struct text marks the same property as "a: int64
  // nullable", without a comma, so the two must not be merged into one helper.
  if (f.nullable) out += ", nullable";
}

// This is vector equality, so the order of the pairs and any duplicate keys count: the same pairs
// in another order are unequal.
bool metadataEqual(const KeyValues& a, const KeyValues& b) { return a == b; }

// The cheap name, flag and metadata checks come first, then the recursion into the types.
// dictionary_id takes no part, so fields that differ only in that id compare equal.
bool fieldsEqual(const Field& a, const Field& b) {
  if (a.name != b.name || a.nullable != b.nullable || !metadataEqual(a.metadata, b.metadata)) return false;
  // With at least one side null, comparing the pointers yields true only when both are null; past
  // this line both can be dereferenced.
  if (!a.type || !b.type) return a.type == b.type;
  return a.type->equals(*b.type);
}

}  // namespace

std::string_view unitSuffix(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Milli:
      return "ms";
    case TimeUnit::Micro:
      return "us";
    case TimeUnit::Nano:
      return "ns";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "?";
}

std::string DataType::to_string() const {
  // Types without parameters finish here. The switch below handles those for which simpleName
  // returned an empty view.
  if (auto name = simpleName(id); !name.empty()) return std::string(name);
  std::string out;
  switch (id) {
    case TypeId::FixedSizeBinary:
      return "fixed_size_binary[" + std::to_string(byte_width) + "]";
    case TypeId::Time32:
    case TypeId::Time64:
      out = id == TypeId::Time32 ? "time32[" : "time64[";
      out += unitSuffix(unit);
      out += ']';
      return out;
    case TypeId::Timestamp:
      out = "timestamp[";
      out += unitSuffix(unit);
      // An empty timezone leaves the tz part out entirely: timestamp(Micro, "") gives
      // "timestamp[us]", while "UTC" gives "timestamp[us, tz=UTC]".
      if (!timezone.empty()) {
        out += ", tz=";
        out += timezone;
      }
      out += ']';
      return out;
    case TypeId::Duration:
      out = "duration[";
      out += unitSuffix(unit);
      out += ']';
      return out;
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      // The 128-bit kind prints without its width, so decimal(128, 10, 2) reads "decimal(10, 2)"
      // while decimal(64, 10, 2) reads "decimal64(10, 2)".
      out = id == TypeId::Decimal32    ? "decimal32("
            : id == TypeId::Decimal64  ? "decimal64("
            : id == TypeId::Decimal128 ? "decimal("
                                       : "decimal256(";
      out += std::to_string(precision);
      out += ", ";
      out += std::to_string(scale);
      out += ')';
      return out;
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
      out = id == TypeId::List ? "list<" : id == TypeId::LargeList ? "large_list<" : "fixed_size_list<";
      // A list built without a child prints as "list<>" instead of indexing an empty vector.
      if (!children.empty()) appendListChild(out, children[0]);
      out += '>';
      // The length follows the closing bracket: a list of 3 nullable int32 items named "item"
      // gives "fixed_size_list<item: int32, nullable>[3]".
      if (id == TypeId::FixedSizeList) out += "[" + std::to_string(list_size) + "]";
      return out;
    case TypeId::Struct:
      out = "struct<";
      for (size_t i = 0; i < children.size(); ++i) {
        if (i > 0) out += ", ";
        out += children[i].name;
        out += ": ";
        out += children[i].type ? children[i].type->to_string() : "<nil>";
        if (children[i].nullable) out += " nullable";
      }
      out += '>';
      return out;
    case TypeId::Map: {
      out = "map<";
      const Field* key = nullptr;
      const Field* item = nullptr;
      // Key and item sit two levels down, inside the struct that is the map's only child. Each
      // level is checked before it is indexed, and any other shape leaves both pointers null and
      // prints "<nil>" for both.
      if (!children.empty() && children[0].type && children[0].type->children.size() == 2) {
        key = &children[0].type->children[0];
        item = &children[0].type->children[1];
      }
      out += key && key->type ? key->type->to_string() : "<nil>";
      out += ", ";
      out += item && item->type ? item->type->to_string() : "<nil>";
      if (keys_sorted) out += ", keys_sorted";
      // A missing item counts as non-nullable here. A sorted map from utf8 to nullable int64 gives
      // "map<utf8, int64, keys_sorted, items_nullable>".
      out += item && item->nullable ? ", items_nullable" : ", items_non_nullable";
      out += '>';
      return out;
    }
    case TypeId::Dictionary:
      // The values come before the indices, the reverse of the factory's argument order:
      // dictionary(int32(), utf8(), false) gives "dictionary<values=utf8, indices=int32,
      // ordered=false>".
      out = "dictionary<values=";
      out += value_type ? value_type->to_string() : "<nil>";
      out += ", indices=";
      out += index_type ? index_type->to_string() : "<nil>";
      out += ordered ? ", ordered=true>" : ", ordered=false>";
      return out;
    default:
      return "?";
  }
}

// Compares structure, not identity, and looks at every member without asking which ones the id
// uses. That works because unused members hold their defaults; a stray value in one would make two
// otherwise identical types unequal. A member added to DataType has to be added here as well.
bool DataType::equals(const DataType& o) const {
  if (this == &o) return true;
  if (id != o.id || unit != o.unit || timezone != o.timezone || byte_width != o.byte_width ||
      precision != o.precision || scale != o.scale || list_size != o.list_size || keys_sorted != o.keys_sorted ||
      ordered != o.ordered || children.size() != o.children.size())
    return false;
  // The child counts were found equal above, so the index is valid on both sides.
  for (size_t i = 0; i < children.size(); ++i)
    if (!fieldsEqual(children[i], o.children[i])) return false;
  auto same = [](const TypePtr& a, const TypePtr& b) { return (!a && !b) || (a && b && a->equals(*b)); };
  return same(index_type, o.index_type) && same(value_type, o.value_type);
}

// Field order is significant: the same fields in a different order make a different schema.
bool Schema::equals(const Schema& o) const {
  if (fields.size() != o.fields.size() || !metadataEqual(metadata, o.metadata)) return false;
  for (size_t i = 0; i < fields.size(); ++i)
    if (!fieldsEqual(fields[i], o.fields[i])) return false;
  return true;
}

// Zero means there is no whole-byte width, so a caller must test for it before dividing by the
// result or using it as a stride. For fixed_size_binary the answer is whatever byte_width the type
// carries, which may itself be zero.
int32_t fixedWidth(const DataType& t) {
  switch (t.id) {
    case TypeId::Int8:
    case TypeId::UInt8:
      return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16:
      return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32:
    case TypeId::IntervalMonths:
    case TypeId::Decimal32:
      return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::IntervalDayTime:
    case TypeId::Decimal64:
      return 8;
    case TypeId::IntervalMonthDayNano:
    case TypeId::Decimal128:
      return 16;
    case TypeId::Decimal256:
      return 32;
    case TypeId::FixedSizeBinary:
      return t.byte_width;
    default:
      return 0;
  }
}

// Both range tests depend on the order of TypeId, where Int8 to Int64 are directly followed by
// UInt8 to UInt64. An enumerator inserted inside that run would be taken for an integer.
bool is_integer(TypeId id) { return id >= TypeId::Int8 && id <= TypeId::UInt64; }
bool isSignedInteger(TypeId id) { return id >= TypeId::Int8 && id <= TypeId::Int64; }

TypePtr nullType() { return singleton<TypeId::Null>(); }
TypePtr boolean() { return singleton<TypeId::Bool>(); }
TypePtr int8() { return singleton<TypeId::Int8>(); }
TypePtr int16() { return singleton<TypeId::Int16>(); }
TypePtr int32() { return singleton<TypeId::Int32>(); }
TypePtr int64() { return singleton<TypeId::Int64>(); }
TypePtr uint8() { return singleton<TypeId::UInt8>(); }
TypePtr uint16() { return singleton<TypeId::UInt16>(); }
TypePtr uint32() { return singleton<TypeId::UInt32>(); }
TypePtr uint64() { return singleton<TypeId::UInt64>(); }
TypePtr float16() { return singleton<TypeId::Float16>(); }
TypePtr float32() { return singleton<TypeId::Float32>(); }
TypePtr float64() { return singleton<TypeId::Float64>(); }
TypePtr utf8() { return singleton<TypeId::Utf8>(); }
TypePtr largeUtf8() { return singleton<TypeId::LargeUtf8>(); }
TypePtr binary() { return singleton<TypeId::Binary>(); }
TypePtr largeBinary() { return singleton<TypeId::LargeBinary>(); }
TypePtr date32() { return singleton<TypeId::Date32>(); }
TypePtr date64() { return singleton<TypeId::Date64>(); }
TypePtr monthInterval() { return singleton<TypeId::IntervalMonths>(); }
TypePtr dayTimeInterval() { return singleton<TypeId::IntervalDayTime>(); }
TypePtr monthDayNanoInterval() { return singleton<TypeId::IntervalMonthDayNano>(); }

TypePtr fixedSizeBinary(int32_t byte_width) {
  auto t = std::make_shared<DataType>();
  t->id = TypeId::FixedSizeBinary;
  t->byte_width = byte_width;
  return t;
}

namespace {
// Shared by the types that carry a time unit. Only timestamp passes a zone; for the others it
// stays empty, so it never affects their equality.
TypePtr withUnit(TypeId id, TimeUnit unit, std::string tz = {}) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  t->unit = unit;
  t->timezone = std::move(tz);
  return t;
}
}  // namespace

TypePtr time32(TimeUnit unit) { return withUnit(TypeId::Time32, unit); }
TypePtr time64(TimeUnit unit) { return withUnit(TypeId::Time64, unit); }
TypePtr timestamp(TimeUnit unit, std::string timezone) {
  return withUnit(TypeId::Timestamp, unit, std::move(timezone));
}
TypePtr duration(TimeUnit unit) { return withUnit(TypeId::Duration, unit); }

TypePtr decimal(int bit_width, int32_t precision, int32_t scale) {
  auto t = std::make_shared<DataType>();
  // Any width other than 32, 64 or 256 falls through to Decimal128. Precision and scale are stored
  // as given, without a range check.
  t->id = bit_width == 32    ? TypeId::Decimal32
          : bit_width == 64  ? TypeId::Decimal64
          : bit_width == 256 ? TypeId::Decimal256
                             : TypeId::Decimal128;
  t->precision = precision;
  t->scale = scale;
  return t;
}

namespace {
TypePtr nested(TypeId id, std::vector<Field> children) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  t->children = std::move(children);
  return t;
}
}  // namespace

TypePtr list(Field item) { return nested(TypeId::List, {std::move(item)}); }
TypePtr largeList(Field item) { return nested(TypeId::LargeList, {std::move(item)}); }
// Cannot go through nested(), because that returns a pointer to const and list_size has to be set
// before the type is handed out.
TypePtr fixedSizeList(Field item, int32_t list_size) {
  auto t = std::make_shared<DataType>();
  t->id = TypeId::FixedSizeList;
  t->children = {std::move(item)};
  t->list_size = list_size;
  return t;
}
TypePtr struct_(std::vector<Field> fields) { return nested(TypeId::Struct, std::move(fields)); }

TypePtr map(TypePtr key, Field item, bool keys_sorted) {
  // The item's own name is overwritten, so maps whose items differ only in name print and compare
  // the same. Its nullability and metadata are kept.
  item.name = "value";
  auto entries = struct_({field("key", std::move(key), false), std::move(item)});
  auto t = std::make_shared<DataType>();
  t->id = TypeId::Map;
  // to_string expects exactly this nesting, with one entries child whose struct holds the key
  // first and the value second.
  t->children = {field("entries", std::move(entries), false)};
  t->keys_sorted = keys_sorted;
  return t;
}

TypePtr dictionary(TypePtr index_type, TypePtr value_type, bool ordered) {
  auto t = std::make_shared<DataType>();
  t->id = TypeId::Dictionary;
  t->index_type = std::move(index_type);
  t->value_type = std::move(value_type);
  t->ordered = ordered;
  return t;
}

// Metadata stays empty and dictionary_id stays -1; a caller who needs either sets it on the
// returned Field.
Field field(std::string name, TypePtr type, bool nullable) {
  Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.nullable = nullable;
  return f;
}

}  // namespace lib::arrow
