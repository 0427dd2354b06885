// The steps of an SDK exchange that a switch (sdk.cpp) and the connection
// the daemon keeps open (sdk_session.cpp) share: the greeting, the reading
// of the controllers, the replies and the confirmation, and what one device's
// look is sent as. Internal to the SDK client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "controller/openrgb/sdk_connection.hpp"
#include "controller/openrgb/sdk_protocol.hpp"

namespace openrgb {

// What a phase of a switch gives: its value, or nothing (kRestart) when the
// server announced that its device list changed before the reply the phase
// waited for. A request for an index past the new end of the list is never
// answered, so the phase stops there; the exchange (Exchange) then starts
// again on a new connection.
template <typename T>
using Phase = base::Result<std::optional<T>>;
inline constexpr std::nullopt_t kRestart = std::nullopt;
// The value of a phase that gives nothing but whether it went through.
struct Done {};

struct Greeting {
  uint32_t version = 0;  // agreed on; what the server recorded for the connection
  uint32_t count = 0;    // controllers
  // False when the server announced a change of its device list during the
  // greeting: the count may be the old list's.
  bool current = true;
};

// A connection whose greeting is done.
struct Greeted {
  Connection c;
  Greeting g;
  Clock::time_point at;  // when the greeting was done
};

// Offers the highest version, names the client and asks for the count.
base::Result<Greeting> Greet(Connection& c);
// Asks for the count again on a greeted connection (the list changed).
Phase<Greeting> Recount(Connection& c, const Greeting& g);
// Refuses a reply with another packet id or device index than the request's.
base::Result<void> ReplyMatches(const Packet& p, uint32_t id, uint32_t device);
// The reply to the request a phase waits for, or kRestart.
Phase<Packet> Reply(Connection& c);
// Every controller of the greeting's count, within the exchange's bounds.
Phase<std::vector<sdk::Controller>> ReadControllers(Connection& c, const Greeting& g);
// Waits for the answer to the count request sent last: the server has
// handled every request before it.
Phase<Done> Confirm(Connection& c);
// The requests that give device `i` the mode `mode` at `index` and, for a
// per-LED mode, `colors`.
void AppendLook(std::vector<uint8_t>* out, uint32_t i, int32_t index, const sdk::Mode& mode,
                const std::vector<uint32_t>& colors, uint32_t version);

// From the first request that changes the lights on, a newer event no longer
// cuts the exchange short: the server serves each connection on a thread of
// its own, so requests left behind on a dropped connection could reach the
// devices after those of the next switch and undo them. The confirmation,
// which the server sends once it has served them, is waited for (within the
// exchange's deadline). While an Uncut lives, the connection's waits are not
// cancelled.
class Uncut {
 public:
  explicit Uncut(Connection& c) : c_(c), was_(c.Cancel()) { c_.SetCancel(nullptr); }
  ~Uncut() { c_.SetCancel(was_); }
  Uncut(const Uncut&) = delete;
  Uncut& operator=(const Uncut&) = delete;

 private:
  Connection& c_;
  const base::CancelFd* was_;
};

// What one device was sent, to check it against what the server reads back
// and to send it again: the active mode's index and block, the LED colours
// (only with a per-LED mode), and the packets themselves.
struct Sent {
  uint32_t id = 0;  // the server's controller index
  std::string name;
  int32_t index = 0;
  sdk::Mode mode;
  std::optional<std::vector<uint32_t>> colors;
  std::vector<uint8_t> packets;
};

// Appends a device's mode and, with `colors`, its LED colours to `out`, and
// notes what was sent in `sent`.
void AppendUpdate(std::vector<uint8_t>* out, std::vector<Sent>* sent, uint32_t i,
                  const std::string& name, int32_t index, const sdk::Mode& mode,
                  std::optional<std::vector<uint32_t>> colors, uint32_t version);
// The same for a look: its LED colours go with a per-LED mode only.
void AppendLook(std::vector<uint8_t>* out, std::vector<Sent>* sent, uint32_t i,
                const std::string& name, int32_t index, const sdk::Mode& mode,
                const std::vector<uint32_t>& colors, uint32_t version);
// After the confirmation, one round trip reads back every device changed:
// each shows its update, or gets it once more (which also wakes a per-device
// thread that missed the first) and is read again; one still wrong fails the
// switch, naming it, so that the retries take over (sdk_check.cpp).
Phase<Done> Check(Connection& c, const Greeting& g, const std::vector<Sent>& sent);

}  // namespace openrgb
