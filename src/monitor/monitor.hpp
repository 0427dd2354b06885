// The display and sleep monitor: watches the session bus for a screen saver's
// ActiveChanged signal and the system bus for logind's PrepareForSleep signal,
// and turns them into DisplayOff / DisplayOn events on the daemon's event
// queue. config Monitor.Method selects the watchers: "screensaver", "logind"
// or "all" (byte-exact); any other value starts none.
//
// Both watchers run on one sd-event loop on the thread that calls Run, which
// waits for neither bus nor the daemon loop (HACKING.md, "Threads and event
// loop").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/fd.hpp"
#include "base/queue.hpp"
#include "config/config.hpp"

namespace monitor {

enum Event : int64_t { DisplayOn = 0, DisplayOff = 1 };

// One item of the event queue: the event and, for a DisplayOff sent on
// PrepareForSleep(true), the logind sleep delay lock that the daemon loop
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
};

// Capacity 16, created and owned by the daemon loop; the monitor only sends.
using EventQueue = base::Queue<EventItem>;

// Called on the monitor's thread with SIGINT or SIGTERM.
using ProcessSignalHandler = std::function<void(int sig)>;

// How long a method call to logind or the bus (Inhibit, GetNameOwner) may
// take before it counts as failed: 10 s, twice logind's own default for how
// long a delay lock may hold up a sleep. Nothing waits for the reply, so the
// limit only decides when the "no sleep delay lock" warning comes.
inline constexpr uint64_t kCallTimeoutUsec = 10'000'000;

class Monitor {
 public:
  Monitor(const config::Config& cfg, EventQueue& events) : cfg_(&cfg), events_(&events) {}

  // Runs the watchers that Method selects (the screen-saver watcher first)
  // on an event loop on the calling thread until ctx is cancelled; then
  // closes their connections, drops the events still held and returns.
  // With onSignal, SIGINT and SIGTERM (which must be blocked in every thread)
  // are taken by the same loop and handed to it. Called once. A loop that
  // cannot be set up is a fatal error.
  void Run(std::stop_token ctx, ProcessSignalHandler onSignal = {});

  // The time limit of method calls (kCallTimeoutUsec unless set; for tests).
  void SetCallTimeout(uint64_t usec) { callTimeoutUsec_ = usec; }

 private:
  const config::Config* cfg_;
  EventQueue* events_;
  uint64_t callTimeoutUsec_ = kCallTimeoutUsec;
};

// A monitor that holds the configuration and the event queue; connects to
// nothing and cannot fail.
Monitor New(const config::Config& cfg, EventQueue& events);

}  // namespace monitor
