// Number and boolean parsing with the accepted forms and error texts of Go's
// strconv package, plus the one parser of the looser boolean words that
// switches, environment variables and project parameters take. Pure
// functions; they never consult the C locale or throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/base/error.h"

namespace lib {

// strconv.ParseInt(s, base, bits): base 0 accepts 0x/0o/0b prefixes, a
// leading 0 (octal) and underscores. On failure the Error text is Go's
// ("strconv.ParseInt: parsing \"x\": invalid syntax" / "value out of range").
Result<int64_t> parseInt(std::string_view s, int base, int bitSize);
// strconv.ParseUint(s, base, bits), same rules without a sign.
Result<uint64_t> parseUint(std::string_view s, int base, int bitSize);
// strconv.ParseFloat(s, 64), including Go's error texts.
Result<double> parseFloat(std::string_view s);
// strconv.ParseBool: exactly 1 t T TRUE true True, or 0 f F FALSE false False.
Result<bool> parseBool(std::string_view s);

// Which words parseBoolWord accepts, in any letter case.
enum class BoolWords {
  // 1/0, true/false, yes/no, on/off.
  kWords,
  // The same and the one-letter t/f, as command-line switches take them.
  kWordsAndLetters,
};
// A boolean word in any letter case ("Yes", "OFF", "1"); nullopt for anything
// else, white space included.
std::optional<bool> parseBoolWord(std::string_view s, BoolWords words = BoolWords::kWords);

}  // namespace lib
