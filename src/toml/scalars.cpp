// The scalar forms' readers: digit by digit, with the ranges of each field.
#include "toml/scalars.hpp"

#include <limits>

namespace toml {

namespace {

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// Reads exactly two digits at s[pos].
bool TwoDigits(std::string_view s, size_t pos, int* v) {
  if (pos + 2 > s.size() || !IsDigit(s[pos]) || !IsDigit(s[pos + 1])) return false;
  *v = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  return true;
}

}  // namespace

// HH:MM[:SS[.fraction]] at s[*pos]; advances *pos past it.
bool ParseTimeOfDay(std::string_view s, size_t* pos, DateTime* dt) {
  size_t i = *pos;
  int h, m, sec = 0;
  if (!TwoDigits(s, i, &h) || i + 2 >= s.size() || s[i + 2] != ':' || !TwoDigits(s, i + 3, &m)) {
    return false;
  }
  i += 5;
  uint32_t ns = 0;
  if (i < s.size() && s[i] == ':') {
    if (!TwoDigits(s, i + 1, &sec)) return false;
    i += 3;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      uint32_t scale = 100000000;
      while (i < s.size() && IsDigit(s[i])) {
        ns += static_cast<uint32_t>(s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == start) return false;
    }
  }
  if (h > 23 || m > 59 || sec > 60) return false;
  dt->hour = static_cast<uint8_t>(h);
  dt->minute = static_cast<uint8_t>(m);
  dt->second = static_cast<uint8_t>(sec);
  dt->nanosecond = ns;
  *pos = i;
  return true;
}

// A date, a date-time with or without offset; the whole of `s`.
bool ParseDateTimeToken(std::string_view s, Type* type, DateTime* dt) {
  int y1, y2, mo, d;
  if (!TwoDigits(s, 0, &y1) || !TwoDigits(s, 2, &y2) || s.size() < 10 || s[4] != '-' ||
      !TwoDigits(s, 5, &mo) || s[7] != '-' || !TwoDigits(s, 8, &d)) {
    return false;
  }
  int year = y1 * 100 + y2;
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(year, mo)) return false;
  dt->year = static_cast<int16_t>(year);
  dt->month = static_cast<uint8_t>(mo);
  dt->day = static_cast<uint8_t>(d);
  if (s.size() == 10) {
    *type = Type::kLocalDate;
    return true;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  size_t i = 11;
  if (!ParseTimeOfDay(s, &i, dt)) return false;
  if (i == s.size()) {
    *type = Type::kLocalDateTime;
    return true;
  }
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    *type = Type::kOffsetDateTime;
    return true;
  }
  if (s[i] != '+' && s[i] != '-') return false;
  int oh, om;
  if (i + 6 != s.size() || !TwoDigits(s, i + 1, &oh) || s[i + 3] != ':' ||
      !TwoDigits(s, i + 4, &om) || oh > 23 || om > 59) {
    return false;
  }
  int offset = oh * 60 + om;
  dt->offset_minutes = static_cast<int16_t>(s[i] == '-' ? -offset : offset);
  *type = Type::kOffsetDateTime;
  return true;
}

// Digits of `base` with single underscores between digits, the whole of `s`.
// Gives false for a malformed text; sets *overflow when the value exceeds
// `limit`.
bool ParseDigits(std::string_view s, int base, uint64_t limit, uint64_t* out, bool* overflow) {
  if (s.empty()) return false;
  uint64_t v = 0;
  bool prevDigit = false;
  for (char c : s) {
    if (c == '_') {
      if (!prevDigit) return false;
      prevDigit = false;
      continue;
    }
    int dv;
    if (base == 16) {
      if (!IsHexDigit(c)) return false;
      dv = HexValue(c);
    } else {
      if (!IsDigit(c) || c - '0' >= base) return false;
      dv = c - '0';
    }
    prevDigit = true;
    if (!*overflow) {
      if (v > (limit - static_cast<uint64_t>(dv)) / static_cast<uint64_t>(base)) {
        *overflow = true;
      } else {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(dv);
      }
    }
  }
  if (!prevDigit) return false;
  *out = v;
  return true;
}

// Digits with single underscores between them; at least one digit.
bool IsUnderscoredDigits(std::string_view s) {
  bool prevDigit = false;
  for (char c : s) {
    if (c == '_') {
      if (!prevDigit) return false;
      prevDigit = false;
    } else if (IsDigit(c)) {
      prevDigit = true;
    } else {
      return false;
    }
  }
  return prevDigit;
}

}  // namespace toml
