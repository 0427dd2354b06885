// The stand-in OpenRGB SDK server's side of the wire format: a mode entry
// written and read, the controller data block at every layout (with one of its
// length fields made to run past its end on request), and the packet header
// and little-endian helpers the replies are built from.
#include <algorithm>

#include "support/fake_openrgb_server_internal.hpp"

namespace testsupport {
namespace sdk {

void WriteMode(Writer& w, const Mode& m, uint32_t version) {
  w.Str(m.name);
  w.I32(m.value);
  w.U32(m.flags);
  w.U32(m.speedMin);
  w.U32(m.speedMax);
  if (version >= 3) {
    w.U32(m.brightnessMin);
    w.U32(m.brightnessMax);
  }
  w.U32(m.colorsMin);
  w.U32(m.colorsMax);
  w.U32(m.speed);
  if (version >= 3) w.U32(m.brightness);
  w.U32(m.direction);
  w.U32(m.colorMode);
  w.Colors(m.colors);
}

Mode ReadMode(Reader& r, uint32_t version, const Mode& old) {
  Mode m = old;  // fields the layout does not carry stay as they were
  m.name = r.Str();
  m.value = r.I32();
  m.flags = r.U32();
  m.speedMin = r.U32();
  m.speedMax = r.U32();
  if (version >= 3) {
    m.brightnessMin = r.U32();
    m.brightnessMax = r.U32();
  }
  m.colorsMin = r.U32();
  m.colorsMax = r.U32();
  m.speed = r.U32();
  if (version >= 3) m.brightness = r.U32();
  m.direction = r.U32();
  m.colorMode = r.U32();
  m.colors = r.Colors();
  return m;
}

bool EffectsOnly(const Zone& z) { return (z.flags & kZoneResizableForEffectsOnly) != 0; }

// The block, with `corrupt` (when given) made to run past its end. A field
// that is not in the block at this layout leaves it intact.
std::vector<uint8_t> Serialize(const Device& d, uint32_t version,
                               std::optional<BlockField> corrupt) {
  version = std::min<uint32_t>(version, kMaxProtocol);
  std::optional<size_t> at;  // offset of the field to corrupt
  auto mark = [&](BlockField f, size_t offset) {
    if (corrupt == f && !at) at = offset;
  };
  Writer w;
  w.U32(0);  // the size, filled in below
  w.I32(d.type);
  mark(BlockField::NameLength, w.Size());
  w.Str(d.name);
  if (version >= 1) w.Str(d.vendor);
  w.Str(d.description);
  w.Str(d.version);
  w.Str(d.serial);
  w.Str(d.location);
  mark(BlockField::ModeCount, w.Size());
  w.U16(uint16_t(d.modes.size()));
  w.I32(d.activeMode);
  for (const Mode& m : d.modes) {
    // The colour count is the last field of a mode entry.
    Writer one;
    WriteMode(one, m, version);
    mark(BlockField::ModeColorCount, w.Size() + one.Size() - 2 - 4 * m.colors.size());
    WriteMode(w, m, version);
  }
  mark(BlockField::ZoneCount, w.Size());
  w.U16(uint16_t(d.zones.size()));
  for (const Zone& z : d.zones) {
    w.Str(z.name);
    w.I32(z.type);
    bool one = version < 5 && EffectsOnly(z);
    w.U32(one ? 1 : z.ledsMin);
    w.U32(one ? 1 : z.ledsMax);
    w.U32(one ? 1 : z.ledsCount);
    if (z.matrix.empty()) {
      w.U16(0);
    } else {
      mark(BlockField::MatrixLength, w.Size());
      w.U16(uint16_t(8 + 4 * z.matrix.size()));
      w.U32(z.matrixHeight);
      w.U32(z.matrixWidth);
      for (uint32_t c : z.matrix) w.U32(c);
    }
    if (version >= 4) {
      mark(BlockField::SegmentCount, w.Size());
      w.U16(uint16_t(z.segments.size()));
      for (const Segment& s : z.segments) {
        w.Str(s.name);
        w.I32(s.type);
        w.U32(s.start);
        w.U32(s.count);
      }
    }
    if (version >= 5) w.U32(z.flags);
  }
  mark(BlockField::LedCount, w.Size());
  w.U16(uint16_t(d.leds.size()));
  for (const Led& l : d.leds) {
    w.Str(l.name);
    w.U32(l.value);
  }
  mark(BlockField::ColorCount, w.Size());
  w.Colors(d.colors);
  if (version >= 5) {
    mark(BlockField::AlternateNames, w.Size());
    w.U16(uint16_t(d.alternateNames.size()));
    for (const std::string& n : d.alternateNames) w.Str(n);
    w.U32(d.flags);
  }
  size_t size = w.Size();
  w.Put32(0, uint32_t(size));
  if (corrupt == BlockField::BlockSize) {
    w.Put32(0, uint32_t(size + 1));
  } else if (corrupt == BlockField::NameLength && at) {
    size_t left = size - *at - 2;
    w.Put16(*at, uint16_t(std::min<size_t>(left + 1, 0xFFFF)));
  } else if (at) {
    w.Put16(*at, 0xFFFF);
  }
  return w.Take();
}

std::vector<uint8_t> SerializeController(const Device& device, uint32_t version) {
  return Serialize(device, version, std::nullopt);
}

std::vector<uint8_t> SerializeMode(const Mode& mode, uint32_t version) {
  Writer w;
  WriteMode(w, mode, version);
  return w.Take();
}

}  // namespace sdk

std::vector<uint8_t> Header(const char magic[4], uint32_t index, uint32_t id, uint32_t size) {
  std::vector<uint8_t> h(magic, magic + 4);
  for (uint32_t v : {index, id, size})
    for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i)));
  return h;
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

std::vector<uint8_t> U32Bytes(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

}  // namespace testsupport
