// printf-style formatting with the exact output of Go's fmt package, because
// every message, table cell and log value of the program is specified in it:
// %s %v %q %d %x %t %T %f/%.Nf %e %g, %w, %%, flags '-' '+' '0' ' ' '#', width
// and precision counted in runes, and Go's mismatch markers (%!d(string=x),
// %!s(MISSING), %!(EXTRA ...)). Also Go's Print/Println operand spacing and
// strconv's quoting and float formatting. It must never depend on the C or C++
// locale and never throw: bad verbs and operands print Go's markers instead.
#pragma once

#include <chrono>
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

// strconv.Quote: double-quoted, Go escapes, printable Unicode kept raw.
std::string quote(std::string_view s);
// strconv.QuoteToASCII (%+q): like quote, but every non-ASCII rune escaped.
std::string quoteASCII(std::string_view s);
// strconv.FormatFloat(f, fmt, prec, bitSize); prec -1 means shortest round-trip.
std::string formatFloat(double f, char fmt = 'g', int prec = -1, int bitSize = 64);
// Appends strconv.FormatFloat(f, 'g', -1, bitSize) (also %v of a float)
// without allocating, for printers of many cells.
void appendFloatShortest(std::string& out, double f, int bitSize = 64);
// Go's time.Duration.String(): "1.5s", "150ms", "2m0s", "1h0m0s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace lib
