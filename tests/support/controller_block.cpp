// Writes a controller block field by field in the order ParseController
// reads it, with the client's own writer: a mode is laid out as UpdateMode
// carries it, so the two cannot drift apart.
#include "support/controller_block.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace testsupport {

namespace sdk = openrgb::sdk;

std::vector<uint8_t> EncodeController(const sdk::Controller& c, uint32_t version) {
  version = std::min(version, sdk::kMaxVersion);
  std::vector<uint8_t> out;
  sdk::Writer w(&out);
  w.U32(0);  // the block size, filled in at the end
  w.I32(c.type);
  w.String(c.name);
  if (version >= 1) w.String(c.vendor);
  w.String(c.description);
  w.String(c.version);
  w.String(c.serial);
  w.String(c.location);
  w.U16(static_cast<uint16_t>(c.modes.size()));
  w.I32(c.activeMode);
  for (const sdk::Mode& m : c.modes) sdk::WriteMode(w, m, version);
  w.U16(static_cast<uint16_t>(c.zones.size()));
  for (const sdk::Zone& z : c.zones) {
    w.String(z.name);
    w.I32(z.type);
    w.U32(z.ledsMin);
    w.U32(z.ledsMax);
    w.U32(z.ledsCount);
    if (z.matrix.empty() && z.matrixHeight == 0 && z.matrixWidth == 0) {
      w.U16(0);
    } else {
      w.U16(static_cast<uint16_t>(8 + 4 * z.matrix.size()));
      w.U32(z.matrixHeight);
      w.U32(z.matrixWidth);
      for (uint32_t cell : z.matrix) w.U32(cell);
    }
    if (version >= 4) {
      w.U16(static_cast<uint16_t>(z.segments.size()));
      for (const sdk::Segment& s : z.segments) {
        w.String(s.name);
        w.I32(s.type);
        w.U32(s.start);
        w.U32(s.count);
      }
    }
    if (version >= 5) w.U32(z.flags);
  }
  w.U16(static_cast<uint16_t>(c.leds.size()));
  for (const sdk::Led& l : c.leds) {
    w.String(l.name);
    w.U32(l.value);
  }
  w.Colors(c.colors);
  if (version >= 5) {
    w.U16(static_cast<uint16_t>(c.ledAltNames.size()));
    for (const std::string& s : c.ledAltNames) w.String(s);
    w.U32(c.flags);
  }
  w.PatchSize(0);
  return out;
}

}  // namespace testsupport
