// Text forms shared by every component's messages: quoting with backslash
// escapes (%q), lists as "[a b c]", and durations as "3s" / "150ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \",
// other control characters and invalid UTF-8 bytes as \xHH, non-printable
// code points as \uHHHH; printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// The elements separated by single spaces inside square brackets.
std::string FormatList(const std::vector<std::string>& items);

// A duration in its largest fitting unit (h, m, s, ms, µs, ns; hours and
// minutes carry the smaller units after them) with trailing zeros of the
// fraction dropped: "3s", "1.5s", "150ms", "2m0s", "1h1m1s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Decodes one UTF-8 code point at the start of `s`. Gives the code point and
// its length in bytes, or length 0 for an invalid sequence (overlong forms,
// surrogates and values above U+10FFFF are invalid).
struct Utf8Rune {
  char32_t rune;
  size_t length;
};
Utf8Rune DecodeUtf8(std::string_view s);

// Appends code point `r` to `out` in UTF-8 (r must be a valid code point).
void AppendUtf8(std::string* out, char32_t r);

}  // namespace base
