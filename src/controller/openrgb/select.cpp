// Choosing devices by name. The matching is fnmatch(3) with FNM_CASEFOLD;
// the pattern's brackets and backslashes are escaped first, so that only '*'
// and '?' are special and a name such as "Corsair [K70]" can be written as
// it stands.
#include "controller/openrgb/select.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fnmatch.h>

#include <algorithm>

#include "base/format.hpp"
#include "base/log.hpp"

namespace openrgb {

namespace {

bool MatchesAny(const std::vector<std::string>& patterns, std::string_view name) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return Matches(p, name); });
}

std::string Listed(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::vector<std::string> quoted;
  for (const std::string& n : names) quoted.push_back(base::Quote(n));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

}  // namespace

bool Matches(std::string_view pattern, std::string_view name) {
  std::string p;
  p.reserve(pattern.size());
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == '\\') p.push_back('\\');
    p.push_back(c);
  }
  // fnmatch reads C strings: a name with a NUL in it is matched up to there,
  // so it is refused instead.
  if (name.find('\0') != std::string_view::npos || p.find('\0') != std::string::npos) return false;
  return ::fnmatch(p.c_str(), std::string(name).c_str(), FNM_CASEFOLD) == 0;
}

std::vector<uint32_t> Chooser::Choose(const std::vector<std::string>& names) {
  std::vector<uint32_t> chosen;
  for (uint32_t i = 0; i < names.size(); ++i) {
    if (selection_.devices && !MatchesAny(*selection_.devices, names[i])) continue;
    if (MatchesAny(selection_.exclude, names[i])) continue;
    chosen.push_back(i);
  }
  if (seen_ == names) return chosen;
  seen_ = names;
  auto unmatched = [&](const std::vector<std::string>& patterns, std::string_view key) {
    for (const std::string& p : patterns) {
      if (std::ranges::none_of(names, [&](const std::string& n) { return Matches(p, n); })) {
        base::LogWarningf(
            "warning: openrgb: [openrgb] {} pattern {} matches no device (the server has {})", key,
            base::Quote(p), Listed(names));
      }
    }
  };
  if (selection_.devices) unmatched(*selection_.devices, "devices");
  unmatched(selection_.exclude, "exclude");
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
