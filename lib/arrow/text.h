// Cell texts of Arrow arrays exactly as the Go Arrow library's ValueStr
// gives them, and the JSON form nested cells are made of. The append
// functions write into a caller's string, never allocate per cell beyond it,
// and never fail.
#pragma once

#include <cstdint>
#include <string>

#include "lib/arrow/array.h"

namespace lib::arrow {

// What a null slot prints as.
inline constexpr std::string_view kNullText = "(null)";

// Appends the text of slot i: "(null)" for a null slot.
void appendCell(std::string& out, const ArrayData& a, int64_t i);
std::string cellText(const ArrayData& a, int64_t i);

// Appends the compact JSON of slot i: null for a null slot, numbers for
// integers and finite floats, strings for texts, times, decimals and Base64
// bytes, arrays for lists, objects with sorted keys for structs.
void appendJSON(std::string& out, const ArrayData& a, int64_t i);

}  // namespace lib::arrow
