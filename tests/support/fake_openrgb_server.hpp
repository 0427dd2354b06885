// A stand-in for OpenRGB's SDK server, in the test process: a real TCP
// listener on loopback (127.0.0.1, or ::1) on an ephemeral port, served from a
// thread of its own with poll. It behaves as the real server does, including
// what that one gets wrong, so a client can be tested against it:
// - each connection is handled strictly in order: one request is read and
//   handled completely (its reply written) before the next one is read;
// - every reply is two sends, the 16-byte header and then the payload;
// - only ids 0, 1 (index < count), 40 (protocol 1..5) and 150 (protocol 2..5)
//   are answered; 140 (protocol 5) re-creates every device in its default
//   look (Rescan); a data request for an index at or past the count, 50,
//   151-153, 1050-1052, 1100-1102, 200 and every unknown id get no reply;
// - the controller data block is written at the layout version carried by
//   that request (an empty request gets layout 0), capped at the server's own
//   protocol version;
// - id 40 records min(client's number, server's protocol) for the connection
//   (0 when its payload is not exactly 4 bytes);
// - UpdateMode (1101) and SaveMode (1102) are parsed with the version recorded
//   from that connection's id 40 (0 without one); a 1050/1051/1101 whose
//   leading u32 differs from the header's payload size closes the connection
//   (a 1102 is then ignored); a device index at or past the count is ignored;
// - a 1101 (or 1102) whose mode index equals the mode count "kills" the
//   server: Crashed() turns true, every connection is closed and nothing more
//   is accepted.
// - with Options::sigpipe, as OpenRGB 0.9 and 1.0rc3 started from a shell:
//   a reply the client can no longer take (it closed the connection with the
//   reply owed, so a send fails with EPIPE or a reset) kills the whole server
//   as SIGPIPE would: KilledBySigpipe() turns true, every connection is
//   closed and nothing more is accepted.
// - profiles (150 list, 151 save, 152 load, 153 delete) exist from protocol
//   2 on (below, they are unknown ids); only 150 is answered. A load copies
//   each matching device's modes, active mode and LED colours into the
//   server's records, which a read then shows, but, like every server up to
//   1.0rc3, sends only the LED colours to the hardware, never the mode.
//   `hardware` is what the devices show: the modes and active mode that
//   1101/1102 applied and the colours that 1050-1052 (and a load) sent.
// Requests the real server would have read or written out of bounds on
// (payloads shorter than their own counts, a string without its NUL, a zone
// or LED index equal to the count) change nothing here and are listed in
// `anomalies` instead.
//
// Faults for a client's error paths are configured per request (sdk::Fault,
// made with the functions below it): a missing reply, a reply cut off, wrong
// magic, a false payload size, a corrupt controller block, trailing bytes, a
// wrong device index or packet id, a delay, a held-back payload and
// unsolicited id-100 packets, unasked packets of any id with a payload (as
// OpenRGB master's PROFILE_LIST_UPDATED, 160), an update held back until the
// device's next update packet (as master's per-device thread that misses its
// wake-up) or never applied; and a hostile server's: a false controller
// count, packets streamed without end, a payload without end, a reply one
// byte at a time. Options::silent makes a server that never answers anything;
// Options::nagle one that writes as OpenRGB 0.9's server does.
//
// Uses only the standard library and fmt, so the benchmarks can link it too
// (bench/CMakeLists.txt makes it the library `fake_openrgb_server`). Its code
// is in parts, fake_openrgb_server*.cpp, listed in
// fake_openrgb_server_internal.hpp.
// Setting up the listener throws std::runtime_error when it fails (GoogleTest
// reports that as a failure of the test).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {
namespace sdk {

// Packet ids.
inline constexpr uint32_t kRequestControllerCount = 0;
inline constexpr uint32_t kRequestControllerData = 1;
inline constexpr uint32_t kRequestProtocolVersion = 40;
inline constexpr uint32_t kSetClientName = 50;
inline constexpr uint32_t kDeviceListUpdated = 100;
inline constexpr uint32_t kRequestRescanDevices = 140;
inline constexpr uint32_t kRequestProfileList = 150;
inline constexpr uint32_t kRequestSaveProfile = 151;
inline constexpr uint32_t kRequestLoadProfile = 152;
inline constexpr uint32_t kRequestDeleteProfile = 153;
inline constexpr uint32_t kRequestPluginList = 200;
inline constexpr uint32_t kResizeZone = 1000;
inline constexpr uint32_t kUpdateLeds = 1050;
inline constexpr uint32_t kUpdateZoneLeds = 1051;
inline constexpr uint32_t kUpdateSingleLed = 1052;
inline constexpr uint32_t kSetCustomMode = 1100;
inline constexpr uint32_t kUpdateMode = 1101;
inline constexpr uint32_t kSaveMode = 1102;

// Mode flags (bits).
inline constexpr uint32_t kModeHasSpeed = 1u << 0;
inline constexpr uint32_t kModeHasDirectionLR = 1u << 1;
inline constexpr uint32_t kModeHasDirectionUD = 1u << 2;
inline constexpr uint32_t kModeHasDirectionHV = 1u << 3;
inline constexpr uint32_t kModeHasBrightness = 1u << 4;
inline constexpr uint32_t kModeHasPerLedColor = 1u << 5;
inline constexpr uint32_t kModeHasModeSpecificColor = 1u << 6;
inline constexpr uint32_t kModeHasRandomColor = 1u << 7;
inline constexpr uint32_t kModeManualSave = 1u << 8;
inline constexpr uint32_t kModeAutomaticSave = 1u << 9;

// Colour modes.
inline constexpr uint32_t kColorModeNone = 0;
inline constexpr uint32_t kColorModePerLed = 1;
inline constexpr uint32_t kColorModeModeSpecific = 2;
inline constexpr uint32_t kColorModeRandom = 3;

// Zone types and flags.
inline constexpr int32_t kZoneSingle = 0;
inline constexpr int32_t kZoneLinear = 1;
inline constexpr int32_t kZoneMatrix = 2;
inline constexpr uint32_t kZoneResizableForEffectsOnly = 1u << 0;

// Controller flags (layout 5).
inline constexpr uint32_t kControllerLocal = 1u << 0;
inline constexpr uint32_t kControllerRemote = 1u << 1;
inline constexpr uint32_t kControllerVirtual = 1u << 2;
inline constexpr uint32_t kControllerResetBeforeUpdate = 1u << 8;

// Device types used by the builders.
inline constexpr int32_t kDeviceMotherboard = 0;
inline constexpr int32_t kDeviceDram = 1;
inline constexpr int32_t kDeviceLedStrip = 4;
inline constexpr int32_t kDeviceKeyboard = 5;
inline constexpr int32_t kDeviceVirtual = 13;

// The highest protocol version the stand-in speaks.
inline constexpr int kMaxProtocol = 5;

// A colour as on the wire: red in bits 0-7, green 8-15, blue 16-23.
constexpr uint32_t Rgb(uint8_t r, uint8_t g, uint8_t b) {
  return uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16;
}

// One mode, every field of the controller data block's mode entry.
struct Mode {
  std::string name;
  int32_t value = 0;
  uint32_t flags = 0;
  uint32_t speedMin = 0;
  uint32_t speedMax = 0;
  uint32_t brightnessMin = 0;  // layout >= 3
  uint32_t brightnessMax = 0;  // layout >= 3
  uint32_t colorsMin = 0;
  uint32_t colorsMax = 0;
  uint32_t speed = 0;
  uint32_t brightness = 0;  // layout >= 3
  uint32_t direction = 0;
  uint32_t colorMode = kColorModeNone;
  std::vector<uint32_t> colors;
  bool operator==(const Mode&) const = default;
};

struct Segment {
  std::string name;
  int32_t type = kZoneLinear;
  uint32_t start = 0;
  uint32_t count = 0;
  bool operator==(const Segment&) const = default;
};

struct Zone {
  std::string name;
  int32_t type = kZoneLinear;
  uint32_t ledsMin = 0;
  uint32_t ledsMax = 0;
  uint32_t ledsCount = 0;
  // The matrix map, row by row (0xFFFFFFFF = no LED); empty = no matrix.
  // Its size must be matrixHeight * matrixWidth.
  uint32_t matrixHeight = 0;
  uint32_t matrixWidth = 0;
  std::vector<uint32_t> matrix;
  std::vector<Segment> segments;  // layout >= 4
  uint32_t flags = 0;             // layout >= 5
  bool operator==(const Zone&) const = default;
};

struct Led {
  std::string name;
  uint32_t value = 0;
  bool operator==(const Led&) const = default;
};

// One controller, mirroring the controller data block. `colors` holds the
// current colour of each LED (normally one per LED; the serialiser writes
// whatever is there).
struct Device {
  int32_t type = kDeviceLedStrip;
  std::string name;
  std::string vendor;  // layout >= 1
  std::string description;
  std::string version;
  std::string serial;
  std::string location;
  std::vector<Mode> modes;
  int32_t activeMode = 0;
  std::vector<Zone> zones;
  std::vector<Led> leds;
  std::vector<uint32_t> colors;
  std::vector<std::string> alternateNames;  // layout >= 5
  uint32_t flags = 0;                       // layout >= 5
  bool operator==(const Device&) const = default;
};

// Ready-made devices, each with one linear zone "Zone" of `leds` LEDs
// ("LED 1", "LED 2", ...), every colour 0 and mode 0 active:
// - modes "Rainbow Wave" (no colours, speed), "Static" (mode-specific, 1 colour),
//   "Breathing" (mode-specific, 1-2 colours, speed): Static is not mode 0;
Device StaticDevice(std::string name, uint16_t leds);
// - one mode, "Direct" (per-LED), like OpenRGB's debug devices;
Device DirectDevice(std::string name, uint16_t leds);
// - neither a "static" nor a per-LED mode: "Rainbow" (none), "Breathing" (random);
Device EffectsOnlyDevice(std::string name, uint16_t leds);
// - "Direct" (per-LED) and "Static" (mode-specific, 1 colour, brightness flag,
//   brightness 0..255, now 128).
Device BrightnessDevice(std::string name, uint16_t leds);

// - "Direct" (per-LED), "Ocean" (mode-specific, 1-2 colours, speed 1-200 at
//   150, brightness 0-100 at 40, direction right; active) and "Static"
//   (mode-specific, 1 colour), like a light with scene modes.
Device SceneDevice(std::string name, uint16_t leds);

// A profile the server keeps: each device's look as it was saved. A device
// of the server matches on type, name, description, version, serial and
// location.
struct Profile {
  std::string name;
  std::vector<Device> devices;
  bool operator==(const Profile&) const = default;
};

// The controller data block (payload of the id-1 reply, its leading u32 size
// included) of `device` at layout `version` (values above 5 give 5).
std::vector<uint8_t> SerializeController(const Device& device, uint32_t version);
// One mode entry as in the controller data block and in UpdateMode (brightness
// fields present when version >= 3).
std::vector<uint8_t> SerializeMode(const Mode& mode, uint32_t version);

// A request as received: the connection (numbered from 0 in accept order), the
// header's device index and packet id, the payload, and when it was read.
struct Request {
  int connection = 0;
  uint32_t deviceIndex = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
  std::chrono::steady_clock::time_point received;
};

struct Connection {
  std::string clientName;  // from id 50, up to its first NUL; "" when none came
  int protocol = 0;        // recorded from id 40 (0 without one)
  bool open = true;
  bool noDelay = false;  // TCP_NODELAY as read back from the accepted socket
};

// Which requests a fault applies to: every one that matches `id` and
// `deviceIndex` (each when given; a default Match takes every request), or with
// nth > 0 only the nth of those (counted from 1, over all connections, from the
// moment the fault is added).
struct Match {
  std::optional<uint32_t> id;
  std::optional<uint32_t> deviceIndex;
  unsigned nth = 0;
};

// A length field of the controller data block made to run past its end. A
// field the block does not have (no matrix, a layout without it) leaves the
// block intact.
enum class BlockField {
  BlockSize,       // the leading u32: the payload size + 1
  NameLength,      // the name's u16 length: one more than the bytes left after it
  ModeCount,       // 0xFFFF
  ModeColorCount,  // the first mode's colour count: 0xFFFF
  ZoneCount,       // 0xFFFF
  MatrixLength,    // the first zone with a matrix: 0xFFFF
  SegmentCount,    // the first zone's segment count (layout >= 4): 0xFFFF
  LedCount,        // 0xFFFF
  ColorCount,      // 0xFFFF
  AlternateNames,  // the alternate name count (layout 5): 0xFFFF
};

// Every fault that matches a request applies to it; Cut wins over Trickle,
// Trickle over Endless and HoldPayload.
struct Fault {
  enum class Kind {
    NoReply,       // the request is handled but its reply is not sent
    Cut,           // only the first `value` bytes of the reply (header and payload
                   // counted together, at least 1 byte short), then the connection closes
    BadMagic,      // the reply's magic is "ORGX"
    PayloadSize,   // the reply header's payload size is `value` (e.g. 0xFFFFFFFF);
                   // the true payload follows and the connection stays open
    Trailing,      // `value` extra zero bytes after the reply's payload, counted in the
                   // header's size (and in a controller block's leading u32)
    DeviceIndex,   // the reply header's device index is `value`
    PacketId,      // the reply header's packet id is `value`
    Delay,         // the request is handled (and answered) `delay` after it was read
    HoldPayload,   // the reply's header is sent, its payload only after ReleaseHeld()
    Notify,        // an unsolicited id-100 packet right before the reply (after the
                   // request is handled when it has none); with `devices` set the
                   // device list is first replaced by it and every connection is told
    CorruptBlock,  // a controller data reply with `field` made to run past its end
    Count,         // a controller count reply says `value` controllers
    Stream,        // after the reply (or, when there is none, once the request is
                   // handled) packets with id `value` go out without end, as fast as
                   // the peer takes them: for id 1 the blocks of devices 0, 1, 2, ...
                   // (device i modulo the device count, under device index i, at the
                   // layout the connection recorded from id 40), else empty ones
                   // (100: the device list changed); the connection handles no
                   // request after it
    Endless,       // the reply's header announces `value` bytes, and after its payload
                   // zero bytes follow without end
    Trickle,       // the reply (header and payload) goes out one byte at a time,
                   // `delay` apart
    Unasked,       // a packet nobody asked for, id `value`, right before the reply (after
                   // the request is handled when it has none); its payload is the
                   // profile list as the reply to 150 carries it (so for 160 what
                   // OpenRGB master sends when a profile is saved)
    Stall,         // an update (1050-1052, 1100-1102) read but applied only when the
                   // next update for the same device index comes, just before that one
    Drop,          // an update read and never applied
  };
  Kind kind = Kind::NoReply;
  Match match;
  uint32_t value = 0;
  std::chrono::milliseconds delay{0};
  BlockField field = BlockField::NameLength;
  std::optional<std::vector<Device>> devices;
};

// One function per kind (designated initializers with omitted members do not
// build with -Wextra -Werror on g++ 12).
Match Every(uint32_t id);
Match Nth(uint32_t id, unsigned nth);
Match ForDevice(uint32_t id, uint32_t deviceIndex, unsigned nth = 0);
Fault NoReply(Match match);
Fault Cut(Match match, uint32_t bytes);
Fault BadMagic(Match match);
Fault PayloadSize(Match match, uint32_t size);
Fault Trailing(Match match, uint32_t bytes);
Fault WrongDeviceIndex(Match match, uint32_t index);
Fault WrongPacketId(Match match, uint32_t id);
Fault Delay(Match match, std::chrono::milliseconds delay);
Fault HoldPayload(Match match);
Fault Notify(Match match, std::optional<std::vector<Device>> devices = std::nullopt);
Fault CorruptBlock(Match match, BlockField field);
Fault ClaimCount(Match match, uint32_t count);
Fault Stream(Match match, uint32_t id);
Fault Endless(Match match, uint32_t size);
Fault Trickle(Match match, std::chrono::milliseconds interval);
Fault Unasked(Match match, uint32_t id);
Fault Stall(Match match);
Fault Drop(Match match);

struct Options {
  // The server's highest protocol version, 0..5. At 0 id 40 is an unknown id.
  int protocol = kMaxProtocol;
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
  // The port to listen on (SO_REUSEADDR, so that a server can be started
  // again where one was); 0 for an ephemeral one.
  uint16_t port = 0;
  // Accept connections and read requests, but never reply or change anything.
  bool silent = false;
  // The server's legacy_workaround setting: no size checks for clients that
  // recorded a protocol of 4 or less.
  bool legacyWorkaround = false;
  // As OpenRGB 0.9's server: its TCP_NODELAY call passes a one-byte value,
  // which Linux refuses, so Nagle's algorithm stays on for every connection.
  // With the two sends of each reply, the payload then waits until the
  // client has acknowledged the header. (0.9 speaks protocol 4.)
  bool nagle = false;
  // As OpenRGB 0.9 and 1.0rc3 when whatever started them leaves SIGPIPE at
  // its default: a reply that cannot be delivered kills the server.
  bool sigpipe = false;
  std::vector<Device> devices;
  std::vector<Profile> profiles;
  std::vector<Fault> faults;
};

// What the server holds and has seen. Read it with Snapshot() or WaitFor().
struct State {
  std::vector<Device> devices;
  // What the devices show: `devices` as far as it reached the hardware.
  std::vector<Device> hardware;
  std::vector<Profile> profiles;
  std::vector<Request> requests;
  std::vector<Connection> connections;  // by connection number
  std::vector<std::string> anomalies;   // requests the real server would mishandle
  bool crashed = false;                 // a mode index equal to the mode count came
  bool killedBySigpipe = false;         // Options::sigpipe: a reply could not be delivered
};

}  // namespace sdk

class FakeOpenRGBServer {
 public:
  explicit FakeOpenRGBServer(sdk::Options options = {});
  ~FakeOpenRGBServer();
  FakeOpenRGBServer(const FakeOpenRGBServer&) = delete;
  FakeOpenRGBServer& operator=(const FakeOpenRGBServer&) = delete;

  // "127.0.0.1" or "::1", and the port it listens on.
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }

  // A copy of the state.
  sdk::State Snapshot() const;
  // Waits until pred(state) holds (checked under the server's lock after
  // every change, so pred must not call the server) or timeout passes; gives
  // whether it held.
  bool WaitFor(const std::function<bool(const sdk::State&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Convenience reads of the state.
  std::vector<sdk::Device> Devices() const;
  std::vector<sdk::Request> Requests() const;
  bool Crashed() const;
  bool KilledBySigpipe() const;
  // Forgets the requests seen so far (for long benchmark runs).
  void ClearRequests();

  // Replaces the device list; with notify, every open connection is sent an
  // id-100 packet (after whatever reply it is in the middle of). The list
  // given is also what a rescan re-creates.
  void SetDevices(std::vector<sdk::Device> devices, bool notify = true);
  // What a rescan (packet 140, protocol 5, also taken from a client) does as
  // OpenRGB does it: every device is made again in its default look (the
  // list as last given, by Options::devices or SetDevices), and every open
  // connection is sent an id-100 packet. With `defaults`, that becomes the
  // default look first.
  void Rescan(std::optional<std::vector<sdk::Device>> defaults = std::nullopt);
  // Closes every open connection (the listener stays).
  void DropConnections();
  // Sends every open connection `times` id-100 packets in a row, as a
  // server that announces a changed list in a loop.
  void Announce(int times);
  // Adds a fault (its nth counts from now) or removes them all.
  void AddFault(sdk::Fault fault);
  void ClearFaults();
  // Sends every payload held back by a HoldPayload fault.
  void ReleaseHeld();

 private:
  struct Impl;
  void Serve();

  std::string host_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace testsupport
