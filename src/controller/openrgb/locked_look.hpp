// What a device shows while the session is locked and the lock screen is to
// be lit: its own look dimmed (every colour, and the mode's brightness where
// it has one, scaled to a share), or one colour. Pure functions over the
// looks and the controller data, so that the switches, the kept connection
// and the tests share one arithmetic.
#pragma once

#include <cstdint>
#include <optional>

#include "controller/openrgb/looks.hpp"
#include "controller/openrgb/sdk_protocol.hpp"

namespace openrgb {

// `color` (the wire's 0x00BBGGRR, or 0xRRGGBB: each byte alike) with each
// channel scaled to `percent` (0-100), rounded to the nearest step.
uint32_t ScaleColor(uint32_t color, int percent);

// The brightness `m` is dimmed to: `percent` of its own value, rounded, never
// below the mode's minimum nor above its maximum. Where the minimum is the
// larger number (the brightness runs the other way), the share is of the
// distance from that dimmest end. Unchanged without the brightness flag.
uint32_t DimBrightness(const sdk::Mode& m, int percent);

// `look` dimmed to `percent`: the same mode and LED count, every LED colour
// and every mode colour scaled, the brightness scaled where the mode has one.
// nullopt when its mode can show no dimming: no per-LED or mode colours to
// scale and no brightness.
std::optional<looks::Look> Dim(const looks::Look& look, int percent);

// Whether `c` shows `look` now: the same mode and block and, for a per-LED
// mode, the same colours (what was sent is what a read gives back).
bool Shows(const sdk::Controller& c, const looks::Look& look);

}  // namespace openrgb
