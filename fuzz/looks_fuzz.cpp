// Fuzzes reading the file of recorded OpenRGB looks, which lumenwatch reads
// back at a switch-on and which anything else with the user's rights may have
// changed, and the check of each look against a device before it is sent.
// An input is the file's text, then optionally a NUL byte and a controller
// data block (layout 5) as the server describes the device now. Any text gives
// looks or an error with a message; looks that read must write out to a text
// that reads as the very same looks. Each look is checked against the device
// (when the block reads): a look the check lets through must be one the
// device takes as it stands (the same mode at that index, every setting
// within its range, the LED count the same), or the target aborts.
// The seed light-with-device.bin holds a light's look and a block of that
// light as the stand-in server describes it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "controller/openrgb/looks.hpp"
#include "controller/openrgb/sdk_protocol.hpp"
#include "support/controller_block.hpp"

namespace {

using openrgb::looks::Look;
namespace sdk = openrgb::sdk;

bool Within(uint32_t v, uint32_t a, uint32_t b) {
  return v >= (a < b ? a : b) && v <= (a < b ? b : a);
}

// What the check promises of a look it lets through, written out again
// plainly: no value the server would take as sent is outside what the device
// offers.
bool Fits(const Look& l, const sdk::Controller& c) {
  if (l.index < 0 || static_cast<size_t>(l.index) >= c.modes.size()) return false;
  const sdk::Mode& r = l.mode;
  const sdk::Mode& d = c.modes[static_cast<size_t>(l.index)];
  if (r.name != d.name || r.value != d.value || r.flags != d.flags || r.speedMin != d.speedMin ||
      r.speedMax != d.speedMax || r.brightnessMin != d.brightnessMin ||
      r.brightnessMax != d.brightnessMax || r.colorsMin != d.colorsMin ||
      r.colorsMax != d.colorsMax) {
    return false;
  }
  if ((d.flags & sdk::kModeFlagHasSpeed) ? !Within(r.speed, d.speedMin, d.speedMax)
                                         : r.speed != d.speed) {
    return false;
  }
  if ((d.flags & sdk::kModeFlagHasBrightness)
          ? !Within(r.brightness, d.brightnessMin, d.brightnessMax)
          : r.brightness != d.brightness) {
    return false;
  }
  if (r.direction > 5 && r.direction != d.direction) return false;
  if (r.colorMode > sdk::kColorModeRandom && r.colorMode != d.colorMode) return false;
  if ((d.flags & sdk::kModeFlagHasModeSpecificColor) &&
      !Within(static_cast<uint32_t>(r.colors.size()), d.colorsMin, d.colorsMax)) {
    return false;
  }
  if (r.colorMode == sdk::kColorModePerLED && l.colors.size() != c.colors.size()) return false;
  if (l.zones.size() != c.zones.size()) return false;
  for (size_t i = 0; i < l.zones.size(); ++i) {
    if (l.zones[i] != c.zones[i].ledsCount) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view text = input.substr(0, nul);
  auto looks = openrgb::looks::Read(text);
  if (!looks) {
    if (looks.error().Message().empty()) std::abort();
    return 0;
  }
  auto again = openrgb::looks::Read(openrgb::looks::Write(*looks));
  if (!again || !(*again == *looks)) std::abort();
  if (nul == std::string_view::npos) return 0;
  auto device = sdk::ParseController(std::span<const uint8_t>(data + nul + 1, size - nul - 1),
                                     sdk::kMaxVersion);
  if (!device) return 0;
  for (const Look& l : *looks) {
    auto why = openrgb::looks::Mismatch(l, *device);
    if (why ? why->empty() : !Fits(l, *device)) std::abort();
  }
  return 0;
}
