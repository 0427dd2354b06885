// The keys' case folding (ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic) and the edit distance behind the suggestions for unknown keys.
#include "config/keys.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace config {
namespace {

// The canonical member of the simple case-folding orbit of `r`, for ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic letters and the signs that
// fold onto ASCII letters (KELVIN SIGN onto k, LONG S onto s). Code points
// outside these ranges fold to themselves, so they never equal another.
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  if (r == 0x212B) return 0xE5;
  if (r == 0x1E9E) return 0xDF;
  if (r == 0x0178) return 0xFF;
  if (r == 0x00B5 || r == 0x039C) return 0x03BC;
  if (r == 0x03C2) return 0x03C3;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if ((r >= 0x0100 && r <= 0x012F) || (r >= 0x0132 && r <= 0x0137) ||
      (r >= 0x014A && r <= 0x0177)) {
    return r | 1;
  }
  if ((r >= 0x0139 && r <= 0x0148) || (r >= 0x0179 && r <= 0x017E)) {
    return (r & 1) ? r + 1 : r;
  }
  if (r >= 0x0391 && r <= 0x03A9 && r != 0x03A2) return r + 0x20;
  if (r >= 0x0410 && r <= 0x042F) return r + 0x20;
  if (r >= 0x0400 && r <= 0x040F) return r + 0x50;
  return r;
}

}  // namespace

// Whether a and b are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::Utf8Rune ra = base::DecodeUtf8(a);
    base::Utf8Rune rb = base::DecodeUtf8(b);
    if (ra.length == 0 || rb.length == 0) {
      // Not UTF-8 (cannot come from a parsed document): bytes must match.
      if (a[0] != b[0]) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (ra.rune != rb.rune && FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
    a.remove_prefix(ra.length);
    b.remove_prefix(rb.length);
  }
  return a.empty() && b.empty();
}

// A key as it is compared for a suggestion: ASCII letters in lower case and
// '-' as '_', so "Idle-Timeout" reads as "idle_timeout".
std::string SuggestionForm(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return out;
}

// The edit distance of a and b counting an exchange of two neighbouring
// bytes as one edit (optimal string alignment), or limit + 1 when it is
// more than `limit`.
size_t EditDistance(std::string_view a, std::string_view b, size_t limit) {
  const size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  // Three rows of the table: two back, one back and the one being filled.
  std::vector<size_t> twoBack(m + 1), prev(m + 1), row(m + 1);
  for (size_t j = 0; j <= m; ++j) prev[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    row[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], twoBack[j - 2] + 1);
      }
    }
    twoBack.swap(prev);
    prev.swap(row);
  }
  return std::min(prev[m], limit + 1);
}

}  // namespace config
