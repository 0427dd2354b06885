// The stand-in OpenRGB SDK server (see the header). One thread polls the
// listener, an eventfd (stop, and wake-ups from the test thread) and every
// connection. Each connection keeps a queue of output steps (sends, pauses,
// held payloads, a close, a stream without end) and takes its next request
// only when that queue is empty, so requests are handled strictly in order as
// the real server does. Everything is guarded by one mutex, released only
// while polling (and after each MiB of a stream, so that a stream never
// holds it for long).
#include "support/fake_openrgb_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>

#include "base/fd.hpp"

namespace testsupport {
namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderSize = 16;

// Little-endian writer with the block's string form (u16 length with the NUL).
class Writer {
 public:
  void U16(uint16_t v) {
    out_.push_back(uint8_t(v));
    out_.push_back(uint8_t(v >> 8));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(uint8_t(v >> (8 * i)));
  }
  void I32(int32_t v) { U32(uint32_t(v)); }
  void Str(const std::string& s) {
    U16(uint16_t(s.size() + 1));
    out_.insert(out_.end(), s.begin(), s.end());
    out_.push_back(0);
  }
  void Colors(const std::vector<uint32_t>& colors) {
    U16(uint16_t(colors.size()));
    for (uint32_t c : colors) U32(c);
  }
  size_t Size() const { return out_.size(); }
  void Put16(size_t at, uint16_t v) {
    out_[at] = uint8_t(v);
    out_[at + 1] = uint8_t(v >> 8);
  }
  void Put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = uint8_t(v >> (8 * i));
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Little-endian reader over a request payload; a read past the end sets
// !Ok() and gives zeros.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  bool Ok() const { return ok_; }
  // Whether a string came without the NUL that ends it: the real server
  // takes the bytes as a C string and reads on past them.
  bool Unterminated() const { return unterminated_; }
  uint16_t U16() { return uint16_t(Take(2)); }
  uint32_t U32() { return uint32_t(Take(4)); }
  int32_t I32() { return int32_t(U32()); }
  std::string Str() {
    size_t n = U16();
    if (!ok_ || b_.size() - pos_ < n) return Fail(), std::string();
    std::string s(b_.begin() + long(pos_), b_.begin() + long(pos_ + n));
    pos_ += n;
    if (s.empty() || s.back() != '\0') unterminated_ = true;
    if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
  }
  std::vector<uint32_t> Colors() {
    size_t n = U16();
    std::vector<uint32_t> c;
    if (!ok_ || (b_.size() - pos_) / 4 < n) return Fail(), c;
    for (size_t i = 0; i < n; ++i) c.push_back(U32());
    return c;
  }

 private:
  uint64_t Take(size_t n) {
    if (!ok_ || b_.size() - pos_ < n) return Fail(), 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(b_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  void Fail() { ok_ = false; }

  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
  bool ok_ = true;
  bool unterminated_ = false;
};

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

Device Base(std::string name, int32_t type, std::string description, uint16_t leds) {
  Device d;
  d.type = type;
  d.name = std::move(name);
  d.vendor = "Lumen Test";
  d.description = std::move(description);
  d.version = "1.0";
  d.serial = "SN-" + d.name;
  d.location = "stand-in:" + d.name;
  Zone z;
  z.name = "Zone";
  z.type = kZoneLinear;
  z.ledsMin = z.ledsMax = z.ledsCount = leds;
  d.zones.push_back(z);
  for (uint16_t i = 0; i < leds; ++i) d.leds.push_back({fmt::format("LED {}", i + 1), i});
  d.colors.assign(leds, 0);
  return d;
}

Mode ModeSpecific(std::string name, int32_t value, uint32_t flags, uint32_t colorsMax) {
  Mode m;
  m.name = std::move(name);
  m.value = value;
  m.flags = flags | kModeHasModeSpecificColor;
  m.colorsMin = 1;
  m.colorsMax = colorsMax;
  m.colorMode = kColorModeModeSpecific;
  m.colors.assign(1, Rgb(255, 0, 0));
  return m;
}

Mode Direct() {
  Mode m;
  m.name = "Direct";
  m.value = 0xFFFF;
  m.flags = kModeHasPerLedColor;
  m.colorMode = kColorModePerLed;
  return m;
}

Mode WithSpeed(Mode m, uint32_t max) {
  m.flags |= kModeHasSpeed;
  m.speedMin = 1;
  m.speedMax = max;
  m.speed = max / 2;
  return m;
}

}  // namespace

Device StaticDevice(std::string name, uint16_t leds) {
  Device d = Base(std::move(name), kDeviceMotherboard, "Stand-in mode-specific device", leds);
  Mode rainbow;
  rainbow.name = "Rainbow Wave";
  rainbow.value = 5;
  d.modes.push_back(WithSpeed(rainbow, 10));
  d.modes.push_back(ModeSpecific("Static", 1, kModeManualSave, 1));
  d.modes.push_back(WithSpeed(ModeSpecific("Breathing", 2, 0, 2), 5));
  return d;
}

Device DirectDevice(std::string name, uint16_t leds) {
  Device d = Base(std::move(name), kDeviceLedStrip, "Stand-in per-LED device", leds);
  d.modes.push_back(Direct());
  return d;
}

Device EffectsOnlyDevice(std::string name, uint16_t leds) {
  Device d = Base(std::move(name), kDeviceDram, "Stand-in effects-only device", leds);
  Mode rainbow;
  rainbow.name = "Rainbow";
  rainbow.value = 3;
  d.modes.push_back(WithSpeed(rainbow, 4));
  Mode breathing;
  breathing.name = "Breathing";
  breathing.value = 4;
  breathing.flags = kModeHasRandomColor;
  breathing.colorMode = kColorModeRandom;
  d.modes.push_back(WithSpeed(breathing, 4));
  return d;
}

Device BrightnessDevice(std::string name, uint16_t leds) {
  Device d = Base(std::move(name), kDeviceKeyboard, "Stand-in device with brightness", leds);
  d.modes.push_back(Direct());
  Mode m = ModeSpecific("Static", 1, kModeHasBrightness, 1);
  m.brightnessMin = 0;
  m.brightnessMax = 255;
  m.brightness = 128;
  d.modes.push_back(m);
  return d;
}

Device SceneDevice(std::string name, uint16_t leds) {
  Device d = Base(std::move(name), 11, "Stand-in light with scenes", leds);
  d.modes.push_back(Direct());
  Mode ocean =
      WithSpeed(ModeSpecific("Ocean", 7, kModeHasBrightness | kModeHasDirectionLR, 2), 200);
  ocean.speed = 150;
  ocean.brightnessMin = 0;
  ocean.brightnessMax = 100;
  ocean.brightness = 40;
  ocean.direction = 1;
  ocean.colors = {Rgb(0, 64, 128), Rgb(0, 200, 180)};
  d.modes.push_back(ocean);
  d.modes.push_back(ModeSpecific("Static", 1, 0, 1));
  d.activeMode = 1;
  return d;
}

Match Every(uint32_t id) {
  Match m;
  m.id = id;
  return m;
}

Match Nth(uint32_t id, unsigned nth) {
  Match m = Every(id);
  m.nth = nth;
  return m;
}

Match ForDevice(uint32_t id, uint32_t deviceIndex, unsigned nth) {
  Match m = Nth(id, nth);
  m.deviceIndex = deviceIndex;
  return m;
}

namespace {

Fault Make(Fault::Kind kind, Match match, uint32_t value = 0) {
  Fault f;
  f.kind = kind;
  f.match = std::move(match);
  f.value = value;
  return f;
}

}  // namespace

Fault NoReply(Match match) { return Make(Fault::Kind::NoReply, std::move(match)); }
Fault Cut(Match match, uint32_t bytes) { return Make(Fault::Kind::Cut, std::move(match), bytes); }
Fault BadMagic(Match match) { return Make(Fault::Kind::BadMagic, std::move(match)); }
Fault PayloadSize(Match match, uint32_t size) {
  return Make(Fault::Kind::PayloadSize, std::move(match), size);
}
Fault Trailing(Match match, uint32_t bytes) {
  return Make(Fault::Kind::Trailing, std::move(match), bytes);
}
Fault WrongDeviceIndex(Match match, uint32_t index) {
  return Make(Fault::Kind::DeviceIndex, std::move(match), index);
}
Fault WrongPacketId(Match match, uint32_t id) {
  return Make(Fault::Kind::PacketId, std::move(match), id);
}
Fault Delay(Match match, std::chrono::milliseconds delay) {
  Fault f = Make(Fault::Kind::Delay, std::move(match));
  f.delay = delay;
  return f;
}
Fault HoldPayload(Match match) { return Make(Fault::Kind::HoldPayload, std::move(match)); }
Fault Notify(Match match, std::optional<std::vector<Device>> devices) {
  Fault f = Make(Fault::Kind::Notify, std::move(match));
  f.devices = std::move(devices);
  return f;
}
Fault CorruptBlock(Match match, BlockField field) {
  Fault f = Make(Fault::Kind::CorruptBlock, std::move(match));
  f.field = field;
  return f;
}
Fault ClaimCount(Match match, uint32_t count) {
  return Make(Fault::Kind::Count, std::move(match), count);
}
Fault Stream(Match match, uint32_t id) { return Make(Fault::Kind::Stream, std::move(match), id); }
Fault Endless(Match match, uint32_t size) {
  return Make(Fault::Kind::Endless, std::move(match), size);
}
Fault Trickle(Match match, std::chrono::milliseconds interval) {
  Fault f = Make(Fault::Kind::Trickle, std::move(match));
  f.delay = interval;
  return f;
}
Fault Unasked(Match match, uint32_t id) { return Make(Fault::Kind::Unasked, std::move(match), id); }
Fault Stall(Match match) { return Make(Fault::Kind::Stall, std::move(match)); }
Fault Drop(Match match) { return Make(Fault::Kind::Drop, std::move(match)); }

std::vector<uint8_t> SerializeController(const Device& device, uint32_t version) {
  return Serialize(device, version, std::nullopt);
}

std::vector<uint8_t> SerializeMode(const Mode& mode, uint32_t version) {
  Writer w;
  WriteMode(w, mode, version);
  return w.Take();
}

}  // namespace sdk

namespace {

using sdk::Clock;
using sdk::kHeaderSize;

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

// One step of a connection's output, done in order: bytes written with sends
// of their own, a pause, a wait for ReleaseHeld, a close, a request that is
// handled when its turn comes (after a delay), or a stream: `bytes` written
// again and again, each time made anew by `next` (called with 0, 1, 2, ...).
struct Item {
  enum class Type { Bytes, WaitUntil, WaitRelease, Close, Handle, Stream };
  Type type = Type::Bytes;
  std::vector<uint8_t> bytes;
  size_t sent = 0;
  std::function<std::vector<uint8_t>(uint64_t)> next;
  uint64_t made = 0;  // stream: how many times `next` was called
  Clock::time_point until;
  uint64_t epoch = 0;
  sdk::Request request;
  std::vector<sdk::Fault> faults;
};

struct Conn {
  int number = 0;
  base::Fd fd;
  std::vector<uint8_t> in;
  std::deque<Item> out;
  bool peerClosed = false;  // end of input seen: close once what was read is handled
  bool sendFailed = false;  // the peer is gone: replies are dropped, requests still handled
  bool open = true;
};

struct Reply {
  uint32_t deviceIndex = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
};

bool Has(const std::vector<sdk::Fault>& faults, sdk::Fault::Kind kind) {
  return std::any_of(faults.begin(), faults.end(),
                     [&](const sdk::Fault& f) { return f.kind == kind; });
}

const sdk::Fault* Find(const std::vector<sdk::Fault>& faults, sdk::Fault::Kind kind) {
  for (const sdk::Fault& f : faults)
    if (f.kind == kind) return &f;
  return nullptr;
}

}  // namespace

struct FakeOpenRGBServer::Impl {
  struct Slot {
    sdk::Fault fault;
    unsigned seen = 0;
  };

  sdk::Options options;
  base::Fd listener;
  base::Fd wake;  // eventfd
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  sdk::State state;
  // The devices as last given (Options::devices, SetDevices): what a rescan
  // re-creates.
  std::vector<sdk::Device> defaults;
  std::vector<Slot> faults;
  std::vector<std::unique_ptr<Conn>> conns;
  uint64_t releaseEpoch = 0;
  bool stop = false;
  // Updates held back by Stall, by device index, in the order they came.
  std::map<uint32_t, std::vector<sdk::Request>> held;

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake.Get(), &one, sizeof one);
  }

  void Anomaly(const Conn& c, const sdk::Request& r, std::string what) {
    state.anomalies.push_back(fmt::format("connection {}: packet {} for device {}: {}", c.number,
                                          r.id, r.deviceIndex, what));
  }

  void Close(Conn& c) {
    if (!c.open) return;
    c.open = false;
    c.fd.Reset();
    c.out.clear();
    c.in.clear();
    state.connections[size_t(c.number)].open = false;
  }

  void Push(Conn& c, std::vector<uint8_t> bytes) {
    if (bytes.empty()) return;
    Item it;
    it.bytes = std::move(bytes);
    c.out.push_back(std::move(it));
  }

  void PushNotify(Conn& c) { Push(c, Header("ORGB", 0, sdk::kDeviceListUpdated, 0)); }

  // A rescan: every device made again in its default look (the list as it
  // was last given), and every connection told.
  void RecreateDevices() {
    state.devices = defaults;
    state.hardware = state.devices;
    for (auto& c : conns)
      if (c->open) PushNotify(*c);
  }

  // The request's faults, counting it for those that pick the nth match.
  std::vector<sdk::Fault> Matching(const sdk::Request& r) {
    std::vector<sdk::Fault> out;
    for (Slot& s : faults) {
      const sdk::Match& m = s.fault.match;
      if (m.id && *m.id != r.id) continue;
      if (m.deviceIndex && *m.deviceIndex != r.deviceIndex) continue;
      if (m.nth > 0 && ++s.seen != m.nth) continue;
      out.push_back(s.fault);
    }
    return out;
  }

  void Receive(Conn& c, sdk::Request r) {
    state.requests.push_back(r);
    if (options.silent) return;
    std::vector<sdk::Fault> matched = Matching(r);
    std::chrono::milliseconds delay{0};
    for (const sdk::Fault& f : matched)
      if (f.kind == sdk::Fault::Kind::Delay) delay = std::max(delay, f.delay);
    if (delay.count() > 0) {
      Item wait;
      wait.type = Item::Type::WaitUntil;
      wait.until = Clock::now() + delay;
      c.out.push_back(std::move(wait));
      Item handle;
      handle.type = Item::Type::Handle;
      handle.request = std::move(r);
      handle.faults = std::move(matched);
      c.out.push_back(std::move(handle));
      return;
    }
    Handle(c, r, matched);
  }

  static bool IsUpdate(uint32_t id) {
    return (id >= sdk::kUpdateLeds && id <= sdk::kUpdateSingleLed) ||
           (id >= sdk::kSetCustomMode && id <= sdk::kSaveMode);
  }

  void Handle(Conn& c, const sdk::Request& r, const std::vector<sdk::Fault>& matched) {
    if (IsUpdate(r.id)) {
      if (Has(matched, sdk::Fault::Kind::Drop)) return;
      // The device's next update wakes what was held back: it goes first.
      if (auto h = held.find(r.deviceIndex); h != held.end()) {
        std::vector<sdk::Request> waiting = std::move(h->second);
        held.erase(h);
        for (const sdk::Request& w : waiting) {
          (void)Dispatch(c, w, {});
          if (!c.open) return;
        }
      }
      if (Has(matched, sdk::Fault::Kind::Stall)) {
        held[r.deviceIndex].push_back(r);
        return;
      }
    }
    const sdk::Fault* notify = Find(matched, sdk::Fault::Kind::Notify);
    if (notify && notify->devices) {
      state.devices = *notify->devices;
      state.hardware = state.devices;
      for (auto& other : conns)
        if (other.get() != &c && other->open) PushNotify(*other);
    }
    std::optional<Reply> reply = Dispatch(c, r, matched);
    if (!c.open) return;
    if (notify) PushNotify(c);
    if (const sdk::Fault* f = Find(matched, sdk::Fault::Kind::Unasked)) {
      std::vector<uint8_t> list = ProfileList();
      std::vector<uint8_t> header = Header("ORGB", 0, f->value, uint32_t(list.size()));
      Push(c, std::move(header));
      Push(c, std::move(list));
    }
    if (reply && !Has(matched, sdk::Fault::Kind::NoReply)) Send(c, r, std::move(*reply), matched);
    if (const sdk::Fault* f = Find(matched, sdk::Fault::Kind::Stream)) PushStream(c, f->value);
  }

  // Packets with id `id` without end (see Fault::Kind::Stream).
  void PushStream(Conn& c, uint32_t id) {
    Item it;
    it.type = Item::Type::Stream;
    if (id != sdk::kRequestControllerData) {
      // 4096 at a time: the peer finds more waiting whenever it reads.
      std::vector<uint8_t> one = Header("ORGB", 0, id, 0), batch;
      for (int i = 0; i < 4096; ++i) batch.insert(batch.end(), one.begin(), one.end());
      it.next = [batch](uint64_t) { return batch; };
    } else {
      if (state.devices.empty()) return;
      auto blocks = std::make_shared<std::vector<std::vector<uint8_t>>>();
      uint32_t layout = uint32_t(state.connections[size_t(c.number)].protocol);
      for (const sdk::Device& d : state.devices) {
        blocks->push_back(sdk::Serialize(d, layout, std::nullopt));
      }
      it.next = [blocks, id](uint64_t i) {
        const std::vector<uint8_t>& block = (*blocks)[i % blocks->size()];
        std::vector<uint8_t> p = Header("ORGB", uint32_t(i), id, uint32_t(block.size()));
        p.insert(p.end(), block.begin(), block.end());
        return p;
      };
    }
    it.bytes = it.next(it.made++);
    c.out.push_back(std::move(it));
  }

  // `bytes` one at a time, `interval` apart, the first at once.
  void PushTrickle(Conn& c, const std::vector<uint8_t>& bytes, std::chrono::milliseconds interval) {
    Clock::time_point at = Clock::now();
    for (size_t i = 0; i < bytes.size(); ++i, at += interval) {
      if (i > 0) {
        Item wait;
        wait.type = Item::Type::WaitUntil;
        wait.until = at;
        c.out.push_back(std::move(wait));
      }
      Push(c, {bytes[i]});
    }
  }

  void Send(Conn& c, const sdk::Request& r, Reply reply, const std::vector<sdk::Fault>& matched) {
    using Kind = sdk::Fault::Kind;
    if (const sdk::Fault* f = Find(matched, Kind::Trailing)) {
      reply.payload.resize(reply.payload.size() + f->value, 0);
      if (r.id == sdk::kRequestControllerData) {
        std::vector<uint8_t> size = U32Bytes(uint32_t(reply.payload.size()));
        std::copy(size.begin(), size.end(), reply.payload.begin());
      }
    }
    uint32_t size = uint32_t(reply.payload.size());
    if (const sdk::Fault* f = Find(matched, Kind::PayloadSize)) size = f->value;
    const sdk::Fault* endless = Find(matched, Kind::Endless);
    if (endless) size = endless->value;
    if (const sdk::Fault* f = Find(matched, Kind::DeviceIndex)) reply.deviceIndex = f->value;
    if (const sdk::Fault* f = Find(matched, Kind::PacketId)) reply.id = f->value;
    std::vector<uint8_t> header =
        Header(Has(matched, Kind::BadMagic) ? "ORGX" : "ORGB", reply.deviceIndex, reply.id, size);
    if (const sdk::Fault* f = Find(matched, Kind::Cut)) {
      size_t total = header.size() + reply.payload.size();
      size_t keep = std::min<size_t>(f->value, total - 1);
      if (keep < header.size()) {
        header.resize(keep);
        reply.payload.clear();
      } else {
        reply.payload.resize(keep - header.size());
      }
      Push(c, std::move(header));
      Push(c, std::move(reply.payload));
      Item close;
      close.type = Item::Type::Close;
      c.out.push_back(std::move(close));
      return;
    }
    if (const sdk::Fault* f = Find(matched, Kind::Trickle)) {
      header.insert(header.end(), reply.payload.begin(), reply.payload.end());
      PushTrickle(c, header, f->delay);
      return;
    }
    if (endless) {
      Push(c, std::move(header));
      Push(c, std::move(reply.payload));
      Item zeros;
      zeros.type = Item::Type::Stream;
      zeros.next = [](uint64_t) { return std::vector<uint8_t>(65536, 0); };
      zeros.bytes = zeros.next(zeros.made++);
      c.out.push_back(std::move(zeros));
      return;
    }
    Push(c, std::move(header));
    if (Has(matched, Kind::HoldPayload)) {
      Item hold;
      hold.type = Item::Type::WaitRelease;
      hold.epoch = releaseEpoch;
      c.out.push_back(std::move(hold));
    }
    Push(c, std::move(reply.payload));
  }

  // The size rule of 1050/1051/1101/1102: whether the request may go on.
  // A mismatch closes the connection (1102: ignores the request).
  bool SizeOk(Conn& c, const sdk::Request& r) {
    if (r.payload.size() < 4) {
      Anomaly(c, r, fmt::format("payload of {} bytes has no size", r.payload.size()));
      return false;
    }
    uint32_t said = U32At(r.payload, 0);
    if (said == r.payload.size()) return true;
    int protocol = state.connections[size_t(c.number)].protocol;
    if (options.legacyWorkaround && protocol <= 4) return true;
    if (r.id != sdk::kSaveMode) Close(c);
    return false;
  }

  sdk::Device* Target(const sdk::Request& r) {
    if (r.deviceIndex >= state.devices.size()) return nullptr;
    return &state.devices[r.deviceIndex];
  }

  // Where the real server dies (SIGSEGV): every connection ends and nothing
  // more is accepted; the flag tells the test.
  void Crash() {
    state.crashed = true;
    for (auto& other : conns) Close(*other);
    listener.Reset();
  }

  // Where 0.9 and 1.0rc3 die of SIGPIPE: a send to a peer that is gone.
  void DieOfSigpipe() {
    state.killedBySigpipe = true;
    for (auto& other : conns) Close(*other);
    listener.Reset();
  }

  // The profile list as the reply to 150 carries it: u32 size, u16 count,
  // the names.
  std::vector<uint8_t> ProfileList() const {
    sdk::Writer w;
    w.U32(0);
    w.U16(uint16_t(state.profiles.size()));
    for (const sdk::Profile& p : state.profiles) w.Str(p.name);
    std::vector<uint8_t> payload = w.Take();
    std::vector<uint8_t> size = U32Bytes(uint32_t(payload.size()));
    std::copy(size.begin(), size.end(), payload.begin());
    return payload;
  }

  // A profile load as servers up to 1.0rc3 do it: the records take the
  // profile's modes and colours, the hardware only its colours.
  void LoadProfile(const sdk::Profile& p) {
    for (const sdk::Device& saved : p.devices) {
      for (size_t i = 0; i < state.devices.size(); ++i) {
        sdk::Device& d = state.devices[i];
        if (d.type != saved.type || d.name != saved.name || d.description != saved.description ||
            d.version != saved.version || d.serial != saved.serial ||
            d.location != saved.location || d.modes.size() != saved.modes.size()) {
          continue;
        }
        d.modes = saved.modes;
        d.activeMode = saved.activeMode;
        if (saved.colors.size() == d.colors.size()) d.colors = saved.colors;
        Show(i, /*mode=*/false);
      }
    }
  }

  // Sends device i's colours (and with `mode` its modes and active mode) to
  // the hardware.
  void Show(size_t i, bool mode) {
    if (i >= state.hardware.size()) return;
    sdk::Device& h = state.hardware[i];
    h.colors = state.devices[i].colors;
    if (mode) {
      h.modes = state.devices[i].modes;
      h.activeMode = state.devices[i].activeMode;
    }
  }

  std::optional<Reply> Dispatch(Conn& c, const sdk::Request& r,
                                const std::vector<sdk::Fault>& matched) {
    sdk::Connection& info = state.connections[size_t(c.number)];
    switch (r.id) {
      case sdk::kRequestControllerCount: {
        uint32_t count = uint32_t(state.devices.size());
        if (const sdk::Fault* f = Find(matched, sdk::Fault::Kind::Count)) count = f->value;
        return Reply{0, r.id, U32Bytes(count)};
      }
      case sdk::kRequestControllerData: {
        if (r.deviceIndex >= state.devices.size()) return std::nullopt;
        uint32_t layout = r.payload.size() == 4 ? U32At(r.payload, 0) : 0;
        layout = std::min<uint32_t>(layout, uint32_t(options.protocol));
        std::optional<sdk::BlockField> corrupt;
        if (const sdk::Fault* f = Find(matched, sdk::Fault::Kind::CorruptBlock)) corrupt = f->field;
        return Reply{r.deviceIndex, r.id,
                     sdk::Serialize(state.devices[r.deviceIndex], layout, corrupt)};
      }
      case sdk::kRequestProtocolVersion: {
        if (options.protocol == 0) return std::nullopt;
        uint32_t client = r.payload.size() == 4 ? U32At(r.payload, 0) : 0;
        info.protocol = int(std::min<uint32_t>(client, uint32_t(options.protocol)));
        return Reply{0, r.id, U32Bytes(uint32_t(options.protocol))};
      }
      case sdk::kSetClientName: {
        if (r.payload.empty() || r.payload.back() != 0) {
          Anomaly(c, r, "client name without its NUL");
          return std::nullopt;
        }
        std::string name(r.payload.begin(), r.payload.end());
        if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
        info.clientName = name;
        return std::nullopt;
      }
      case sdk::kUpdateLeds: {
        if (!SizeOk(c, r)) return std::nullopt;
        sdk::Device* d = Target(r);
        if (!d) return std::nullopt;
        sdk::Reader rd(r.payload);
        rd.U32();
        std::vector<uint32_t> colors = rd.Colors();
        if (!rd.Ok()) {
          Anomaly(c, r, "colour count runs past the payload");
        } else if (colors.size() <= d->colors.size()) {
          std::copy(colors.begin(), colors.end(), d->colors.begin());
        }
        Show(r.deviceIndex, false);  // the refresh goes out either way
        return std::nullopt;
      }
      case sdk::kUpdateZoneLeds: {
        if (!SizeOk(c, r)) return std::nullopt;
        sdk::Device* d = Target(r);
        if (!d) return std::nullopt;
        sdk::Reader rd(r.payload);
        rd.U32();
        uint32_t zone = rd.U32();
        std::vector<uint32_t> colors = rd.Colors();
        if (!rd.Ok()) {
          Anomaly(c, r, "colour count runs past the payload");
          return std::nullopt;
        }
        if (zone > d->zones.size()) return std::nullopt;
        if (zone == d->zones.size()) {
          Anomaly(c, r, fmt::format("zone {} of {}", zone, d->zones.size()));
          return std::nullopt;
        }
        size_t start = 0;
        for (uint32_t z = 0; z < zone; ++z) {
          const sdk::Zone& before = d->zones[z];
          start +=
              sdk::EffectsOnly(before) ? std::min<uint32_t>(before.ledsCount, 1) : before.ledsCount;
        }
        uint32_t count = d->zones[zone].ledsCount;
        if (count == 0 || colors.size() > count || start + colors.size() > d->colors.size()) {
          Anomaly(c, r,
                  fmt::format("{} colours for zone {} of {} LEDs", colors.size(), zone, count));
          return std::nullopt;
        }
        std::copy(colors.begin(), colors.end(), d->colors.begin() + long(start));
        Show(r.deviceIndex, false);
        return std::nullopt;
      }
      case sdk::kUpdateSingleLed: {
        if (r.payload.size() != 8) {
          Close(c);
          return std::nullopt;
        }
        sdk::Device* d = Target(r);
        if (!d) return std::nullopt;
        int32_t led = int32_t(U32At(r.payload, 0));
        uint32_t color = U32At(r.payload, 4);
        if (led < 0 || size_t(led) > d->colors.size()) return std::nullopt;
        if (size_t(led) == d->colors.size()) {
          Anomaly(c, r, fmt::format("LED {} of {}", led, d->colors.size()));
          return std::nullopt;
        }
        d->colors[size_t(led)] = color;
        Show(r.deviceIndex, false);
        return std::nullopt;
      }
      case sdk::kSetCustomMode: {
        sdk::Device* d = Target(r);
        if (!d) return std::nullopt;
        for (const char* name : {"Direct", "Custom", "Static"}) {
          for (size_t i = 0; i < d->modes.size(); ++i) {
            const sdk::Mode& m = d->modes[i];
            if (m.name == name && (m.colorMode == sdk::kColorModePerLed ||
                                   m.colorMode == sdk::kColorModeModeSpecific)) {
              d->activeMode = int32_t(i);
              return std::nullopt;
            }
          }
        }
        return std::nullopt;
      }
      case sdk::kUpdateMode:
      case sdk::kSaveMode: {
        if (!SizeOk(c, r)) return std::nullopt;
        sdk::Device* d = Target(r);
        if (!d) return std::nullopt;
        sdk::Reader rd(r.payload);
        rd.U32();
        int32_t index = rd.I32();
        if (!rd.Ok()) {
          Anomaly(c, r, "no mode index");
          return std::nullopt;
        }
        if (index >= 0 && size_t(index) == d->modes.size()) {
          Crash();
          return std::nullopt;
        }
        if (index < 0 || size_t(index) > d->modes.size()) return std::nullopt;
        sdk::Mode m = sdk::ReadMode(rd, uint32_t(info.protocol), d->modes[size_t(index)]);
        if (!rd.Ok()) {
          Anomaly(c, r, fmt::format("mode {} runs past the payload", index));
          return std::nullopt;
        }
        if (rd.Unterminated()) {
          Anomaly(c, r, fmt::format("mode {} name without its NUL", index));
          return std::nullopt;
        }
        d->modes[size_t(index)] = std::move(m);
        d->activeMode = index;
        Show(r.deviceIndex, true);
        return std::nullopt;
      }
      case sdk::kRequestProfileList: {
        if (options.protocol < 2) return std::nullopt;
        return Reply{0, r.id, ProfileList()};
      }
      case sdk::kRequestSaveProfile:
      case sdk::kRequestLoadProfile:
      case sdk::kRequestDeleteProfile: {
        if (options.protocol < 2) return std::nullopt;
        // 1.0rc2 and later take the payload as the name, NULs stripped.
        std::string name(r.payload.begin(), r.payload.end());
        std::erase(name, '\0');
        auto found = std::ranges::find(state.profiles, name, &sdk::Profile::name);
        if (r.id == sdk::kRequestSaveProfile) {
          if (found != state.profiles.end()) {
            found->devices = state.devices;
          } else {
            state.profiles.push_back({name, state.devices});
          }
        } else if (r.id == sdk::kRequestDeleteProfile) {
          if (found != state.profiles.end()) state.profiles.erase(found);
        } else if (found != state.profiles.end()) {
          LoadProfile(*found);
        }
        return std::nullopt;
      }
      case sdk::kRequestRescanDevices: {
        if (options.protocol < 5) return std::nullopt;
        RecreateDevices();
        return std::nullopt;
      }
      default:
        return std::nullopt;  // answered by nothing: unknown ids, 200, 1000, ...
    }
  }

  // Does what connection c can do now: writes, waits, handles requests.
  void Pump(Conn& c) {
    size_t streamed = 0;  // by a stream in this round
    while (c.open) {
      if (c.out.empty()) {
        if (c.in.size() >= kHeaderSize) {
          uint32_t size = U32At(c.in, 12);
          if (c.in.size() - kHeaderSize >= size) {
            if (std::memcmp(c.in.data(), "ORGB", 4) != 0) {
              sdk::Request bad{c.number, U32At(c.in, 4), U32At(c.in, 8), {}, Clock::now()};
              Anomaly(c, bad, "wrong magic");  // the real server reads it as a header anyway
            }
            sdk::Request r;
            r.connection = c.number;
            r.deviceIndex = U32At(c.in, 4);
            r.id = U32At(c.in, 8);
            r.payload.assign(c.in.begin() + kHeaderSize, c.in.begin() + long(kHeaderSize + size));
            r.received = Clock::now();
            c.in.erase(c.in.begin(), c.in.begin() + long(kHeaderSize + size));
            Receive(c, std::move(r));
            changed.notify_all();
            continue;
          }
        }
        if (c.peerClosed) Close(c);
        return;
      }
      Item& it = c.out.front();
      switch (it.type) {
        case Item::Type::Bytes:
        case Item::Type::Stream: {
          if (c.sendFailed) {
            if (options.sigpipe) return DieOfSigpipe();
            c.out.pop_front();
            break;
          }
          ssize_t n = ::send(c.fd.Get(), it.bytes.data() + it.sent, it.bytes.size() - it.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            if (options.sigpipe) return DieOfSigpipe();
            c.sendFailed = true;
            break;
          }
          it.sent += size_t(n);
          if (it.type == Item::Type::Bytes) {
            if (it.sent == it.bytes.size()) c.out.pop_front();
            break;
          }
          // A stream makes its next piece once one is sent, without end.
          streamed += size_t(n);
          if (it.sent == it.bytes.size()) {
            it.bytes = it.next(it.made++);
            it.sent = 0;
          }
          // Back to the poll now and then, so that the lock is let go.
          if (streamed >= (size_t(1) << 20)) return;
          break;
        }
        case Item::Type::WaitUntil:
          if (!c.sendFailed && Clock::now() < it.until) return;
          c.out.pop_front();
          break;
        case Item::Type::WaitRelease:
          if (!c.sendFailed && releaseEpoch <= it.epoch) return;
          c.out.pop_front();
          break;
        case Item::Type::Close:
          Close(c);
          return;
        case Item::Type::Handle: {
          Item h = std::move(it);
          c.out.pop_front();
          Handle(c, h.request, h.faults);
          changed.notify_all();
          break;
        }
      }
    }
  }

  // Reads what the peer has sent. The end of the input, or a reset, does not
  // close the connection yet: as the real server does, every request read
  // before it is handled first.
  void Read(Conn& c) {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.in.insert(c.in.end(), buf, buf + n);
        continue;
      }
      if (n == 0) {
        c.peerClosed = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.peerClosed = c.sendFailed = true;
      return;
    }
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or an aborted connection: nothing to take
      }
      int one = 1;
      if (!options.nagle) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int noDelay = 0;
      socklen_t len = sizeof noDelay;
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
      auto c = std::make_unique<Conn>();
      c->number = int(state.connections.size());
      c->fd.Reset(fd);
      state.connections.push_back({});
      state.connections.back().noDelay = noDelay != 0;
      conns.push_back(std::move(c));
      changed.notify_all();
    }
  }
};

FakeOpenRGBServer::FakeOpenRGBServer(sdk::Options options) : impl_(std::make_unique<Impl>()) {
  if (options.protocol < 0 || options.protocol > sdk::kMaxProtocol)
    throw std::runtime_error(
        fmt::format("stand-in OpenRGB server: protocol {} is not 0-5", options.protocol));
  int family = options.ipv6 ? AF_INET6 : AF_INET;
  host_ = options.ipv6 ? "::1" : "127.0.0.1";
  auto fail = [&](const char* op) {
    throw std::runtime_error(
        fmt::format("stand-in OpenRGB server: {} {}: {}", op, host_, std::strerror(errno)));
  };
  base::Fd l(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l) fail("socket");
  sockaddr_storage ss{};
  socklen_t len;
  if (options.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (options.ipv6) {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(options.port);
  } else {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(options.port);
  }
  // A server started again on the same port finds it free while the last
  // one's connections wait out TIME_WAIT.
  int reuse = 1;
  ::setsockopt(l.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(l.Get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) fail("bind");
  if (::listen(l.Get(), 64) < 0) fail("listen");
  if (::getsockname(l.Get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) fail("getsockname");
  port_ = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) fail("eventfd for");

  impl_->listener = std::move(l);
  impl_->wake = std::move(wake);
  impl_->state.devices = std::move(options.devices);
  impl_->state.hardware = impl_->state.devices;
  impl_->defaults = impl_->state.devices;
  impl_->state.profiles = std::move(options.profiles);
  for (sdk::Fault& f : options.faults) impl_->faults.push_back({std::move(f), 0});
  options.faults.clear();
  impl_->options = std::move(options);
  thread_ = std::thread([this] { Serve(); });
}

FakeOpenRGBServer::~FakeOpenRGBServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->Wake();
  thread_.join();
}

void FakeOpenRGBServer::Serve() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  while (!s.stop) {
    for (auto& c : s.conns) s.Pump(*c);
    std::erase_if(s.conns, [](const std::unique_ptr<Conn>& c) { return !c->open; });
    s.changed.notify_all();

    fds.assign({{s.wake.Get(), POLLIN, 0}});
    if (s.listener) fds.push_back({s.listener.Get(), POLLIN, 0});
    size_t first = fds.size();
    polled.clear();
    int timeout = -1;
    auto now = Clock::now();
    for (auto& c : s.conns) {
      short events = 0;
      if (c->out.empty()) {
        events = POLLIN;
      } else if (c->out.front().type == Item::Type::Bytes ||
                 c->out.front().type == Item::Type::Stream) {
        events = POLLOUT;
      } else if (c->out.front().type == Item::Type::WaitUntil) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(c->out.front().until - now);
        int t = int(std::max<long>(ms.count(), 0));
        timeout = timeout < 0 ? t : std::min(timeout, t);
      }
      fds.push_back({c->fd.Get(), events, 0});
      polled.push_back(c.get());
    }

    lock.unlock();
    int n = ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    if (n < 0) continue;  // EINTR

    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(s.wake.Get(), &v, sizeof v);
    }
    if (first > 1 && (fds[1].revents & POLLIN) && s.listener) s.Accept();
    for (size_t i = 0; i < polled.size(); ++i) {
      Conn& c = *polled[i];
      short re = fds[first + i].revents;
      if (!c.open || re == 0) continue;
      if (re & (POLLERR | POLLHUP)) c.sendFailed = true;
      if (re & (POLLIN | POLLERR | POLLHUP)) s.Read(c);
    }
  }
  for (auto& c : s.conns) s.Close(*c);
  s.conns.clear();
  s.changed.notify_all();
}

sdk::State FakeOpenRGBServer::Snapshot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

bool FakeOpenRGBServer::WaitFor(const std::function<bool(const sdk::State&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->state); });
}

std::vector<sdk::Device> FakeOpenRGBServer::Devices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.devices;
}

std::vector<sdk::Request> FakeOpenRGBServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.requests;
}

bool FakeOpenRGBServer::Crashed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.crashed;
}

bool FakeOpenRGBServer::KilledBySigpipe() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.killedBySigpipe;
}

void FakeOpenRGBServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->state.requests.clear();
}

void FakeOpenRGBServer::SetDevices(std::vector<sdk::Device> devices, bool notify) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->state.devices = std::move(devices);
    impl_->state.hardware = impl_->state.devices;
    impl_->defaults = impl_->state.devices;
    if (notify)
      for (auto& c : impl_->conns)
        if (c->open) impl_->PushNotify(*c);
    impl_->changed.notify_all();
  }
  impl_->Wake();
}

void FakeOpenRGBServer::Rescan(std::optional<std::vector<sdk::Device>> defaults) {
  {
    std::lock_guard lock(impl_->mu);
    if (defaults) impl_->defaults = std::move(*defaults);
    impl_->RecreateDevices();
    impl_->changed.notify_all();
  }
  impl_->Wake();
}

void FakeOpenRGBServer::DropConnections() {
  {
    std::lock_guard lock(impl_->mu);
    for (auto& c : impl_->conns) impl_->Close(*c);
    impl_->changed.notify_all();
  }
  impl_->Wake();
}

void FakeOpenRGBServer::Announce(int times) {
  {
    std::lock_guard lock(impl_->mu);
    for (auto& c : impl_->conns)
      if (c->open)
        for (int i = 0; i < times; ++i) impl_->PushNotify(*c);
  }
  impl_->Wake();
}

void FakeOpenRGBServer::AddFault(sdk::Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({std::move(fault), 0});
}

void FakeOpenRGBServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void FakeOpenRGBServer::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releaseEpoch;
  }
  impl_->Wake();
}

}  // namespace testsupport
