// Choosing devices by name: a shell glob of '*' and '?' alone, matched
// without regard to ASCII letter case, and the warnings about what in the
// selection does not fit the server's devices. The matcher is our own rather
// than fnmatch(3): fnmatch backtracks at every '*' (a pattern of many stars
// against a long name costs a power of its length), and with FNM_CASEFOLD
// converts both strings on every call. Ours folds each name once, checks
// the parts before the first '*' and after the last where they must be, and
// finds each part between in turn where it first fits, which is enough for
// '*' and '?': a pattern against a name costs at most their lengths'
// product, and one whose ends differ fails at once. The warnings name a
// handful of patterns and devices, each cut to a bounded length, and say how
// many more: a server with thousands of long names, or a file with
// thousands of patterns, gives a few lines of bounded length.
#include "controller/openrgb/select.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/format.hpp"
#include "base/log.hpp"

namespace openrgb {

namespace {

// How many names (or patterns) a message lists, and how much of each.
constexpr size_t kListed = 5;
constexpr size_t kShownBytes = 64;

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` quoted, cut to kShownBytes (at a character's start) with "..." after.
std::string Shown(std::string_view s) {
  if (s.size() <= kShownBytes) return base::Quote(s);
  size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return base::Quote(s.substr(0, cut)) + "...";
}

// At most kListed of `items`, shown, then "and N more"; "none" for none.
std::string Listed(const std::vector<std::string_view>& items) {
  if (items.empty()) return "none";
  std::vector<std::string> shown;
  for (size_t i = 0; i < items.size() && i < kListed; ++i) shown.push_back(Shown(items[i]));
  std::string out = fmt::format("{}", fmt::join(shown, ", "));
  if (items.size() > kListed) out += fmt::format(" and {} more", items.size() - kListed);
  return out;
}

std::string Listed(const std::vector<std::string>& items) {
  return Listed(std::vector<std::string_view>(items.begin(), items.end()));
}

}  // namespace

Glob::Glob(std::string_view pattern) : valid_(pattern.find('\0') == std::string_view::npos) {
  std::string folded = Folded(pattern);
  size_t from = 0;
  for (size_t at; (at = folded.find('*', from)) != std::string::npos; from = at + 1) {
    star_ = true;
    parts_.push_back(folded.substr(from, at - from));
  }
  parts_.push_back(folded.substr(from));
  for (const std::string& part : parts_) fixed_ += part.size();
}

std::string Glob::Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Fold(c);
  return out;
}

namespace {

// Whether `part` (with '?' for any byte) matches `name` at `at`.
bool PartAt(std::string_view part, std::string_view name, size_t at) {
  for (size_t k = 0; k < part.size(); ++k) {
    if (part[k] != '?' && part[k] != name[at + k]) return false;
  }
  return true;
}

// Where `part` first matches in name[from, to), or npos.
size_t FindPart(std::string_view part, std::string_view name, size_t from, size_t to) {
  if (part.find('?') == std::string_view::npos) {
    size_t at = name.substr(0, to).find(part, from);
    return at;
  }
  for (size_t at = from; at + part.size() <= to; ++at) {
    if (PartAt(part, name, at)) return at;
  }
  return std::string_view::npos;
}

}  // namespace

bool Glob::MatchesFolded(std::string_view name) const {
  // A name with a NUL in it is refused, as a C string would cut it there.
  if (!valid_ || name.size() < fixed_ || (!star_ && name.size() != fixed_)) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  const std::string& first = parts_.front();
  const std::string& last = parts_.back();
  if (!PartAt(first, name, 0)) return false;
  if (!star_) return true;
  const size_t end = name.size() - last.size();
  if (!PartAt(last, name, end)) return false;
  // The parts between the stars, each where it first fits after the one
  // before: the earliest place leaves the most room for the rest.
  size_t at = first.size();
  for (size_t k = 1; k + 1 < parts_.size(); ++k) {
    at = FindPart(parts_[k], name, at, end);
    if (at == std::string_view::npos) return false;
    at += parts_[k].size();
  }
  return true;
}

bool Matches(std::string_view pattern, std::string_view name) {
  return Glob(pattern).MatchesFolded(Glob::Folded(name));
}

Chooser::Chooser(Selection selection) : selection_(std::move(selection)) {
  if (selection_.devices) {
    for (const std::string& p : *selection_.devices) devices_.emplace_back(p);
  }
  for (const std::string& p : selection_.exclude) exclude_.emplace_back(p);
}

std::vector<uint32_t> Chooser::Choose(const std::vector<std::string>& names) {
  const bool tell = seen_ != names;
  // Which patterns match some device, for the warnings: only worked out
  // when they are to be told, each pattern and name matched at most once.
  std::vector<bool> devicesHit(devices_.size()), excludeHit(exclude_.size());
  // Whether `name` matches one of `globs`; with `all`, also every pattern
  // not yet known to match a device is tried and noted in `hit`.
  auto any = [](const std::vector<Glob>& globs, std::vector<bool>& hit, std::string_view name,
                bool all) {
    bool found = false;
    for (size_t j = 0; j < globs.size(); ++j) {
      if (found && (!all || hit[j])) continue;
      if (!globs[j].MatchesFolded(name)) continue;
      hit[j] = true;
      found = true;
      if (!all) break;
    }
    return found;
  };
  std::vector<uint32_t> chosen;
  for (uint32_t i = 0; i < names.size(); ++i) {
    const std::string name = Glob::Folded(names[i]);
    const bool in = !selection_.devices || any(devices_, devicesHit, name, tell);
    const bool out = (in || tell) && any(exclude_, excludeHit, name, tell);
    if (in && !out) chosen.push_back(i);
  }
  if (!tell) return chosen;
  seen_ = names;
  auto unmatched = [&](const std::vector<std::string>& patterns, const std::vector<bool>& hit,
                       std::string_view key) {
    std::vector<std::string_view> none;
    for (size_t j = 0; j < patterns.size(); ++j) {
      if (!hit[j]) none.push_back(patterns[j]);
    }
    if (none.empty()) return;
    base::LogWarningf("warning: openrgb: [openrgb] {} {} {} {} no device (the server has {})", key,
                      none.size() == 1 ? "pattern" : "patterns", Listed(none),
                      none.size() == 1 ? "matches" : "match", Listed(names));
  };
  if (selection_.devices) unmatched(*selection_.devices, devicesHit, "devices");
  unmatched(selection_.exclude, excludeHit, "exclude");
  if (chosen.empty() && !names.empty()) {
    base::LogWarningf(
        "warning: openrgb: [openrgb] devices and exclude leave out every device of the server "
        "({}): nothing is switched",
        Listed(names));
  }
  return chosen;
}

std::vector<std::string> LeftOut(const std::vector<std::string>& names,
                                 const std::vector<uint32_t>& chosen) {
  std::vector<std::string> out;
  for (size_t i = 0, k = 0; i < names.size(); ++i) {
    if (k < chosen.size() && chosen[k] == i) {
      ++k;
    } else {
      out.push_back(names[i]);
    }
  }
  return out;
}

base::Error ProfileRefused(std::string_view profile, const std::vector<std::string>& leftOut) {
  return base::Errorf(
      "profile {} would also change the devices that [openrgb] devices and exclude leave out "
      "({}): OpenRGB loads a profile onto every device it has, so a profile needs every device "
      "chosen",
      base::Quote(profile), Listed(leftOut));
}

}  // namespace openrgb
