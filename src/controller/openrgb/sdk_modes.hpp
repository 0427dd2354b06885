// How a switch sets a device that gets neither its recorded look nor a
// profile: the mode it picks (as the `openrgb` program picks "--mode static")
// with the colour, and whether a device shows the look a switch-off gives it.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "controller/openrgb/sdk_protocol.hpp"

namespace openrgb {

// What one controller gets: a mode (by index) with its fields as sent, and
// for a per-LED mode the colour of every LED after it.
struct Plan {
  int32_t index = 0;
  sdk::Mode mode;
  bool perLED = false;
};

// The mode the `openrgb` program picks for "--mode static" (the first named
// "static" in any letter case), set up as it sets it; where there is none, a
// per-LED mode ("Direct" first) rather than whatever mode comes first.
base::Result<Plan> Choose(const sdk::Controller& c, uint32_t color);

// Whether `c` shows the look a switch-off gives it: the mode Choose picks,
// with every colour it shows black.
bool ShowsOffLook(const sdk::Controller& c);

}  // namespace openrgb
