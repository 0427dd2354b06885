// The lock screen's looks: colours and mode brightness scaled, a recorded look
// dimmed, and whether a device shows a look.
#include "controller/openrgb/locked_look.hpp"

#include <algorithm>

namespace openrgb {

uint32_t ScaleColor(uint32_t color, int percent) {
  const uint32_t p = static_cast<uint32_t>(std::clamp(percent, 0, 100));
  uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const uint32_t channel = (color >> shift) & 0xFF;
    out |= ((channel * p + 50) / 100) << shift;
  }
  return out;
}

uint32_t DimBrightness(const sdk::Mode& m, int percent) {
  if ((m.flags & sdk::kModeFlagHasBrightness) == 0) return m.brightness;
  const uint64_t p = static_cast<uint64_t>(std::clamp(percent, 0, 100));
  const uint32_t lo = std::min(m.brightnessMin, m.brightnessMax);
  const uint32_t hi = std::max(m.brightnessMin, m.brightnessMax);
  const uint32_t b = std::clamp(m.brightness, lo, hi);
  if (m.brightnessMin <= m.brightnessMax) {
    const auto scaled = static_cast<uint32_t>((uint64_t{b} * p + 50) / 100);
    return std::clamp(scaled, lo, hi);
  }
  // Inverted: brightnessMin is the dimmest value, and brighter lies below it.
  const uint64_t fromDimmest = hi - b;
  return hi - static_cast<uint32_t>((fromDimmest * p + 50) / 100);
}

std::optional<looks::Look> Dim(const looks::Look& look, int percent) {
  const sdk::Mode& m = look.mode;
  const bool brightness = (m.flags & sdk::kModeFlagHasBrightness) != 0;
  const bool colors = (m.colorMode == sdk::kColorModePerLED && !look.colors.empty()) ||
                      (m.colorMode == sdk::kColorModeModeSpecific && !m.colors.empty());
  if (!brightness && !colors) return std::nullopt;
  looks::Look dim = look;
  dim.putBack = false;
  for (uint32_t& c : dim.colors) c = ScaleColor(c, percent);
  for (uint32_t& c : dim.mode.colors) c = ScaleColor(c, percent);
  dim.mode.brightness = DimBrightness(m, percent);
  return dim;
}

bool Shows(const sdk::Controller& c, const looks::Look& look) {
  looks::Look now = looks::Of(c);
  return now.index == look.index && now.mode == look.mode && now.zones == look.zones &&
         now.colors == look.colors;
}

}  // namespace openrgb
