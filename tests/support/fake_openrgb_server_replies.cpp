// The stand-in OpenRGB SDK server from a request read to its reply: the
// request is recorded, its faults found, and it is handled now or after a
// delay; updates are held back or dropped; the reply is put on the
// connection's output queue as the faults shape it (cut, trickled, held,
// endless, with a false header), and unasked packets and streams go with it.
#include <algorithm>
#include <memory>

#include "support/fake_openrgb_server_internal.hpp"

namespace testsupport {

// The request is recorded before the silent check, so a server that answers nothing still shows in
// its state what it was sent.
void FakeOpenRGBServer::Impl::Receive(Conn& c, sdk::Request r) {
  state.requests.push_back(r);
  if (options.silent) return;
  std::vector<sdk::Fault> matched = Matching(r);
  std::chrono::milliseconds delay{0};
  // Several matching delays do not add up: with 20 ms and 50 ms the request waits 50 ms.
  for (const sdk::Fault& f : matched)
    if (f.kind == sdk::Fault::Kind::Delay) delay = std::max(delay, f.delay);
  if (delay.count() > 0) {
    Item wait;
    wait.type = Item::Type::WaitUntil;
    wait.until = Clock::now() + delay;
    c.out.push_back(std::move(wait));
    // The faults found on arrival travel with the request, so Handle later works with that same
    // set.
    Item handle;
    handle.type = Item::Type::Handle;
    handle.request = std::move(r);
    handle.faults = std::move(matched);
    c.out.push_back(std::move(handle));
    return;
  }
  Handle(c, r, matched);
}

// These ids alone can be dropped, stalled or wake a held update. The test relies on the numeric
// order of the constants.
bool FakeOpenRGBServer::Impl::IsUpdate(uint32_t id) {
  return (id >= sdk::kUpdateLeds && id <= sdk::kUpdateSingleLed) ||
         (id >= sdk::kSetCustomMode && id <= sdk::kSaveMode);
}

void FakeOpenRGBServer::Impl::Handle(Conn& c, const sdk::Request& r,
                                     const std::vector<sdk::Fault>& matched) {
  if (IsUpdate(r.id)) {
    // A dropped update returns before the lookup below, so it does not wake what is held for its
    // device.
    if (Has(matched, sdk::Fault::Kind::Drop)) return;
    // The device's next update wakes what was held back: it goes first.
    if (auto h = held.find(r.deviceIndex); h != held.end()) {
      // The list is taken out of the map before it is replayed. If the current update is itself
      // stalled, it then starts a new list and is not replayed with the old one.
      std::vector<sdk::Request> waiting = std::move(h->second);
      held.erase(h);
      for (const sdk::Request& w : waiting) {
        (void)Dispatch(c, w, {});
        // A held update can close this connection, for example by a size mismatch; the remaining
        // ones and the current request are then abandoned.
        if (!c.open) return;
      }
    }
    if (Has(matched, sdk::Fault::Kind::Stall)) {
      held[r.deviceIndex].push_back(r);
      return;
    }
  }
  const sdk::Fault* notify = Find(matched, sdk::Fault::Kind::Notify);
  // The new list is in place before Dispatch, so a count request that triggers it is already
  // answered with the new count. The other connections hear of it now, this one just ahead of its
  // reply.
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
  // NoReply suppresses only the answer: Dispatch has already run, so what the request changed
  // stays changed.
  if (reply && !Has(matched, sdk::Fault::Kind::NoReply)) Send(c, r, std::move(*reply), matched);
  if (const sdk::Fault* f = Find(matched, sdk::Fault::Kind::Stream)) PushStream(c, f->value);
}

// Packets with id `id` without end (see Fault::Kind::Stream).
void FakeOpenRGBServer::Impl::PushStream(Conn& c, uint32_t id) {
  Item it;
  it.type = Item::Type::Stream;
  if (id != sdk::kRequestControllerData) {
    // 4096 at a time: the peer finds more waiting whenever it reads.
    std::vector<uint8_t> one = Header("ORGB", 0, id, 0), batch;
    // A header without payload is 16 bytes, so one batch is 65536 bytes.
    for (int i = 0; i < 4096; ++i) batch.insert(batch.end(), one.begin(), one.end());
    it.next = [batch](uint64_t) { return batch; };
  } else {
    // Without devices there is nothing to repeat, and the modulo below would divide by zero.
    if (state.devices.empty()) return;
    auto blocks = std::make_shared<std::vector<std::vector<uint8_t>>>();
    uint32_t layout = uint32_t(state.connections[size_t(c.number)].protocol);
    for (const sdk::Device& d : state.devices) {
      blocks->push_back(sdk::Serialize(d, layout, std::nullopt));
    }
    // The blocks were serialized once, at the connection's protocol, so later device changes do
    // not reach the stream. The header index keeps counting while the blocks repeat: with two
    // devices, packets 0, 1, 2 carry blocks 0, 1, 0.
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
void FakeOpenRGBServer::Impl::PushTrickle(Conn& c, const std::vector<uint8_t>& bytes,
                                          std::chrono::milliseconds interval) {
  // Deadlines are counted from this one start time, so late sends do not add up: at 10 ms the
  // fifth byte is due 40 ms after the first.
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

// Faults that alter the reply combine, with Endless overriding PayloadSize. Of those that shape
// its delivery only the first found applies, in the order Cut, Trickle, Endless, HoldPayload.
void FakeOpenRGBServer::Impl::Send(Conn& c, const sdk::Request& r, Reply reply,
                                   const std::vector<sdk::Fault>& matched) {
  using Kind = sdk::Fault::Kind;
  if (const sdk::Fault* f = Find(matched, Kind::Trailing)) {
    reply.payload.resize(reply.payload.size() + f->value, 0);
    // A controller block begins with its own size, which is rewritten to count the added zeros and
    // so agrees with the header.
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
    // At least one byte is always missing. For a count reply of 16 + 4 bytes, a cut at 18 leaves
    // two payload bytes, and one at 10 leaves only part of the header.
    size_t keep = std::min<size_t>(f->value, total - 1);
    if (keep < header.size()) {
      header.resize(keep);
      reply.payload.clear();
    } else {
      reply.payload.resize(keep - header.size());
    }
    Push(c, std::move(header));
    Push(c, std::move(reply.payload));
    // Closing is queued behind the bytes, so that they go out first.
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
  // Header and payload are separate items so that this wait fits between them.
  if (Has(matched, Kind::HoldPayload)) {
    Item hold;
    hold.type = Item::Type::WaitRelease;
    hold.epoch = releaseEpoch;
    c.out.push_back(std::move(hold));
  }
  Push(c, std::move(reply.payload));
}

}  // namespace testsupport
