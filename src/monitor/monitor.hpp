// The display and sleep monitor: watches the session bus for a screen saver's
// ActiveChanged signal, the system bus for logind's PrepareForSleep (and,
// with Monitor.Shutdown, PrepareForShutdown) signal and the Lock, Unlock and
// LockedHint of the user's session, and the Wayland compositor for idleness
// (with Monitor.IdleTimeout), and turns them into DisplayOff / DisplayOn /
// DisplayLocked events on the daemon's event queue. config Monitor.Method selects the
// watchers: "screensaver", "logind", "idle" or "all" (byte-exact; "all" takes
// in the idle watcher only with a timeout); any other value starts none.
//
// The watchers run on one sd-event loop on the thread that calls Run, which
// waits for no bus, no compositor and not for the daemon loop; a watcher
// whose bus connection is lost connects again after growing pauses, and so
// does the idle watcher while it has no display (HACKING.md, "Threads and
// event loop").
#pragma once

#include <systemd/sd-event.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/queue.hpp"
#include "config/config.hpp"

namespace monitor {

// DisplayLocked: the session is at its lock screen and the screen is lit:
// the devices show the lock screen's look (openrgb.locked; off when that is
// "off"). Sent for a lock only when that look is not off (MonitorLoop::
// lockedLook), and for a wake while logind reports the session locked.
enum Event : int64_t { DisplayOn = 0, DisplayOff = 1, DisplayLocked = 2 };

// What an event comes from: the screen saver, the session's lock and unlock,
// the idle watcher's idle and resume, logind's sleep and wake (also a
// cancelled shutdown), its shutdown, and a switch asked for on the daemon's
// bus service (kRequest). kStartup is the start-up switch-on's.
enum class Reason {
  kStartup,
  kScreenSaver,
  kLock,
  kUnlock,
  kIdle,
  kResume,
  kSleep,
  kWake,
  kShutdown,
  kRequest,
};

// The reason's name on the bus and in logs: "startup", "screensaver", ...
const char* ReasonName(Reason r);

// The reasons of display events: the screen saver, lock and unlock, idle
// and resume (not sleep, wake, shutdown, start-up or a request).
bool IsDisplayReason(Reason r);

// One item of the event queue: the event and, for a DisplayOff sent on
// PrepareForSleep(true) or PrepareForShutdown(true), the logind delay lock
// that the daemon loop
// closes right after that event's SetLEDs returns (empty Fd otherwise; the
// loop just lets the item go out of scope after SetLEDs).
struct EventItem {
  Event event;
  base::Fd sleepLock;
  // For a DisplayOff sent because the system prepares to sleep or shut down:
  // the time by which the switch must be over and the lock closed, a margin
  // before logind stops waiting. Empty for every other event.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
  // True for that same DisplayOff: the system is going down, so nothing is
  // switched again until the next event (the wake) comes.
  bool suspending = false;
  Reason reason = Reason::kStartup;
  // Numbered by what the monitor hosts (the bus service) as the item passes
  // it, in order; a request's reply is sent for its number. 0: not numbered.
  uint64_t ticket = 0;
  // The wake of a sleep while a pause is held: the lights go back to the
  // state they had before the sleep instead of on.
  bool restore = false;
};

// Capacity 16, created and owned by the daemon loop; the monitor only sends.
using EventQueue = base::Queue<EventItem>;

// How many events the monitor holds behind a full event queue before it
// drops what a later event makes moot (see HACKING.md, "Queues between
// them").
inline constexpr size_t kMaxHeld = 64;

// Called on the monitor's thread with SIGINT, SIGTERM or SIGHUP.
using ProcessSignalHandler = std::function<void(int sig)>;

// How long a method call to logind or the bus (Inhibit, GetNameOwner) may
// take before it counts as failed: 10 s, twice logind's own default for how
// long a delay lock may hold up a sleep. Nothing waits for the reply, so the
// limit only decides when a "no sleep delay lock" warning comes. The idle
// watcher's read of the user manager's environment and the Wayland
// compositor's first round trip have the same limit.
inline constexpr uint64_t kCallTimeoutUsec = 10'000'000;

// How long logind waits for delay locks (its InhibitDelayMaxUSec) when the
// property cannot be read: logind's own default.
inline constexpr std::chrono::microseconds kDefaultDelayWindow = std::chrono::seconds(5);

// The time from PrepareForSleep(true) or PrepareForShutdown(true) to the
// deadline of its switch-off, for logind's window of windowUsec: 0.5 s
// before the window ends, or half the window when it is shorter than 1 s. A
// window past a day (logind's "infinity" among them) counts as a day.
std::chrono::microseconds SwitchOffTime(uint64_t windowUsec);

// The pauses before a watcher tries again to connect to a bus it lost: the
// first, doubled after each failed try up to the last.
struct ReconnectPauses {
  std::chrono::milliseconds first = std::chrono::seconds(1);
  std::chrono::milliseconds last = std::chrono::seconds(30);
};

// The pause after `pause` (twice it, at most p.last).
std::chrono::milliseconds NextPause(std::chrono::milliseconds pause, const ReconnectPauses& p);

// What runs on the monitor's loop beside the watchers (the daemon's bus
// service), as Run hands it the loop: the sd-event loop, the sending of
// events in order with the watchers', and two hooks it may set.
struct Host {
  sd_event* event;
  // Queues the item (through the gate, like a watcher's), or holds it in
  // order while the queue is full.
  std::function<void(EventItem)> send;
  // Sees every item before it is queued and may change it; returns false to
  // drop it. `line` is the watcher's line for the item, which a gate that
  // drops it logs before saying why (the item's own line is otherwise logged
  // as it is handed over).
  std::function<bool(EventItem&, std::string_view line)>* gate;
  // Told when the logind watcher takes a delay lock of kind `what`
  // ("sleep", "shutdown"; held true) or lets one go without handing it to
  // the daemon loop (false).
  std::function<void(const char* what, bool held)>* lockHeld;
};

// Started on the loop's thread once the loop's own sources are set up,
// before the watchers; what it returns lives until the loop ends.
using HostedStart = std::function<std::shared_ptr<void>(const Host&)>;

class Monitor {
 public:
  Monitor(const config::Config& cfg, EventQueue& events) : cfg_(&cfg), events_(&events) {}

  // Runs the watchers that Method selects (the screen-saver watcher first)
  // on an event loop on the calling thread until stop is requested; then
  // closes their connections, drops the events still held and returns.
  // With onSignal, SIGINT, SIGTERM and SIGHUP (base::kDaemonSignals, which
  // must be blocked in every thread) are taken by the same loop and handed
  // to it. Called once per monitor. Returns the
  // error when the loop cannot be set up or cannot go on (the caller
  // decides what follows: the daemon exits).
  base::Result<void> Run(std::stop_token stop, ProcessSignalHandler onSignal = {},
                         HostedStart hosted = {});

  // The time limit of method calls (kCallTimeoutUsec unless set; for tests).
  void SetCallTimeout(uint64_t usec) { callTimeoutUsec_ = usec; }
  // The pauses between tries to connect to a lost bus (for tests).
  void SetReconnectPauses(ReconnectPauses p) { pauses_ = p; }

 private:
  const config::Config* cfg_;
  EventQueue* events_;
  uint64_t callTimeoutUsec_ = kCallTimeoutUsec;
  ReconnectPauses pauses_;
};

// Whether the lock screen has a look of its own under `cfg`, which the
// monitor follows (MonitorLoop::lockedLook): a monitor of a configuration
// where this differs must be started again.
bool LockedLookLit(const config::Config& cfg);

// A monitor that holds the configuration and the event queue; connects to
// nothing and cannot fail.
Monitor New(const config::Config& cfg, EventQueue& events);

}  // namespace monitor
