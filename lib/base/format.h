// printf-style formatting with the exact output of Go's fmt package, because
// every message, table cell and log value of the program is specified in it:
// %s %v %q %d %x %t %T %f/%.Nf %e %g, %w, %%, flags '-' '+' '0' ' ' '#', width
// and precision counted in runes, and Go's mismatch markers (%!d(string=x),
// %!s(MISSING), %!(EXTRA ...)). Also Go's Print/Println operand spacing. The
// texts of single values it prints come from quote.h, float_format.h and
// duration.h. It must never depend on the C or C++ locale and never throw:
// bad verbs and operands print Go's markers instead.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/value.h"

namespace lib {

std::string vformat(std::string_view fmt, std::span<const Value> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  const Value vs[] = {Value(args)..., Value()};
  return vformat(fmt, std::span<const Value>(vs, sizeof...(A)));
}

// Like format, but returns an Error; the argument consumed by %w (if any)
// becomes the wrapped cause. %w prints like %v. (format itself also prints an
// error operand of %w like %v rather than Go's %!w marker, so that a message
// can be built first and wrapped later.)
Error verrorf(std::string_view fmt, std::span<const Value> args);
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  const Value vs[] = {Value(args)..., Value()};
  return verrorf(fmt, std::span<const Value>(vs, sizeof...(A)));
}

// Go's fmt.Sprint: a blank between two operands when neither is a string.
std::string vsprint(std::span<const Value> args);
template <class... A>
std::string sprint(const A&... args) {
  const Value vs[] = {Value(args)..., Value()};
  return vsprint(std::span<const Value>(vs, sizeof...(A)));
}
// Go's fmt.Sprintln: blanks between all operands, then "\n".
std::string vsprintln(std::span<const Value> args);
template <class... A>
std::string sprintln(const A&... args) {
  const Value vs[] = {Value(args)..., Value()};
  return vsprintln(std::span<const Value>(vs, sizeof...(A)));
}

// %v of a single value.
std::string to_string(const Value& v);

}  // namespace lib
