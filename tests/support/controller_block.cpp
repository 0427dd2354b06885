// Writes a controller block field by field in the order ParseController
// reads it. A mode is laid out by the client's UpdateMode payload (the same
// fields after its size and index), so the two cannot drift apart.
#include "support/controller_block.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace testsupport {
namespace {

namespace sdk = openrgb::sdk;

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* out) : out_(out) {}
  void U16(uint16_t v) {
    out_->push_back(static_cast<uint8_t>(v));
    out_->push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out_->push_back(static_cast<uint8_t>(v >> shift));
  }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  // u16 length with the NUL, the bytes, the NUL.
  void String(std::string_view s) {
    s = s.substr(0, 0xFFFE);
    U16(static_cast<uint16_t>(s.size() + 1));
    out_->insert(out_->end(), s.begin(), s.end());
    out_->push_back(0);
  }
  void Colors(const std::vector<uint32_t>& colors) {
    U16(static_cast<uint16_t>(colors.size()));
    for (uint32_t c : colors) U32(c);
  }
  void Mode(const sdk::Mode& m, uint32_t version) {
    // The UpdateMode payload: size (4 bytes), index (4 bytes), the mode.
    std::vector<uint8_t> payload = sdk::UpdateModePayload(0, m, version);
    out_->insert(out_->end(), payload.begin() + 8, payload.end());
  }

 private:
  std::vector<uint8_t>* out_;
};

}  // namespace

std::vector<uint8_t> EncodeController(const sdk::Controller& c, uint32_t version) {
  version = std::min(version, sdk::kMaxVersion);
  std::vector<uint8_t> out;
  Writer w(&out);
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
  for (const sdk::Mode& m : c.modes) w.Mode(m, version);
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
  const uint32_t size = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(size >> (8 * i));
  return out;
}

}  // namespace testsupport
