// The read-back that checks a switch: after the confirmation every device
// changed is read back, and one that does not show its update yet is sent it
// once more and read again, a few times, before the switch fails naming it
// (OpenRGB's development server hands each device's updates to a thread of
// its own that can miss its wake-up).
#include <fmt/ranges.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "controller/openrgb/sdk_exchange.hpp"
#include "controller/openrgb/sdk_protocol.hpp"

namespace openrgb {
namespace {

// Whether the server's record of a device shows what it was sent: the mode
// made active, and its colours (the LEDs' for a per-LED mode, the mode's own
// for a mode-specific one).
bool ShowsUpdate(const sdk::Controller& ctrl, const Sent& s) {
  if (ctrl.activeMode != s.index) return false;
  if (s.colors) return ctrl.colors == *s.colors;
  if (s.mode.colorMode != sdk::kColorModeModeSpecific) return true;
  if (s.index < 0 || static_cast<size_t>(s.index) >= ctrl.modes.size()) return false;
  return ctrl.modes[static_cast<size_t>(s.index)].colors == s.mode.colors;
}

// Appends a controller data request for each device in `sent`.
void AppendReadBack(std::vector<uint8_t>* out, const std::vector<const Sent*>& sent,
                    const Greeting& g) {
  std::vector<uint8_t> version =
      g.version > 0 ? sdk::U32Payload(g.version) : std::vector<uint8_t>{};
  for (const Sent* s : sent) sdk::AppendPacket(out, s->id, sdk::kControllerData, version);
}

// Reads the replies to AppendReadBack's requests: the devices of `sent` that
// do not show their update yet.
Phase<std::vector<const Sent*>> ReadBack(Connection& c, const Greeting& g,
                                         const std::vector<const Sent*>& sent) {
  std::vector<const Sent*> wrong;
  for (const Sent* s : sent) {
    std::string context = fmt::format("reading back controller {}", s->id);
    auto p = Reply(c);
    if (!p) return base::Fail(base::Wrap(p.error(), context));
    if (!*p) return kRestart;
    if (auto ok = ReplyMatches(**p, sdk::kControllerData, s->id); !ok) {
      return base::Fail(base::Wrap(ok.error(), context));
    }
    auto ctrl = sdk::ParseController((*p)->payload, g.version);
    if (!ctrl) return base::Fail(base::Wrap(ctrl.error(), context));
    if (!ShowsUpdate(*ctrl, *s)) wrong.push_back(s);
  }
  return wrong;
}

// Reads back a device this often at most after its update went out again,
// the pauses between the reads doubling from the first: a server that hands
// each device's updates to a thread of its own (OpenRGB master) answers the
// read before that thread has run.
constexpr int kReadsAfterResend = 6;
constexpr auto kFirstReadPause = std::chrono::milliseconds(2);

}  // namespace

// Appends a device's mode and, with `colors`, its LED colours to `out`, and
// notes what was sent in `sent`.
void AppendUpdate(std::vector<uint8_t>* out, std::vector<Sent>* sent, uint32_t i,
                  const std::string& name, int32_t index, const sdk::Mode& mode,
                  std::optional<std::vector<uint32_t>> colors, uint32_t version) {
  Sent s{i, name, index, mode, std::move(colors), {}};
  sdk::AppendPacket(&s.packets, i, sdk::kUpdateMode, sdk::UpdateModePayload(index, mode, version));
  if (s.colors)
    sdk::AppendPacket(&s.packets, i, sdk::kUpdateLEDs, sdk::UpdateLEDsPayload(*s.colors));
  out->insert(out->end(), s.packets.begin(), s.packets.end());
  sent->push_back(std::move(s));
}

void AppendLook(std::vector<uint8_t>* out, std::vector<Sent>* sent, uint32_t i,
                const std::string& name, int32_t index, const sdk::Mode& mode,
                const std::vector<uint32_t>& colors, uint32_t version) {
  std::optional<std::vector<uint32_t>> leds;
  if (mode.colorMode == sdk::kColorModePerLED) leds = colors;
  AppendUpdate(out, sent, i, name, index, mode, std::move(leds), version);
}

Phase<Done> Check(Connection& c, const Greeting& g, const std::vector<Sent>& sent) {
  if (sent.empty()) return Done{};
  std::vector<const Sent*> all;
  for (const Sent& s : sent) all.push_back(&s);
  std::vector<uint8_t> out;
  AppendReadBack(&out, all, g);
  if (auto ok = c.Send(out); !ok) return base::Fail(ok.error());
  auto wrong = ReadBack(c, g, all);
  if (!wrong) return base::Fail(wrong.error());
  if (!*wrong) return kRestart;
  if ((*wrong)->empty()) return Done{};
  out.clear();
  for (const Sent* s : **wrong) out.insert(out.end(), s->packets.begin(), s->packets.end());
  auto pause = kFirstReadPause;
  for (int read = 0; read < kReadsAfterResend; ++read) {
    if (read > 0) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
    AppendReadBack(&out, **wrong, g);
    if (auto ok = c.Send(out); !ok) return base::Fail(ok.error());
    out.clear();
    auto still = ReadBack(c, g, **wrong);
    if (!still) return base::Fail(still.error());
    if (!*still) return kRestart;
    if ((*still)->empty()) return Done{};
    **wrong = std::move(**still);
  }
  std::vector<std::string> names;
  for (const Sent* s : **wrong)
    names.push_back(fmt::format("controller {} {}", s->id, base::Quote(s->name)));
  return base::Fail(base::Errorf("{} {} not show the update sent twice (read back {} times)",
                                 fmt::join(names, ", "), names.size() == 1 ? "does" : "do",
                                 kReadsAfterResend + 1));
}

}  // namespace openrgb
