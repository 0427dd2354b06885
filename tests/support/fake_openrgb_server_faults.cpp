// The stand-in OpenRGB SDK server's faults: the Match makers (Every, Nth,
// ForDevice), one maker per Fault kind, the lookups of a kind among a
// request's faults, and which of the configured faults a request matches.
#include <algorithm>

#include "support/fake_openrgb_server_internal.hpp"

namespace testsupport {
namespace sdk {

// Leaves deviceIndex unset and nth 0, so requests with this id match for any device, each time
// they come.
Match Every(uint32_t id) {
  Match m;
  m.id = id;
  return m;
}

// With nth 0 this is the same as Every.
Match Nth(uint32_t id, unsigned nth) {
  Match m = Every(id);
  m.nth = nth;
  return m;
}

// The count covers only requests that fit both id and device: ForDevice(1, 2, 3) picks the third
// id-1 request for device 2, however many came for other devices in between.
Match ForDevice(uint32_t id, uint32_t deviceIndex, unsigned nth) {
  Match m = Nth(id, nth);
  m.deviceIndex = deviceIndex;
  return m;
}

namespace {

// Sets only what the kinds have in common; delay, field and devices keep their defaults, and the
// makers that need them fill them in afterwards.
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
// No list and an empty list differ: without one the devices stay as they are, while an empty one
// replaces them with none.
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
  // The pause between bytes travels in the same field that Delay uses; kind tells the two meanings
  // apart.
  f.delay = interval;
  return f;
}
Fault Unasked(Match match, uint32_t id) { return Make(Fault::Kind::Unasked, std::move(match), id); }
Fault Stall(Match match) { return Make(Fault::Kind::Stall, std::move(match)); }
Fault Drop(Match match) { return Make(Fault::Kind::Drop, std::move(match)); }

}  // namespace sdk

bool Has(const std::vector<sdk::Fault>& faults, sdk::Fault::Kind kind) {
  return std::any_of(faults.begin(), faults.end(),
                     [&](const sdk::Fault& f) { return f.kind == kind; });
}

// Gives the first fault of the kind in list order, so of two with the same kind the earlier one
// counts. The pointer leads into the given vector and holds only while that vector lives
// unchanged; null means there is none.
const sdk::Fault* Find(const std::vector<sdk::Fault>& faults, sdk::Fault::Kind kind) {
  for (const sdk::Fault& f : faults)
    if (f.kind == kind) return &f;
  return nullptr;
}

// The request's faults, counting it for those that pick the nth match.
std::vector<sdk::Fault> FakeOpenRGBServer::Impl::Matching(const sdk::Request& r) {
  std::vector<sdk::Fault> out;
  // By reference, because the count in seen has to last from one request to the next. Call this
  // once per request, as a second call would count the same request twice.
  for (Slot& s : faults) {
    const sdk::Match& m = s.fault.match;
    if (m.id && *m.id != r.id) continue;
    if (m.deviceIndex && *m.deviceIndex != r.deviceIndex) continue;
    // Comes after the id and device checks so that only fitting requests are counted. With Nth(1,
    // 2) and requests 1, 0, 1, 1, seen goes to 1, stays, reaches 2 and matches, then goes to 3 and
    // no longer does. With nth 0 nothing is counted and the fault applies each time.
    if (m.nth > 0 && ++s.seen != m.nth) continue;
    // A copy, so the request keeps its faults even if the configured list changes before it is
    // handled.
    out.push_back(s.fault);
  }
  return out;
}

}  // namespace testsupport
