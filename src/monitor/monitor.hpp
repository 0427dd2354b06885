// The display and sleep monitor: watches the session bus for a screen saver's
// ActiveChanged signal and the system bus for logind's PrepareForSleep signal,
// and turns them into DisplayOff / DisplayOn events on the daemon's event
// queue. config Monitor.Method selects the watchers: "screensaver", "logind"
// or "all" (byte-exact); any other value starts none.
#pragma once

#include <cstdint>
#include <stop_token>
#include <thread>
#include <vector>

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
};

// Capacity 16, created and owned by the daemon loop; the monitor only sends.
using EventQueue = base::Queue<EventItem>;

class Monitor {
 public:
  Monitor(const config::Config& cfg, EventQueue& events) : cfg_(&cfg), events_(&events) {}
  Monitor(Monitor&&) = default;
  Monitor& operator=(Monitor&&) = delete;
  // Waits for the watchers that Run started. They end at once on
  // cancellation while listening; one blocked in its connect, an AddMatch
  // call or a send on a full event queue ends when that step does. The
  // daemon exits without destroying its Monitor, so it never waits here.
  ~Monitor();

  // Starts the watchers that Method selects, each on a thread of its own
  // (the screen-saver watcher first), then waits until ctx is cancelled and
  // returns without waiting for them. Called once; the Monitor must not be
  // moved after Run has started.
  void Run(std::stop_token ctx);

 private:
  void watchScreenSaver(std::stop_token ctx);
  void watchLogind(std::stop_token ctx);
  // Sends on the event queue, waiting while it is full (not watching ctx).
  void send(Event e, base::Fd sleepLock = base::Fd());

  const config::Config* cfg_;
  EventQueue* events_;
  std::vector<std::thread> watchers_;
};

// A monitor that holds the configuration and the event queue; connects to
// nothing and cannot fail.
Monitor New(const config::Config& cfg, EventQueue& events);

}  // namespace monitor
