// Floating-point numbers as text with the output of Go's strconv.FormatFloat
// ('e', 'E', 'f', 'g', 'G', 'b', 'x', 'X'; shortest round-trip or a given
// precision; 32- or 64-bit), which is also what %v, %e, %f and %g print.
// Pure functions; they never consult the C locale or throw.
#pragma once

#include <string>

namespace lib {

// strconv.FormatFloat(f, fmt, prec, bitSize); prec -1 means shortest round-trip.
std::string formatFloat(double f, char fmt = 'g', int prec = -1, int bitSize = 64);
// Appends strconv.FormatFloat(f, 'g', -1, bitSize) (also %v of a float)
// without allocating, for printers of many cells.
void appendFloatShortest(std::string& out, double f, int bitSize = 64);

}  // namespace lib
