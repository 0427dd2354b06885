// The daemon loop. Start-up starts the monitor first, so that it listens
// (and takes the sleep delay lock) while the lights are switched on; what it
// sees meanwhile waits in the event queue and is handled after the start-up
// switch-on, in order. The loop takes one item at a time from the event
// queue or the queue of process signals. Each event gives exactly one switch
// of every output, in order; an output whose switch failed is tried again,
// one try per round, while no event comes (none while the system is going
// down). The OpenRGB part of a switch (or of a retry round) is cut short as
// soon as the next event waits, which is then handled at once; the relay
// part is never held up. A process signal ends the process with status 0,
// leaving the lights as they are and waiting for no thread. The threads, the queues and the
// signal mask are described in HACKING.md, "Threads and event loop".
#include "daemon.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "base/exec.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "base/signals.hpp"
#include "controller/controller.hpp"
#include "monitor/monitor.hpp"

namespace {

using SignalQueue = base::Queue<int>;

// From here on SIGINT and SIGTERM no longer end the process: they stay
// pending until the monitor's loop takes them. Must run while the calling
// thread is the only one.
void BlockSignals() {
  const sigset_t set = base::ShutdownSignalSet();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    base::Fatalf("block SIGINT and SIGTERM: {}", std::strerror(err));
  }
}

// Ends the process by `sig` with its default effect, as an uncaught signal
// would: no message, the signal as the cause of death.
[[noreturn]] void EndBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default effect of both ends the process
}

// While it lives, an event sent to the queue (or one waiting already)
// requests stop on Token(): the switch under that token gives way to it.
class CutByNextEvent {
 public:
  explicit CutByNextEvent(monitor::EventQueue& events) : events_(events) {
    events_.StopOnItem(source_);
  }
  ~CutByNextEvent() { events_.ClearStopOnItem(); }
  CutByNextEvent(const CutByNextEvent&) = delete;
  CutByNextEvent& operator=(const CutByNextEvent&) = delete;

  std::stop_token Token() const { return source_.get_token(); }

 private:
  monitor::EventQueue& events_;
  std::stop_source source_;
};

// Logs how a switch ended: an OpenRGB step cut short by a newer event in a
// line of its own, "openrgb: WHAT cut short by a newer event", and the
// failures, "error WHAT: [..]".
void Report(const controller::SwitchResult& r, std::string_view what) {
  controller::SwitchResult failed = r;
  if (r.openrgb && base::IsCancelled(*r.openrgb)) {
    base::Logf("openrgb: {} cut short by a newer event", what);
    failed.openrgb.reset();
  }
  if (auto j = failed.Joined(); !j) base::Logf("error {}: {}", what, j.error());
}

[[noreturn]] void Shutdown(int sig, std::stop_source& stop, controller::Controller& ctl) {
  base::Logf("received {}, shutting down", base::SignalName(sig));
  stop.request_stop();
  ctl.Close();
  // The monitor's thread ends with the process; nothing waits for it.
  ::_exit(0);
}

}  // namespace

namespace daemon_loop {

void Loop::Startup(std::stop_token cut) {
  base::Log("startup \u2014 enabling LEDs");
  starting_ = true;
  openrgb::Budget budget;
  budget.stop = std::move(cut);
  controller::SwitchResult r = ctl_->Switch(true, budget, {}, true);
  Report(r, "enabling LEDs at startup");
  After(true, r, false);
}

void Loop::Handle(monitor::EventItem item, std::stop_token cut) {
  bool on;
  switch (item.event) {
    case monitor::DisplayOn:
      on = true;
      base::Log("display ON \u2014 enabling LEDs");
      break;
    case monitor::DisplayOff:
      on = false;
      base::Log("display OFF \u2014 disabling LEDs");
      break;
    default:
      return;
  }
  // The system is back: what a switch-off cut short passed on is let go.
  if (on) carried_ = {};
  // Only the DisplayOff of a sleep or shutdown carries a delay lock (or
  // takes over one from a switch-off cut short).
  const bool goingDown = !on && (item.suspending || item.sleepLock || carried_.deadline);
  openrgb::Budget budget;
  if (goingDown) {
    std::optional<Clock::time_point> deadline = item.deadline;
    if (carried_.deadline && (!deadline || *carried_.deadline < *deadline)) {
      deadline = carried_.deadline;
    }
    budget.deadline = deadline.value_or(Clock::now() + kDefaultGoingDownWindow);
  }
  budget.stop = std::move(cut);
  starting_ = false;
  controller::SwitchResult r = ctl_->Switch(on, budget);
  Report(r, on ? "enabling LEDs" : "disabling LEDs");
  if (goingDown && r.openrgb && base::IsCancelled(*r.openrgb)) {
    // The next event goes on from here: a switch-off that does the same
    // keeps the system waiting until it is over, by the same deadline.
    if (item.sleepLock) carried_.locks.push_back(std::move(item.sleepLock));
    carried_.deadline = budget.deadline;
  } else {
    item.sleepLock.Reset();
    carried_ = {};
  }
  After(on, r, goingDown);
}

void Loop::After(bool on, const controller::SwitchResult& r, bool goingDown) {
  on_ = on;
  openrgbFailed_.reset();
  relayFailed_.reset();
  due_.reset();
  // Nothing is switched again between a sleep and its wake.
  if (goingDown) return;
  if (r.openrgb) openrgbFailed_ = r.openrgb->Message();
  if (r.relay) relayFailed_ = r.relay->Message();
  if (!openrgbFailed_ && !relayFailed_) return;
  pause_ = pauses_.first;
  due_ = Clock::now() + pause_;
}

std::optional<Clock::time_point> Loop::RetryDue() const { return due_; }

void Loop::Retry(std::stop_token cut) {
  if (!due_) return;
  openrgb::Budget once{Clock::now() + kRetryRoundLimit, 1, std::move(cut)};
  controller::SwitchResult r =
      ctl_->Switch(on_, once, {openrgbFailed_.has_value(), relayFailed_.has_value()}, starting_);
  std::vector<std::string> changed;
  auto settle = [&](const char* name, std::optional<std::string>& failed,
                    const std::optional<base::Error>& err) {
    if (!failed) return;
    if (!err) {
      base::Logf("{}: retry worked, LEDs {}", name, on_ ? "enabled" : "disabled");
      failed.reset();
    } else if (err->Message() != *failed) {
      changed.push_back(fmt::format("{}: {}", name, *err));
      failed = err->Message();
    }
  };
  if (r.openrgb && base::IsCancelled(*r.openrgb)) {
    // Still failed as before; the event that cut it comes next.
    base::Log("openrgb: retry cut short by a newer event");
  } else {
    settle("openrgb", openrgbFailed_, r.openrgb);
  }
  settle("relay", relayFailed_, r.relay);
  if (!changed.empty()) {
    base::Logf("error {} LEDs on retry: {}", on_ ? "enabling" : "disabling",
               base::FormatList(changed));
  }
  if (!openrgbFailed_ && !relayFailed_) {
    due_.reset();
    return;
  }
  pause_ = std::min(pause_ * 2, pauses_.longest);
  due_ = Clock::now() + pause_;
}

}  // namespace daemon_loop

void RunDaemon(const config::Config& cfg) {
  base::Logf("lumenwatch starting (relay={})", cfg.Relay.Device);
  // GCC 12 gives a false -Wmaybe-uninitialized for a stop_source on the
  // stack (it passes *this to its state's constructor); one on the heap,
  // alive until the process ends, has no such trouble.
  std::stop_source& stop = *new std::stop_source();
  SignalQueue signals(1);
  monitor::EventQueue events(16);
  // Set once the start-up switch-on is over: signals are queued from then on.
  std::atomic<bool> running{false};
  BlockSignals();
  monitor::Monitor mon = monitor::New(cfg, events);
  // Detached: shutdown waits for neither Run nor its watchers.
  std::thread([&mon, &signals, &running, token = stop.get_token()] {
    auto ran = mon.Run(token, [&signals, &running](int sig) {
      if (!running.load()) EndBySignal(sig);
      // Full: a signal is already waiting; this one is dropped.
      signals.TrySend(sig);
    });
    // Run returns only when the monitor cannot go on (or after a stop,
    // which the daemon never asks for before it exits).
    if (!ran) base::Fatalf("{}", ran.error());
  }).detach();

  // The relay is switched at once; OpenRGB is probed within the start-up
  // switch-on, which the first event cuts short.
  controller::Controller ctl =
      controller::New(cfg, openrgb::Options{}, controller::Probe::kInFirstSwitch);
  daemon_loop::Loop loop(ctl);
  {
    CutByNextEvent cut(events);
    loop.Startup(cut.Token());
  }
  running.store(true);
  base::Log("daemon running, waiting for display events");

  for (;;) {
    auto item = base::SelectReceive(signals, events, loop.RetryDue());
    if (!item) {
      CutByNextEvent cut(events);
      loop.Retry(cut.Token());
      continue;
    }
    if (item->index() == 0) Shutdown(std::get<0>(*item), stop, ctl);
    CutByNextEvent cut(events);
    loop.Handle(std::get<1>(std::move(*item)), cut.Token());
  }
}
