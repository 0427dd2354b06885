// What the parts of the stand-in OpenRGB SDK server share (see
// fake_openrgb_server.hpp for what it does): the wire's little-endian Writer
// and Reader, the mode and controller block serialisers, packet headers, a
// connection and the steps of its output, and FakeOpenRGBServer::Impl, the
// server's state under its one mutex. The parts:
// - fake_openrgb_server_protocol.cpp: the serialisation (modes, the
//   controller data block and its corruptions, headers);
// - fake_openrgb_server_devices.cpp: the ready-made devices;
// - fake_openrgb_server_faults.cpp: the fault makers and which faults a
//   request matches;
// - fake_openrgb_server_requests.cpp: what each request does to the state
//   (Dispatch) and the reply it gets;
// - fake_openrgb_server_replies.cpp: a request's way from being read to its
//   reply on the connection's output queue, with the faults applied;
// - fake_openrgb_server.cpp: the listener, the connections, the serving loop
//   and the public calls.
// Internal to those files: nothing else includes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "support/fake_openrgb_server.hpp"

namespace testsupport {
namespace sdk {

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

// One mode entry, brightness fields when version >= 3.
void WriteMode(Writer& w, const Mode& m, uint32_t version);
// A mode entry read at `version`; fields it does not carry stay as in `old`.
Mode ReadMode(Reader& r, uint32_t version, const Mode& old);
// Whether the zone is resizable for effects only (below layout 5 it is
// written with one LED).
bool EffectsOnly(const Zone& z);
// The block, with `corrupt` (when given) made to run past its end. A field
// that is not in the block at this layout leaves it intact.
std::vector<uint8_t> Serialize(const Device& d, uint32_t version,
                               std::optional<BlockField> corrupt);

}  // namespace sdk

using sdk::Clock;
using sdk::kHeaderSize;

// A packet header: magic, device index, packet id, payload size.
std::vector<uint8_t> Header(const char magic[4], uint32_t index, uint32_t id, uint32_t size);
uint32_t U32At(const std::vector<uint8_t>& b, size_t at);
std::vector<uint8_t> U32Bytes(uint32_t v);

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

// Whether a fault of `kind` is among `faults`, and the first one.
bool Has(const std::vector<sdk::Fault>& faults, sdk::Fault::Kind kind);
const sdk::Fault* Find(const std::vector<sdk::Fault>& faults, sdk::Fault::Kind kind);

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

  // The connections and their output (fake_openrgb_server.cpp).
  void Wake();
  void Anomaly(const Conn& c, const sdk::Request& r, std::string what);
  void Close(Conn& c);
  void Push(Conn& c, std::vector<uint8_t> bytes);
  void PushNotify(Conn& c);
  void RecreateDevices();
  void Pump(Conn& c);
  void Read(Conn& c);
  void Accept();

  // Faults (fake_openrgb_server_faults.cpp).
  std::vector<sdk::Fault> Matching(const sdk::Request& r);

  // From request to reply (fake_openrgb_server_replies.cpp).
  void Receive(Conn& c, sdk::Request r);
  static bool IsUpdate(uint32_t id);
  void Handle(Conn& c, const sdk::Request& r, const std::vector<sdk::Fault>& matched);
  void PushStream(Conn& c, uint32_t id);
  void PushTrickle(Conn& c, const std::vector<uint8_t>& bytes, std::chrono::milliseconds interval);
  void Send(Conn& c, const sdk::Request& r, Reply reply, const std::vector<sdk::Fault>& matched);

  // What each request does (fake_openrgb_server_requests.cpp).
  bool SizeOk(Conn& c, const sdk::Request& r);
  sdk::Device* Target(const sdk::Request& r);
  void Crash();
  void DieOfSigpipe();
  std::vector<uint8_t> ProfileList() const;
  void LoadProfile(const sdk::Profile& p);
  void Show(size_t i, bool mode);
  std::optional<Reply> Dispatch(Conn& c, const sdk::Request& r,
                                const std::vector<sdk::Fault>& matched);
};

}  // namespace testsupport
