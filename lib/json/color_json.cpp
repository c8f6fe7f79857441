/*
 * Renders a JSON value as indented text, passing keys and scalars through the palette's functions
 * while punctuation stays plain. colorIndent starts the recursion at depth 0, and write appends to
 * one shared string. The first error stops the walk, and the partial text is dropped.
 */
#include <algorithm>
#include <vector>

#include "lib/json/json.h"

namespace lib::json {
namespace {

// An empty function leaves the text plain; calling it would throw std::bad_function_call.
std::string paint(const std::function<std::string(std::string_view)>& fn, std::string_view text) {
  return fn ? fn(text) : std::string(text);
}

// Depth is bounded by the caller's documents (records of a fixed schema), so
// plain recursion is enough here.
Error write(const Json& v, const Palette& p, std::string_view indent, size_t depth, std::string& out) {
  auto newline = [&](size_t d) {
    out += '\n';
    for (size_t i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      // Pointers avoid copying the keys and stay valid because `v` is not modified. Sorting by the
      // pointed-to text makes the output independent of the order in which Json stores its
      // members.
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      for (size_t i = 0; i < keys.size(); ++i) {
        newline(depth + 1);
        // Quoted before painting, so the colour codes surround the quotes and are not escaped
        // themselves.
        out += paint(p.key, quote(*keys[i], false));
        out += ": ";
        if (Error e = write(v.at(*keys[i]), p, indent, depth + 1, out)) return e;
        // No comma follows the last member.
        if (i + 1 < keys.size()) out += ',';
      }
      newline(depth);
      out += '}';
      return {};
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        newline(depth + 1);
        if (Error e = write(v[i], p, indent, depth + 1, out)) return e;
        if (i + 1 < v.size()) out += ',';
      }
      newline(depth);
      out += ']';
      return {};
    }
    case Json::value_t::string:
      out += paint(p.string, quote(v.get_ref<const std::string&>(), false));
      return {};
    case Json::value_t::boolean:
      out += paint(p.boolean, v.get<bool>() ? "true" : "false");
      return {};
    case Json::value_t::number_integer:
      out += paint(p.number, std::to_string(v.get<int64_t>()));
      return {};
    // Kept apart from the signed case: 18446744073709551615 would come out as -1 through int64_t.
    case Json::value_t::number_unsigned:
      out += paint(p.number, std::to_string(v.get<uint64_t>()));
      return {};
    case Json::value_t::number_float: {
      // Formatting a double can fail, and the error then travels up through every level of the
      // recursion.
      auto text = formatNumber(v.get<double>());
      if (!text) return text.error();
      out += paint(p.number, *text);
      return {};
    }
    case Json::value_t::binary: {
      auto text = encode(v);  // Base64, as a text
      if (!text) return text.error();
      out += paint(p.string, *text);
      return {};
    }
    default:
      out += paint(p.null, "null");
      return {};
  }
}

}  // namespace

// With an indent of two blanks, {"b":1,"a":[]} becomes `{`, `  "a": [],`, `  "b": 1`, `}` on four
// lines, with no newline at the end.
Result<std::string> colorIndent(const Json& v, const Palette& palette, std::string_view indent) {
  std::string out;
  if (Error e = write(v, palette, indent, 0, out)) return fail(e);
  return out;
}

}  // namespace lib::json
