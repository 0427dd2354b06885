// The SDK connection the daemon keeps open, and the state it wants the
// devices in. One connection, greeted once, serves every switch; between
// switches the OpenRGB thread (Worker) waits in poll on it, with no timeout,
// for what the server sends on its own: an announcement that its device
// list changed (packet 100) brings every device that is new or re-created to
// the wanted state (a follow round), and a lost connection is made again on
// a pause schedule while switches connect afresh. Internal to the SDK client
// and the controller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "controller/openrgb/client.hpp"
#include "controller/openrgb/looks.hpp"
#include "controller/openrgb/sdk_exchange.hpp"

namespace openrgb {

// The state the daemon wants the devices in, as the last switch set it. A
// device that comes or is re-created gets what TargetFor says of it.
// kLocked: the lock screen's look (OnLook::locked).
struct Wanted {
  enum class Lights { kOff, kOn, kLocked };
  Lights lights = Lights::kOn;
  // The start-up switch-on with looks restored: a device without a record
  // is left as it is.
  bool leaveUnrecorded = false;
};

// What one device gets from the wanted state.
struct Target {
  enum class Kind {
    kLeave,   // nothing
    kLook,    // its recorded look, `look` (an index into the looks)
    kColor,   // `color`, in the mode a switch-on or switch-off picks
    kDimmed,  // its recorded look dimmed for the lock screen, `dimmed`
  };
  Kind kind = Kind::kLeave;
  size_t look = 0;
  uint32_t color = 0;
  looks::Look dimmed{};
  // For kLeave: why ("a profile loads onto every device").
  std::string why;
};

// Off: black. Locked: the lock screen's look (LockedTargetFor). On: its
// look when a record fits it (put back already or not:
// the device lost it), else the colour; left as it is where the switch-on
// would load a profile (it loads onto every device, also those that did not
// change) or leave a device without a record as it is.
Target TargetFor(const Wanted& wanted, const sdk::Controller& c,
                 const std::vector<looks::Look>& stored, const OnLook& on);

// By device of `now`: whether it is new (none of `known` has its name,
// location and serial) or re-created (its look is not the one last known).
std::vector<bool> Changed(const std::vector<sdk::Controller>& known,
                          const std::vector<sdk::Controller>& now);

// The kept connection and what the client knows of the server through it.
// Used by the OpenRGB thread alone.
struct Session {
  std::optional<Greeted> kept;
  std::string address;  // of the kept connection, also while it is lost
  // Every device of the server (not only those chosen) as last read, with
  // the looks the switches since have given them.
  std::vector<sdk::Controller> list;
  bool listed = false;  // `list` has been read once
  // The device list changed (or the connection is new) since `list` was
  // read: switches read it afresh, and a follow round is due at `followAt`.
  bool changed = false;
  Clock::time_point firstChange{}, followAt{};
  // Replies are owed on the kept connection (an exchange cut short): they are
  // read to their end before it is used again or closed; a switch meanwhile
  // goes over a new connection. `markerDue`: the request whose answer ends
  // them is out, and must be answered by then.
  bool dirty = false;
  std::optional<Clock::time_point> markerDue;
  // While there is no kept connection: when to try again, and the pause.
  std::optional<Clock::time_point> retryAt;
  std::chrono::milliseconds pause{0};
  Wanted wanted;
};

// How a round over the kept connection gives back its result.
using KeptRoundFn = std::function<Phase<std::vector<std::string>>(
    Connection&, const Greeting&, const std::vector<sdk::Controller>* known)>;

// Runs `round` over the kept connection, first reading what it owes and what
// the server sent since: with `fresh`, or when the list changed since it was
// read, the round reads the devices itself (after a new count); else it gets
// the kept list. nullopt when there is no kept connection, replies are still
// owed on it, or it turned out lost before the round changed anything
// (`changing`): the switch then goes over a new connection.
std::optional<Phase<std::vector<std::string>>> RoundOnKept(
    Session& s, bool fresh, Clock::time_point deadline, std::chrono::milliseconds limit,
    const base::CancelFd& cancel, const KeptRoundFn& round, const bool& changing);

// After a confirmed switch: `read` (every device, when the switch read
// them) becomes the kept list unless a follow round is due, and each device
// of `shown` (by server index into `read`) is kept with the look it was
// given. With the kept connection lost, it is made again at once: the server
// is back.
void NoteSwitch(Session& s, const std::vector<sdk::Controller>* read,
                const std::vector<std::pair<uint32_t, sdk::Controller>>& shown);

// Reads the replies owed and closes the kept connection.
void CloseSession(Session& s);

// Waits until stop is requested on `stop`, and nothing else.
void WaitForStop(std::stop_token stop);

// The controller's OpenRGB thread, long-lived while the daemon keeps a
// connection: it runs each posted step in turn and, while there is none,
// `idle`, whose token is stopped the moment a step is posted (or the worker
// ends). Nothing wakes it but a step, its end, or what `idle` waits for.
class Worker {
 public:
  explicit Worker(std::function<void(std::stop_token)> idle);
  ~Worker();  // lets the step running end, stops `idle` and joins
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(std::function<void()> step);

 private:
  void Run();

  std::function<void(std::stop_token)> idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> steps_;
  std::stop_source idleStop_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace openrgb
