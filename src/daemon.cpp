// The daemon loop. Start-up starts the monitor first, so that it listens
// (and takes the sleep delay lock) while the lights are switched on; what it
// sees meanwhile waits in the event queue and is handled after the start-up
// switch-on, in order. The loop takes one item at a time from the event
// queue or the queue of process signals. Each event gives exactly one switch
// of every output, in order; an output whose switch failed is tried again,
// one try per round, while no event comes (none while the system is going
// down). The OpenRGB part of a switch (or of a retry round) is cut short as
// soon as the next event waits, which is then handled at once; the relay
// part is never held up. SIGHUP reads the configuration again (Reload,
// below); SIGINT and SIGTERM end the process with status 0, leaving the
// lights as they are and waiting for no thread. The threads, the queues and
// the signal mask are described in HACKING.md, "Threads and event loop".
#include "daemon.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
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
#include "controller/openrgb/sdk_drain.hpp"
#include "monitor/monitor.hpp"
#include "service/service.hpp"

namespace {

using SignalQueue = base::Queue<int>;

// From here on SIGINT, SIGTERM and SIGHUP no longer act on the process:
// they stay pending until the monitor's loop takes them. Must run while the
// calling thread is the only one.
void BlockSignals() {
  const sigset_t set = base::DaemonSignalSet();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    base::Fatalf("block SIGINT, SIGTERM and SIGHUP: {}", std::strerror(err));
  }
}

// The switch under way as a SIGHUP sees it: a reload that comes (or waits
// already) cuts that switch short, as a newer event does, so that the file
// is read at once and the switch is done again with its settings. Shared
// between the monitor's thread, whose signal handler calls Request, and the
// main thread.
class ReloadCut {
 public:
  // A SIGHUP was queued: the switch armed now (or the next one) is cut.
  void Request() {
    std::lock_guard lock(mu_);
    pending_ = true;
    if (source_) source_->request_stop();
  }
  // The main thread took the SIGHUP.
  void Taken() {
    std::lock_guard lock(mu_);
    pending_ = false;
  }
  void Arm(std::stop_source source) {
    std::lock_guard lock(mu_);
    source_ = std::move(source);
    if (pending_) source_->request_stop();
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    source_.reset();
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::optional<std::stop_source> source_;
};

// While it lives, an event sent to the queue (or one waiting already), and
// unless `byReload` is false a SIGHUP too, requests stop on Token(): the
// switch under that token gives way to it.
class CutByNextEvent {
 public:
  CutByNextEvent(monitor::EventQueue& events, ReloadCut& reload, bool byReload = true)
      : events_(events), reload_(byReload ? &reload : nullptr) {
    events_.StopOnItem(source_);
    if (reload_ != nullptr) reload_->Arm(source_);
  }
  ~CutByNextEvent() {
    events_.ClearStopOnItem();
    if (reload_ != nullptr) reload_->Disarm();
  }
  CutByNextEvent(const CutByNextEvent&) = delete;
  CutByNextEvent& operator=(const CutByNextEvent&) = delete;

  std::stop_token Token() const { return source_.get_token(); }

 private:
  monitor::EventQueue& events_;
  ReloadCut* reload_;
  std::stop_source source_;
};

// Logs how a switch ended: an OpenRGB step cut short by a newer event in a
// line of its own, "openrgb: WHAT cut short by a newer event", and the
// failures, "error WHAT: [..]".
void Report(const controller::SwitchResult& r, std::string_view what) {
  controller::SwitchResult failed = r;
  if (r.openrgb && base::IsCancelled(*r.openrgb)) {
    base::LogInfof("openrgb: {} cut short by a newer event", what);
    failed.openrgb.reset();
  }
  if (auto j = failed.Joined(); !j) base::LogErrorf("error {}: {}", what, j.error());
}

uint64_t RealtimeUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

[[noreturn]] void Shutdown(int sig, std::stop_source& stop, controller::Controller& ctl) {
  base::LogInfof("received {}, shutting down", base::SignalName(sig));
  stop.request_stop();
  ctl.Close();
  // The process's end would close a connection still owed replies.
  openrgb::AwaitDrains();
  // The monitor's thread ends with the process; nothing waits for it.
  ::_exit(0);
}

// The monitor of one configuration on a thread of its own, which reads `cfg`
// and `mon` until it ends. Only a reload ends it, and waits for it to end;
// at shutdown the process ends without waiting for it.
struct MonitorThread {
  MonitorThread(std::shared_ptr<const config::Config> c, monitor::EventQueue& events)
      : cfg(std::move(c)), mon(monitor::New(*cfg, events)) {}

  std::shared_ptr<const config::Config> cfg;
  monitor::Monitor mon;
  std::stop_source stop;
  std::thread thread;
};

// Starts the monitor of `cfg`, sending its events to `events` and the process
// signals its loop takes to `onSignal`.
std::unique_ptr<MonitorThread> StartMonitor(std::shared_ptr<const config::Config> cfg,
                                            monitor::EventQueue& events,
                                            const monitor::ProcessSignalHandler& onSignal,
                                            const monitor::HostedStart& hosted) {
  auto m = std::make_unique<MonitorThread>(std::move(cfg), events);
  m->thread = std::thread([m = m.get(), onSignal, hosted, token = m->stop.get_token()] {
    auto ran = m->mon.Run(token, onSignal, hosted);
    // Run returns only when the monitor cannot go on, or after the stop of
    // a reload.
    if (!ran) base::Fatalf("{}", ran.error());
  });
  return m;
}

// Stops the monitor and waits for its thread: its loop closes its
// connections (and the sleep lock) and drops the events it still held.
void StopMonitor(MonitorThread& m) {
  m.stop.request_stop();
  m.thread.join();
}

// What the daemon runs on, all replaced by a reload: the configuration, the
// controller built from it, and the monitor, which keeps an earlier
// configuration as long as the [monitor] settings have not changed since.
// The configurations are shared so that each lives as long as the
// controller or the monitor that reads it.
struct Settings {
  ConfigSource source;
  monitor::HostedStart hosted;  // the bus service, on every monitor's loop
  std::shared_ptr<const config::Config> cfg;
  std::unique_ptr<controller::Controller> ctl;
  std::unique_ptr<MonitorThread> monitor;
};

// The OpenRGB client's settings in the daemon: with the SDK transport, one
// connection kept open for every switch, which follows the server's device
// list between switches.
openrgb::Options DaemonOptions() {
  openrgb::Options o;
  o.keepConnection = true;
  return o;
}

// SIGHUP: the file is read again as at start. One that loads gives a new
// controller, which the loop uses from its next switch on, and, when the
// [monitor] settings differ from the running monitor's, a new monitor on the
// same event queue once the old one has ended. One that does not load
// changes nothing. The new controller probes OpenRGB within its first
// switch, on the OpenRGB thread, as at start: nothing here waits for the
// server, so the next event (a sleep's switch-off) is handled at once.
void Reload(Settings& s, daemon_loop::Loop& loop, monitor::EventQueue& events,
            const monitor::ProcessSignalHandler& onSignal) {
  const bool given = s.source.given;
  const std::string path = given ? s.source.path : config::DefaultPath();
  base::LogInfof("reloading configuration from {}", path);
  std::vector<std::string> warnings;
  base::Result<config::Config> loaded =
      config::Load(path, &warnings, given ? config::Missing::kWarn : config::Missing::kQuiet);
  for (const std::string& w : warnings) base::LogWarning(w);
  if (!loaded) {
    base::LogWarningf("failed to reload config: {} (keeping the settings in use)", loaded.error());
    return;
  }
  auto cfg = std::make_shared<const config::Config>(*std::move(loaded));
  auto ctl = controller::NewOwned(*cfg, DaemonOptions(), controller::Probe::kInFirstSwitch);
  loop.Use(*ctl);
  s.ctl->Close();
  // The old controller goes before the configuration it reads.
  s.ctl = std::move(ctl);
  s.cfg = cfg;
  if (cfg->Monitor != s.monitor->cfg->Monitor ||
      monitor::LockedLookLit(*cfg) != monitor::LockedLookLit(*s.monitor->cfg)) {
    StopMonitor(*s.monitor);
    s.monitor = StartMonitor(cfg, events, onSignal, s.hosted);
  }
}

}  // namespace

namespace daemon_loop {

void Loop::Startup(std::stop_token cut) {
  base::LogInfo("startup \u2014 enabling LEDs");
  starting_ = true;
  openrgb::Budget budget;
  budget.stop = std::move(cut);
  controller::SwitchResult r = ctl_->Switch(true, {.budget = budget, .atStart = true});
  Report(r, "enabling LEDs at startup");
  RecordOutcome(true, false, r, false);
  Tell(monitor::Reason::kStartup, 0, r, false);
}

void Loop::Tell(monitor::Reason reason, uint64_t ticket, const controller::SwitchResult& r,
                bool retry) {
  if (retry) {
    openrgbLast_ = openrgbFailed_;
    relayLast_ = relayFailed_;
  } else {
    reason_ = reason;
    ticket_ = ticket;
    openrgbLast_.reset();
    relayLast_.reset();
    if (r.openrgb) {
      openrgbLast_ =
          base::IsCancelled(*r.openrgb) ? "cut short by a newer event" : r.openrgb->Message();
    }
    if (r.relay) relayLast_ = r.relay->Message();
  }
  if (!onSwitched_) return;
  Switched s{.on = on_,
             .locked = locked_,
             .reason = reason_,
             .retry = retry,
             .openrgbError = openrgbLast_,
             .relayError = relayLast_,
             .ticket = ticket_,
             .failure = std::nullopt,
             .locks = carried_.kinds};
  // The failure as the outputs show it (a cut-short OpenRGB step says so).
  std::vector<std::string> failed;
  if (openrgbLast_) failed.push_back("openrgb: " + *openrgbLast_);
  if (relayLast_) failed.push_back("relay: " + *relayLast_);
  if (!retry && !failed.empty()) s.failure = base::FormatList(failed);
  onSwitched_(s);
}

void Loop::Handle(monitor::EventItem item, std::stop_token cut) {
  bool on = false;
  bool locked = false;
  const bool request = item.reason == monitor::Reason::kRequest;
  switch (item.event) {
    case monitor::DisplayOn:
      on = true;
      if (item.restore) {
        on = beforeSleep_;
        base::LogInfof("wake while paused \u2014 {} LEDs as before the sleep",
                       on ? "enabling" : "disabling");
      } else {
        base::LogInfo(request ? "switch-on requested \u2014 enabling LEDs"
                              : "display ON \u2014 enabling LEDs");
      }
      break;
    case monitor::DisplayOff:
      base::LogInfo(request ? "switch-off requested \u2014 disabling LEDs"
                            : "display OFF \u2014 disabling LEDs");
      break;
    case monitor::DisplayLocked:
      if (item.restore) {
        on = beforeSleep_;
        base::LogInfof("wake while paused \u2014 {} LEDs as before the sleep",
                       on ? "enabling" : "disabling");
        break;
      }
      locked = monitor::LockedLookLit(ctl_->Settings());
      base::LogInfo(locked ? "display LOCKED \u2014 LEDs to the lock screen's look"
                           : "display LOCKED \u2014 disabling LEDs");
      break;
    default:
      return;
  }
  const Clock::time_point began = Clock::now();
  lockedUntil_.reset();
  // The system is back (also at a lock screen): what a switch-off cut short
  // passed on is let go.
  if (on || item.event == monitor::DisplayLocked) carried_ = {};
  const bool goingDown = GoingDown(item);
  // The state a wake during a pause brings back.
  if (goingDown && !carried_.deadline) beforeSleep_ = on_;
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
  controller::SwitchResult r = ctl_->Switch(on, {.budget = budget, .locked = locked});
  Report(r, on ? "enabling LEDs" : locked ? "setting the locked look" : "disabling LEDs");
  if (goingDown && r.openrgb && base::IsCancelled(*r.openrgb)) {
    // The next event goes on from here: a switch-off that does the same
    // keeps the system waiting until it is over, by the same deadline.
    if (item.sleepLock) {
      carried_.locks.push_back(std::move(item.sleepLock));
      carried_.kinds.push_back(item.reason == monitor::Reason::kShutdown ? "shutdown" : "sleep");
    }
    carried_.deadline = budget.deadline;
  } else {
    item.sleepLock.Reset();
    carried_ = {};
  }
  RecordOutcome(on, locked, r, goingDown);
  Tell(item.reason, item.ticket, r, false);
  if (locked && ctl_->Settings().OpenRGB.LockedFor > 0) {
    lockedUntil_ = began + std::chrono::seconds(ctl_->Settings().OpenRGB.LockedFor);
  }
}

std::optional<Clock::time_point> Loop::NextDue() const {
  if (!due_) return lockedUntil_;
  if (!lockedUntil_) return due_;
  return std::min(*due_, *lockedUntil_);
}

void Loop::Due(std::stop_token cut) {
  if (!lockedUntil_ || Clock::now() < *lockedUntil_) return Retry(std::move(cut));
  lockedUntil_.reset();
  base::LogInfof("locked for {} \u2014 disabling LEDs",
                 base::FormatDuration(std::chrono::seconds(ctl_->Settings().OpenRGB.LockedFor)));
  openrgb::Budget budget;
  budget.stop = std::move(cut);
  controller::SwitchResult r = ctl_->Switch(false, {.budget = budget});
  Report(r, "disabling LEDs");
  RecordOutcome(false, false, r, false);
  Tell(reason_, 0, r, false);
}

bool Loop::GoingDown(const monitor::EventItem& item) const {
  // Only the DisplayOff of a sleep or shutdown carries a delay lock (or
  // takes over one from a switch-off cut short).
  return item.event == monitor::DisplayOff &&
         (item.suspending || item.sleepLock || carried_.deadline);
}

void Loop::Reloaded() {
  if (!openrgbFailed_ && !relayFailed_) return;
  pause_ = std::chrono::milliseconds{0};
  due_ = Clock::now();
}

void Loop::RecordOutcome(bool on, bool locked, const controller::SwitchResult& r, bool goingDown) {
  on_ = on;
  locked_ = locked;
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
  controller::SwitchResult r = ctl_->Switch(
      on_, {.budget = once,
            .outputs = {.openrgb = openrgbFailed_.has_value(), .relay = relayFailed_.has_value()},
            .atStart = starting_,
            .locked = locked_});
  std::vector<std::string> changed;
  auto settle = [&](const char* name, std::optional<std::string>& failed,
                    const std::optional<base::Error>& err) {
    if (!failed) return;
    if (!err) {
      base::LogInfof("{}: retry worked, LEDs {}", name,
                     on_       ? "enabled"
                     : locked_ ? "in the lock screen's look"
                               : "disabled");
      failed.reset();
    } else if (err->Message() != *failed) {
      changed.push_back(fmt::format("{}: {}", name, *err));
      failed = err->Message();
    }
  };
  if (r.openrgb && base::IsCancelled(*r.openrgb)) {
    // Still failed as before; the event that cut it comes next.
    base::LogInfo("openrgb: retry cut short by a newer event");
  } else {
    settle("openrgb", openrgbFailed_, r.openrgb);
  }
  settle("relay", relayFailed_, r.relay);
  if (!changed.empty()) {
    base::LogErrorf("error {} on retry: {}",
                    on_       ? "enabling LEDs"
                    : locked_ ? "setting the locked look"
                              : "disabling LEDs",
                    base::FormatList(changed));
  }
  if (!openrgbFailed_ && !relayFailed_) {
    due_.reset();
  } else {
    // After a reload's round (pause 0) the pauses begin again from the first.
    pause_ = std::max(pauses_.first, std::min(pause_ * 2, pauses_.longest));
    due_ = Clock::now() + pause_;
  }
  Tell(reason_, ticket_, r, true);
}

}  // namespace daemon_loop

void RunDaemon(const config::Config& cfg, const ConfigSource& source) {
  base::LogInfof("lumenwatch starting (relay={})", cfg.Relay.Device);
  // Every block of 128 KiB or more (a looks file of megabytes, a large
  // server's controllers) gets pages of its own, given back when it is freed.
  // glibc otherwise raises this threshold to the size of each such block
  // freed, and the next one that large stays in the arena for good.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Room for one waiting reload and one shutdown signal.
  SignalQueue signals(2);
  monitor::EventQueue events(16);
  // Set once the start-up switch-on is over: SIGINT and SIGTERM are queued
  // from then on (SIGHUP always is, and waits for the start-up to end).
  std::atomic<bool> running{false};
  // A SIGHUP waits in the queue: another one before it is taken is dropped,
  // since that reload will read the file as it is by then.
  std::atomic<bool> reloadQueued{false};
  ReloadCut reloadCut;
  const monitor::ProcessSignalHandler onSignal = [&signals, &running, &reloadQueued,
                                                  &reloadCut](int sig) {
    if (sig == SIGHUP) {
      if (reloadQueued.exchange(true)) return;
      // The cut is asked for before the SIGHUP can be taken, which clears it.
      reloadCut.Request();
      if (!signals.TrySend(sig)) {
        reloadCut.Taken();
        reloadQueued.store(false);
      }
      return;
    }
    if (!running.load()) base::EndBySignal(sig);
    // Full: a shutdown signal is already waiting; this one is dropped.
    signals.TrySend(sig);
  };
  BlockSignals();
  // The bus service's state outlives each monitor (a reload may start
  // another): the pauses and what the daemon loop published.
  auto state = service::State::New();
  if (!state) base::Fatalf("{}", state.error());
  Settings s{source, service::Hosted(*state), std::make_shared<const config::Config>(cfg), nullptr,
             nullptr};
  s.monitor = StartMonitor(s.cfg, events, onSignal, s.hosted);

  // The relay is switched at once; OpenRGB is probed within the start-up
  // switch-on, which the first event cuts short.
  s.ctl = controller::NewOwned(*s.cfg, DaemonOptions(), controller::Probe::kInFirstSwitch);
  daemon_loop::Loop loop(*s.ctl);
  loop.OnSwitched([&s, st = *state, since = uint64_t{0}](const daemon_loop::Switched& w) mutable {
    if (!w.retry || since == 0) since = RealtimeUsec();
    service::Published p{.on = w.on,
                         .locked = w.locked,
                         .reason = w.reason,
                         .sinceUsec = since,
                         .outputs = {},
                         .ticket = w.ticket,
                         .locks = w.locks};
    // The outputs of the configuration in use.
    if (s.cfg->OpenRGB.Enabled) {
      p.outputs.push_back({"openrgb", !w.openrgbError, w.openrgbError.value_or("")});
    }
    if (s.cfg->Relay.Enabled)
      p.outputs.push_back({"relay", !w.relayError, w.relayError.value_or("")});
    st->Publish(std::move(p));
    if (w.reason == monitor::Reason::kRequest && !w.retry) st->Reply(w.ticket, w.failure);
  });
  {
    CutByNextEvent cut(events, reloadCut);
    loop.Startup(cut.Token());
  }
  running.store(true);
  base::LogInfo("daemon running, waiting for display events");

  for (;;) {
    auto item = base::SelectReceive(signals, events, loop.NextDue());
    if (!item) {
      CutByNextEvent cut(events, reloadCut);
      loop.Due(cut.Token());
      continue;
    }
    if (item->index() == 0) {
      const int sig = std::get<0>(*item);
      if (sig != SIGHUP) Shutdown(sig, s.monitor->stop, *s.ctl);
      reloadCut.Taken();
      reloadQueued.store(false);
      Reload(s, loop, events, onSignal);
      loop.Reloaded();
      continue;
    }
    monitor::EventItem event = std::get<1>(std::move(*item));
    // A reload waits for the switch-off of a sleep or shutdown, which is
    // bounded by its deadline: done again from the start, it would spend
    // logind's window twice.
    CutByNextEvent cut(events, reloadCut, !loop.GoingDown(event));
    loop.Handle(std::move(event), cut.Token());
  }
}
