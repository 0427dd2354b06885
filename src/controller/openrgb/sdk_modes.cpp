// The mode choice: the first mode named "static" in any letter case, else a
// per-LED mode, set up with the switch's colour.
#include "controller/openrgb/sdk_modes.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/format.hpp"

namespace openrgb {
namespace {

bool IsStatic(std::string_view name) {
  return name.size() == 6 && std::equal(name.begin(), name.end(), "static", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
         });
}

}  // namespace

// The mode the `openrgb` program picks for "--mode static" (the first named
// "static" in any letter case), set up as it sets it; where there is none, a
// per-LED mode ("Direct" first) rather than whatever mode comes first.
base::Result<Plan> Choose(const sdk::Controller& c, uint32_t color) {
  const auto& modes = c.modes;
  auto pick =
      std::find_if(modes.begin(), modes.end(), [](const sdk::Mode& m) { return IsStatic(m.name); });
  if (pick == modes.end()) {
    pick = std::find_if(modes.begin(), modes.end(), [](const sdk::Mode& m) {
      return m.name == "Direct" && m.colorMode == sdk::kColorModePerLED;
    });
  }
  if (pick == modes.end()) {
    pick = std::find_if(modes.begin(), modes.end(),
                        [](const sdk::Mode& m) { return m.colorMode == sdk::kColorModePerLED; });
  }
  if (pick == modes.end()) return base::Fail(base::Error("no \"static\" or per-LED mode"));

  Plan plan{static_cast<int32_t>(pick - modes.begin()), *pick, false};
  sdk::Mode& m = plan.mode;
  if (m.flags & sdk::kModeFlagHasBrightness) m.brightness = m.brightnessMax;
  if (m.colorMode == sdk::kColorModePerLED) {
    plan.perLED = true;
  } else if (m.colorMode == sdk::kColorModeModeSpecific) {
    // Every colour the mode shows now, as many as it allows, at least one.
    uint32_t lo = std::max<uint32_t>(m.colorsMin, 1);
    // The colour count travels as 16 bits, so no more than 65535 can be sent.
    uint32_t hi = std::min<uint32_t>(m.colorsMax, 0xFFFF);
    if (hi < lo) {
      return base::Fail(base::Errorf("mode {} takes {}-{} colours", base::Quote(m.name),
                                     m.colorsMin, m.colorsMax));
    }
    size_t n = std::clamp<size_t>(m.colors.size(), lo, hi);
    m.colors.assign(n, color);
  }
  return plan;
}

// Whether `c` shows the look a switch-off gives it: the mode Choose picks,
// with every colour it shows black.
bool ShowsOffLook(const sdk::Controller& c) {
  auto plan = Choose(c, 0);
  if (!plan || c.activeMode != plan->index) return false;
  const sdk::Mode& m = c.modes[static_cast<size_t>(plan->index)];
  auto black = [](const std::vector<uint32_t>& list) {
    return !list.empty() && std::ranges::all_of(list, [](uint32_t v) { return v == 0; });
  };
  if (m.colorMode == sdk::kColorModePerLED) return black(c.colors);
  if (m.colorMode == sdk::kColorModeModeSpecific) return black(m.colors);
  return false;
}

}  // namespace openrgb
