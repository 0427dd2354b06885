// How the configuration's keys meet the names the program knows: equal
// under simple case folding, and for a key that names nothing the known name
// it was most likely meant as. Internal to src/config.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// Whether a and b are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// A key as it is compared for a suggestion: ASCII letters in lower case and
// '-' as '_', so "Idle-Timeout" reads as "idle_timeout".
std::string SuggestionForm(std::string_view key);

// The edit distance of a and b counting an exchange of two neighbouring
// bytes as one edit (optimal string alignment), or limit + 1 when it is
// more than `limit`.
size_t EditDistance(std::string_view a, std::string_view b, size_t limit);

// The known key that an unknown `key` was most likely meant as: one that
// differs from it only in letter case and '-' for '_', else the first (in
// declared order) of those closest to it within one edit for names of up to
// four letters and two edits for longer ones. Nothing when none is that close.
template <typename F>
std::optional<std::string_view> Suggestion(const std::vector<F>& known, std::string_view key) {
  const std::string form = SuggestionForm(key);
  std::optional<std::string_view> best;
  size_t bestDistance = 0;
  for (const F& f : known) {
    const size_t limit = f.key.size() <= 4 ? 1 : 2;
    const size_t d = EditDistance(form, SuggestionForm(f.key), limit);
    if (d <= limit && (!best || d < bestDistance)) {
      best = f.key;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace config
