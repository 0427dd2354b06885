// Quoting, list and duration formatting.
#include "base/format.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace base {

// Turns code points, byte strings, lists and durations into text. Quote walks its input through
// DecodeUtf8, one sequence at a time, and lets IsPrintable decide between copying the original
// bytes and writing an escape. FormatDuration picks the unit and leaves the decimals to
// FixedTrimmed. AppendUtf8 goes the other way from DecodeUtf8 but checks nothing, so its caller
// must pass a valid code point. No state is shared between calls.
void AppendUtf8(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Empty input also gives length 0, so a caller must test the length before advancing by it. Bytes
// C3 A9: the lead leaves 3, then (3 << 6) | 0x29 is 0xE9, length 2.
Utf8Rune DecodeUtf8(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t r;
  // The smallest code point that needs this length. C0 80 would decode to 0, below 0x80, and is
  // refused as overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Refuses a sequence cut off by the end of the text, and keeps the loop below inside `s`.
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

namespace {

// Code points that are not printed as they are but escaped as \uHHHH, among
// those that can appear in ordinary text:
// C1 controls, the soft hyphen, line/paragraph separators, format characters
// and the byte-order mark.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask ignores bit 0 and the plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters U+xxFFFE/F
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    Utf8Rune u = DecodeUtf8(s);
    // `s` is not empty here, so length 0 means invalid. Dropping a single byte lets decoding
    // resume at the next one: E2 82 41 becomes \xe2\x82A.
    if (u.length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    char32_t r = u.rune;
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(0, u.length));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    s.remove_prefix(u.length);
  }
  out.push_back('"');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  // Elements go in unquoted, empty ones too; an empty list gives "[]".
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped ("1.5", not
// "1.500"; no point at all for a whole number).
std::string FixedTrimmed(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to `prec` digits keeps the leading zeros: 1050 with prec 3 leaves 50, "050", trimmed
    // to "05", giving "1.05".
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before negating and again once
  // unsigned: -5 gives 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FixedTrimmed(u, 3) + "\u00b5s";
    } else {
      out = FixedTrimmed(u, 6) + "ms";
    }
  } else {
    // 3600.5 s leaves 0.5 s and 60 minutes, which split into 1 hour and 0 minutes: "1h0m0.5s".
    uint64_t secsNs = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    out = FixedTrimmed(secsNs, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace base
