// The packets of OpenRGB's SDK network protocol and the controller data
// block, as bytes: pure functions that build requests and read replies, with
// no socket in sight, so the client, its tests and the fuzz target share them.
//
// Every integer is little-endian. A packet is a 16-byte header (magic "ORGB",
// device index, packet id, payload size) followed by its payload. Replies come
// from outside this process: every length is checked against the bytes that
// remain and nothing is allocated from a size before that check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace openrgb::sdk {

// The highest protocol version this client speaks, and the largest payload it
// accepts in a reply (a real controller block is a few kilobytes; one with
// every one of its 65535 LEDs named takes about 2 MiB).
inline constexpr uint32_t kMaxVersion = 5;
inline constexpr uint32_t kMaxPayload = 4 * 1024 * 1024;
inline constexpr size_t kHeaderSize = 16;

// Packet ids.
inline constexpr uint32_t kControllerCount = 0;
inline constexpr uint32_t kControllerData = 1;
inline constexpr uint32_t kProtocolVersion = 40;
inline constexpr uint32_t kSetClientName = 50;
inline constexpr uint32_t kDeviceListUpdated = 100;
inline constexpr uint32_t kProfileList = 150;
inline constexpr uint32_t kLoadProfile = 152;
inline constexpr uint32_t kUpdateLEDs = 1050;
inline constexpr uint32_t kUpdateMode = 1101;

// Mode flag bits and colour modes.
inline constexpr uint32_t kModeFlagHasSpeed = 1u << 0;
inline constexpr uint32_t kModeFlagHasDirectionLR = 1u << 1;
inline constexpr uint32_t kModeFlagHasDirectionUD = 1u << 2;
inline constexpr uint32_t kModeFlagHasDirectionHV = 1u << 3;
inline constexpr uint32_t kModeFlagHasBrightness = 1u << 4;
inline constexpr uint32_t kModeFlagHasPerLEDColor = 1u << 5;
inline constexpr uint32_t kModeFlagHasModeSpecificColor = 1u << 6;
inline constexpr uint32_t kModeFlagHasRandomColor = 1u << 7;
inline constexpr uint32_t kColorModeNone = 0;
inline constexpr uint32_t kColorModePerLED = 1;
inline constexpr uint32_t kColorModeModeSpecific = 2;
inline constexpr uint32_t kColorModeRandom = 3;

// An RGBColor on the wire: red in bits 0-7, green 8-15, blue 16-23.
constexpr uint32_t Color(uint8_t r, uint8_t g, uint8_t b) {
  return uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16;
}

struct Header {
  uint32_t device = 0;
  uint32_t id = 0;
  uint32_t size = 0;
};

// Whether the server answers a request with this id: the controller count
// and data, the protocol version and the profile list (a data request for an
// index past the end and a version request to a server of protocol 0 are
// answered by nothing, which the caller knows).
constexpr bool Answered(uint32_t id) {
  return id == kControllerCount || id == kControllerData || id == kProtocolVersion ||
         id == kProfileList;
}

// Reads a header: refuses a wrong magic and a payload over kMaxPayload.
base::Result<Header> ParseHeader(std::span<const uint8_t, kHeaderSize> bytes);

// Appends one packet (header and payload) to `out`.
void AppendPacket(std::vector<uint8_t>* out, uint32_t device, uint32_t id,
                  std::span<const uint8_t> payload = {});

struct Mode {
  std::string name;
  int32_t value = 0;
  uint32_t flags = 0;
  uint32_t speedMin = 0, speedMax = 0;
  uint32_t brightnessMin = 0, brightnessMax = 0;  // version 3 and later
  uint32_t colorsMin = 0, colorsMax = 0;
  uint32_t speed = 0;
  uint32_t brightness = 0;  // version 3 and later
  uint32_t direction = 0;
  uint32_t colorMode = 0;
  std::vector<uint32_t> colors;

  bool operator==(const Mode&) const = default;
};

struct Segment {
  std::string name;
  int32_t type = 0;
  uint32_t start = 0, count = 0;

  bool operator==(const Segment&) const = default;
};

struct Zone {
  std::string name;
  int32_t type = 0;
  uint32_t ledsMin = 0, ledsMax = 0, ledsCount = 0;
  uint32_t matrixHeight = 0, matrixWidth = 0;
  std::vector<uint32_t> matrix;   // height x width cells, row by row
  std::vector<Segment> segments;  // version 4 and later
  uint32_t flags = 0;             // version 5 and later

  bool operator==(const Zone&) const = default;
};

struct Led {
  std::string name;
  uint32_t value = 0;

  bool operator==(const Led&) const = default;
};

// One controller (device) as the server describes it.
struct Controller {
  int32_t type = 0;
  std::string name, vendor, description, version, serial, location;  // vendor: version 1+
  int32_t activeMode = 0;
  std::vector<Mode> modes;
  std::vector<Zone> zones;
  std::vector<Led> leds;
  std::vector<uint32_t> colors;          // the current colour of each LED
  std::vector<std::string> ledAltNames;  // version 5 and later
  uint32_t flags = 0;                    // version 5 and later

  bool operator==(const Controller&) const = default;
};

// Reads a controller data block (the payload of a controller data reply) laid
// out for `version` (above kMaxVersion reads as kMaxVersion). The whole
// payload must be the block: its leading size must equal the payload's, and
// no byte may be left over. Errors say which part was wrong, e.g.
// "truncated mode list".
base::Result<Controller> ParseController(std::span<const uint8_t> payload, uint32_t version);

// The memory a controller record holds: its own size and the storage of every
// string and list in it. Never less than the block it was read from, so a
// bound on it bounds both.
size_t Footprint(const Controller& c);

// Appends the protocol's little-endian fields to a byte vector: the one
// writer of requests and, in the tests, of controller blocks.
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
  // u16 length with the NUL, the bytes, the NUL. A text too long for the
  // length field is cut so that the length stays true.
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
  // Overwrites the u32 at `offset` with the bytes written since.
  void PatchSize(size_t offset) {
    uint32_t size = static_cast<uint32_t>(out_->size() - offset);
    for (int i = 0; i < 4; ++i) (*out_)[offset + i] = static_cast<uint8_t>(size >> (8 * i));
  }

 private:
  std::vector<uint8_t>* out_;
};

// Appends one mode as a controller block and UpdateMode carry it.
void WriteMode(Writer& w, const Mode& m, uint32_t version);

// The payload of an UpdateMode request: size, mode index, the mode's fields
// laid out for `version` (the version the server recorded for the connection).
std::vector<uint8_t> UpdateModePayload(int32_t index, const Mode& mode, uint32_t version);

// The payload of an UpdateLEDs request: size, count, one colour per LED.
std::vector<uint8_t> UpdateLEDsPayload(std::span<const uint32_t> colors);

// The first protocol version with profiles (150-153).
inline constexpr uint32_t kProfilesVersion = 2;

// Reads the reply to a profile list request: u32 size (the payload's), u16
// count, then each name as a string.
base::Result<std::vector<std::string>> ParseProfileList(std::span<const uint8_t> payload);
// The payload of a profile request (load, save, delete): the name and its NUL.
std::vector<uint8_t> ProfilePayload(std::string_view name);

// A little-endian u32 payload (protocol version, controller count).
std::vector<uint8_t> U32Payload(uint32_t v);
base::Result<uint32_t> ParseU32Payload(std::span<const uint8_t> payload);

}  // namespace openrgb::sdk
