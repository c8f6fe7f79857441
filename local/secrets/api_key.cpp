/*
 * Accepts a header only when it is the prefix followed by the whole key; an empty key matches
 * nothing.
 */
#include "local/secrets/api_key.h"

namespace keldra::local {

bool bearerMatches(std::string_view header, std::string_view key) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (key.empty() || header.size() != kPrefix.size() + key.size()) return false;
  // Gathers differences with OR, without leaving the loop at the first mismatch.
  unsigned char diff = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    char want = i < kPrefix.size() ? kPrefix[i] : key[i - kPrefix.size()];
    diff |= static_cast<unsigned char>(header[i] ^ want);
  }
  return diff == 0;
}

}  // namespace keldra::local
