// What a device shows while the session is locked and the lock screen is to
// be lit: its own look dimmed (every colour, and the mode's brightness where
// it has one, scaled to a share), or one colour. Pure functions over the
// looks and the controller data, so that the switches, the kept connection
// and the tests share one arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/openrgb/client.hpp"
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

// What one device shows while locked: its recorded look dimmed, sent as a
// look is put back; or a colour (the wire's form) in the mode a switch-on
// picks (sdk_modes.hpp Choose).
struct LockedTarget {
  std::optional<looks::Look> look;
  uint32_t color = 0;
  // Why a device with a record that fits gets the colour instead: its mode
  // can show no dimming ("\"Keyboard\" (mode \"Rainbow\" has no colours or
  // brightness to dim)").
  std::optional<std::string> nearest;
};

// The lock screen's look `locked` (not kOff) for `c`: a colour as it is;
// dimmed, the look recorded for `c` in `stored` (when one fits it) dimmed to
// locked.dim percent, else the switch-on colour `on` scaled to that share
// (also where its mode can show no dimming: the nearest it can show).
LockedTarget LockedTargetFor(const LockLook& locked, const OnLook& on, const sdk::Controller& c,
                             const std::vector<looks::Look>& stored);

// Whether `c` shows its lock screen's look (LockedTargetFor) now; false for
// kOff. A switch-off keeps the look recorded before for such a device (its
// own look is the one from before the lock), and a switch-on always gives
// it a look, as for a device in the off look.
bool ShowsLockedLook(const LockLook& locked, const OnLook& on, const sdk::Controller& c,
                     const std::vector<looks::Look>& stored);

}  // namespace openrgb
