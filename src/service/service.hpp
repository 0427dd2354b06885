// The daemon's object on the session bus: io.github.lumenwatch.Lumenwatch1
// at /io/github/lumenwatch/Lumenwatch1, hosted on the monitor's loop. Its
// properties show what the daemon loop last switched (published to it
// through State), the delay locks held and the pauses; its methods become
// events on the event queue, in order with the watchers', and a pause holds
// back the display events at the monitor's gate.
//
// State is what outlives one monitor (a reload may start a new one): what
// the daemon loop publishes, the replies it owes, the pauses and what the
// display wants. Service is one monitor's part: the bus connection, the
// object, the sources on its loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "dbus/dbus.hpp"
#include "monitor/monitor.hpp"

namespace service {

inline constexpr char kName[] = "io.github.lumenwatch.Lumenwatch1";
inline constexpr char kPath[] = "/io/github/lumenwatch/Lumenwatch1";
inline constexpr char kInterface[] = "io.github.lumenwatch.Lumenwatch1";
inline constexpr char kFailedError[] = "io.github.lumenwatch.Lumenwatch1.Error.Failed";

// The longest `who` and `why` of a pause kept, in bytes; and the most
// pauses held at once.
inline constexpr size_t kMaxText = 128;
inline constexpr size_t kMaxPauses = 64;

// A pause's who or why as shown in logs and properties: control characters
// replaced by '?', cut to kMaxText bytes at a character's start (the text
// comes from another program; D-Bus strings are UTF-8).
std::string CleanText(std::string_view text);

// One enabled output's last switch.
struct Output {
  std::string name;  // "openrgb" or "relay"
  bool ok = true;
  std::string error;  // "" when ok
  bool operator==(const Output&) const = default;
};

// What the daemon loop last did, as it publishes it.
struct Published {
  bool on = true;
  bool locked = false;  // not on: in the lock screen's look
  monitor::Reason reason = monitor::Reason::kStartup;
  uint64_t sinceUsec = 0;  // CLOCK_REALTIME
  std::vector<Output> outputs;
  uint64_t ticket = 0;             // the last event handled
  std::vector<std::string> locks;  // the delay locks the loop still holds
};

class State {
 public:
  // The state with its wake-up eventfd; `since` now.
  static base::Result<std::shared_ptr<State>> New();

  // From the daemon loop's thread: the state after a switch, and the reply
  // owed to a request (nullopt: it worked). Both wake the service's loop.
  void Publish(Published p);
  void Reply(uint64_t ticket, std::optional<std::string> failure);

  // The rest is for the service on the monitor's thread (one monitor at a
  // time; a reload joins the old one's thread before starting the next).
  int WakeFd() const { return wake_.Get(); }
  Published Current();
  std::vector<std::pair<uint64_t, std::optional<std::string>>> TakeReplies();

  struct Pause {
    uint64_t id;
    base::Fd fd;  // our end: it hangs up when every copy of the other is closed
    std::string who, why;
  };
  std::vector<Pause> pauses;
  uint64_t nextPause = 1;
  // The latest display event, also while paused: what the end of the last
  // pause switches to.
  monitor::Event wanted = monitor::DisplayOn;
  monitor::Reason wantedReason = monitor::Reason::kStartup;
  uint64_t lastTicket = 0;
  // Delay locks handed to the daemon loop with an event not yet handled.
  std::vector<std::pair<uint64_t, std::string>> inTransit;

 private:
  base::Fd wake_;
  std::mutex mu_;
  Published published_;
  std::vector<std::pair<uint64_t, std::optional<std::string>>> replies_;
};

// The service of one monitor's loop. Start connects to the session bus,
// adds the object and asks for the name (without queueing or taking it
// over); a name owned already logs one warning and the service closes its
// connection. Every call is refused with AccessDenied unless its sender's
// uid (the bus driver's GetConnectionUnixUser) is the daemon's euid.
class Service {
 public:
  Service(const monitor::Host& host, std::shared_ptr<State> state);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Start();

 private:
  struct PauseWatch {
    Service* service;
    uint64_t id;
    sd_handle::Source source;
  };
  struct Props {
    std::string lights, reason;
    uint64_t since = 0;
    std::vector<Output> outputs;
    std::vector<std::string> locks;
    std::vector<std::pair<std::string, std::string>> pauses;
    bool operator==(const Props&) const = default;
  };

  void Connect();
  void Connected(base::Result<void> r);
  // The next try to connect to a lost bus, after pause_ (1 s, doubling up
  // to 30 s, as the watchers' links do).
  void TryAgain();
  static constexpr int kFirstPause = 1'000, kLongestPause = 30'000;  // ms
  void NameReply(sd_bus_message* m);
  // Numbers the item, notes what the display wants and drops a display
  // event while a pause is held (logging the watcher's `line` and why).
  bool Gate(monitor::EventItem& item, std::string_view line);
  void LockHeld(const char* what, bool held);
  void Woken();
  void Watch(uint64_t id, int fd);
  void PauseEnded(uint64_t id);
  Props Compute();
  void Changed();
  // Whether the sender of `m` is this user; sets AccessDenied when not.
  bool Allowed(sd_bus_message* m, sd_bus_error* error);

  static int OnSwitch(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnPause(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int GetProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                         sd_bus_message* reply, void* userdata, sd_bus_error* error);

  static const sd_bus_vtable kVtable[];

  monitor::Host host_;
  std::shared_ptr<State> state_;
  std::unique_ptr<dbus::Connection> conn_;
  sd_handle::Slot object_, nameCall_;
  sd_handle::Source wake_, retry_;
  std::string address_;
  std::chrono::milliseconds pause_{kFirstPause};
  bool reconnecting_ = false;  // the bus was lost; reconnected once the name is ours again
  std::vector<std::unique_ptr<PauseWatch>> watches_;
  std::map<uint64_t, sd_handle::Message> pending_;  // requests awaiting their reply, by ticket
  std::map<std::string, uid_t> uids_;               // senders' uids (unique names never recur)
  std::vector<std::string> watcherLocks_;           // delay locks the logind watcher holds
  std::optional<Props> shown_;                      // the values last announced
  bool serving_ = false;
  bool emitting_ = false;  // the getters run for PropertiesChanged, not for a caller
};

// The hosted start for monitor::Monitor::Run: a Service on the monitor's
// loop, started at once.
monitor::HostedStart Hosted(std::shared_ptr<State> state);

}  // namespace service
