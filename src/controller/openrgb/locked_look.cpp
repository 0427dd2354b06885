// The lock screen's looks: colours and mode brightness scaled, a recorded look
// dimmed, and whether a device shows a look.
#include "controller/openrgb/locked_look.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "controller/openrgb/sdk_modes.hpp"

namespace openrgb {

// Works out what a device is to show on the lock screen and whether it shows that already.
// LockedTargetFor picks a colour or a recorded look passed through Dim, which scales with
// ScaleColor and DimBrightness. ShowsLockedLook derives the same target again and compares it with
// the controller data, so both sides share one rounding. Adding 50 before dividing by 100 rounds
// to nearest: 128 at 20 percent gives 26.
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
  // An out-of-range value counts as the nearest limit, which also keeps hi - b below from wrapping
  // round.
  const uint32_t b = std::clamp(m.brightness, lo, hi);
  if (m.brightnessMin <= m.brightnessMax) {
    const auto scaled = static_cast<uint32_t>((uint64_t{b} * p + 50) / 100);
    return std::clamp(scaled, lo, hi);
  }
  // Inverted: brightnessMin is the dimmest value, and brighter lies below it.
  const uint64_t fromDimmest = hi - b;
  // The share never exceeds the distance, so no clamp is needed: minimum 100, maximum 0 and value
  // 0 at 20 percent give 100 - 20 = 80.
  return hi - static_cast<uint32_t>((fromDimmest * p + 50) / 100);
}

std::optional<looks::Look> Dim(const looks::Look& look, int percent) {
  const sdk::Mode& m = look.mode;
  const bool brightness = (m.flags & sdk::kModeFlagHasBrightness) != 0;
  // Only the list that the colour mode uses counts here, though both lists are scaled below.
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
  // Fields are compared one by one to leave out putBack and the device's identity, which the
  // caller has to match first.
  return now.index == look.index && now.mode == look.mode && now.zones == look.zones &&
         now.colors == look.colors;
}

LockedTarget LockedTargetFor(const LockLook& locked, const OnLook& on, const sdk::Controller& c,
                             const std::vector<looks::Look>& stored) {
  LockedTarget t;
  if (locked.kind == LockLook::Kind::kColor) {
    t.color = sdk::Color(locked.r, locked.g, locked.b);
    return t;
  }
  // Set before the record is looked up, so each later return already carries the fallback colour.
  t.color = ScaleColor(sdk::Color(on.r, on.g, on.b), locked.dim);
  if (locked.kind != LockLook::Kind::kDim) return t;
  auto record = std::ranges::find_if(stored, [&](const looks::Look& l) {
    return looks::SameDevice(l, c) && !looks::Mismatch(l, c);
  });
  if (record == stored.end()) return t;
  t.look = Dim(*record, locked.dim);
  if (!t.look) {
    t.nearest = fmt::format("{} (mode {} has no colours or brightness to dim)", base::Quote(c.name),
                            base::Quote(record->mode.name));
  }
  return t;
}

bool ShowsLockedLook(const LockLook& locked, const OnLook& on, const sdk::Controller& c,
                     const std::vector<looks::Look>& stored) {
  // Must come first, as LockedTargetFor would give kOff a scaled colour like any other kind.
  if (locked.kind == LockLook::Kind::kOff) return false;
  LockedTarget t = LockedTargetFor(locked, on, c, stored);
  if (t.look) return Shows(c, *t.look);
  auto plan = Choose(c, t.color);
  if (!plan || c.activeMode != plan->index) return false;
  const sdk::Mode& m = c.modes[static_cast<size_t>(plan->index)];
  auto all = [&](const std::vector<uint32_t>& list) {
    // all_of holds for an empty list, so without the first check a device with no colours would
    // pass.
    return !list.empty() && std::ranges::all_of(list, [&](uint32_t v) { return v == t.color; });
  };
  if (m.colorMode == sdk::kColorModePerLED) return all(c.colors);
  if (m.colorMode == sdk::kColorModeModeSpecific) return all(m.colors);
  return false;
}

}  // namespace openrgb
