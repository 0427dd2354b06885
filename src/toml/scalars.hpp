// The TOML reader's scalar forms, read from a whole token: dates, times and
// date-times (ranges checked, leap years included) and integers of any base
// with their underscores. Internal to src/toml: the parser includes it.
#pragma once

#include <cstdint>
#include <string_view>

#include "toml/toml.hpp"

namespace toml {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// HH:MM[:SS[.fraction]] at s[*pos]; advances *pos past it.
bool ParseTimeOfDay(std::string_view s, size_t* pos, DateTime* dt);

// A date, a date-time with or without offset; the whole of `s`.
bool ParseDateTimeToken(std::string_view s, Type* type, DateTime* dt);

// Digits of `base` with single underscores between digits, the whole of `s`.
// Gives false for a malformed text; sets *overflow when the value exceeds
// `limit`.
bool ParseDigits(std::string_view s, int base, uint64_t limit, uint64_t* out, bool* overflow);

// Digits with single underscores between them; at least one digit.
bool IsUnderscoredDigits(std::string_view s);

}  // namespace toml
