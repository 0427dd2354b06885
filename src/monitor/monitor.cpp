// The monitor's watchers on one event loop. The screen-saver and logind
// watchers each own one bus connection; each adds its match rules, then takes every signal the
// connection reads and turns the accepted ones into events at once. Signals
// it has no use for are dropped where they are read. Accepted events go onto
// the event queue or, while it is full, wait in order in the monitor's
// holding list. A connection that is lost is opened again by its watcher's
// BusLink, on timers of the same loop. The idle watcher owns a connection to
// the Wayland compositor, an I/O source on the same loop. How the loop and
// the daemon loop meet: HACKING.md, "Threads and event loop".
//
// This file holds the monitor itself (the loop, its own sources, the
// watchers that Monitor.Method starts) and the eventfd helpers the watchers
// share (shared.hpp); each watcher and the bus link live in files of their
// own.
#include "monitor/monitor.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/signals.hpp"
#include "dbus/dbus.hpp"
#include "monitor/idle_watcher.hpp"
#include "monitor/logind_watcher.hpp"
#include "monitor/screensaver_watcher.hpp"
#include "monitor/shared.hpp"

namespace monitor {

void MonitorLoop::ArmOneShot(sd_handle::Source& timer, uint64_t usec,
                             sd_event_time_handler_t handler, void* userdata, const char* what) {
  const int r = sd_handle::ArmOnce(event, timer, usec, handler, userdata);
  if (r < 0) Fail(base::Errorf("monitor: {} timer: {}", what, std::strerror(-r)));
}

namespace {

// The loop's own sources: cancellation, room in the event queue and, when
// asked for, the process signals.
struct LoopSources {
  explicit LoopSources(MonitorLoop& l) : loop(l) {}
  MonitorLoop& loop;
  base::Fd stopFd, roomFd;
  sd_handle::Source stopSource, roomSource;
  std::vector<sd_handle::Source> signalSources;

  void Stop() { sd_event_exit(loop.event, 0); }
  void Room() { loop.Flush(); }

  base::Result<void> Add(ProcessSignalHandler* onSignal) {
    auto stop = base::NewEventFd("monitor");
    if (!stop) return base::Fail(stop.error());
    stopFd = std::move(*stop);
    auto room = base::NewEventFd("monitor");
    if (!room) return base::Fail(room.error());
    roomFd = std::move(*room);
    auto stopWatch = WatchEventFd<LoopSources, &LoopSources::Stop>(loop.event, stopFd.Get(), this);
    if (!stopWatch) return base::Fail(stopWatch.error());
    stopSource = std::move(*stopWatch);
    auto roomWatch = WatchEventFd<LoopSources, &LoopSources::Room>(loop.event, roomFd.Get(), this);
    if (!roomWatch) return base::Fail(roomWatch.error());
    roomSource = std::move(*roomWatch);
    if (!*onSignal) return {};
    for (int sig : base::kDaemonSignals) {
      sd_event_source* s = nullptr;
      if (int r = sd_event_add_signal(loop.event, &s, sig, &OnProcessSignal, onSignal); r < 0) {
        return base::Fail(base::Errorf("route SIGINT, SIGTERM and SIGHUP: {}", std::strerror(-r)));
      }
      signalSources.emplace_back(s);
    }
    return {};
  }

  static int OnProcessSignal(sd_event_source*, const struct signalfd_siginfo* si, void* userdata) {
    (*static_cast<ProcessSignalHandler*>(userdata))(static_cast<int>(si->ssi_signo));
    return 0;
  }
};

}  // namespace

std::chrono::microseconds SwitchOffTime(uint64_t windowUsec) {
  using namespace std::chrono_literals;
  constexpr uint64_t kDayUsec = 86'400'000'000;
  auto window = std::chrono::microseconds(static_cast<int64_t>(std::min(windowUsec, kDayUsec)));
  if (window >= 1s) return window - 500ms;
  return window / 2;
}

std::chrono::milliseconds NextPause(std::chrono::milliseconds pause, const ReconnectPauses& p) {
  if (pause >= p.last / 2) return p.last;
  return pause * 2;
}

Monitor New(const config::Config& cfg, EventQueue& events) { return Monitor(cfg, events); }

bool LockedLookLit(const config::Config& cfg) {
  return cfg.OpenRGB.Enabled && cfg.OpenRGB.Locked.look != config::LockedLook::kOff;
}

const char* ReasonName(Reason r) {
  switch (r) {
    case Reason::kStartup:
      return "startup";
    case Reason::kScreenSaver:
      return "screensaver";
    case Reason::kLock:
      return "lock";
    case Reason::kUnlock:
      return "unlock";
    case Reason::kIdle:
      return "idle";
    case Reason::kResume:
      return "resume";
    case Reason::kSleep:
      return "sleep";
    case Reason::kWake:
      return "wake";
    case Reason::kShutdown:
      return "shutdown";
    case Reason::kRequest:
      return "request";
  }
  return "startup";
}

bool IsDisplayReason(Reason r) {
  return r == Reason::kScreenSaver || r == Reason::kLock || r == Reason::kUnlock ||
         r == Reason::kIdle || r == Reason::kResume;
}

base::Result<void> Monitor::Run(std::stop_token token, ProcessSignalHandler onSignal,
                                HostedStart hosted) {
  auto eventLoop = dbus::EventLoop::New();
  if (!eventLoop) return base::Fail(base::Wrap(eventLoop.error(), "monitor"));
  MonitorLoop loop{eventLoop->Get(), *events_, callTimeoutUsec_, pauses_, {}};
  loop.lockedLook = LockedLookLit(*cfg_);
  LoopSources sources(loop);
  if (auto r = sources.Add(&onSignal); !r) return r;
  events_->NotifyRoom(sources.roomFd.Get());
  {
    std::stop_callback cancel(token, [&sources] { base::WakeEventFd(sources.stopFd.Get()); });
    const std::string method = cfg_->Monitor.Method;
    // The hosted part starts before the watchers and goes after them: its
    // gate sees their first event and stays valid while they close.
    std::shared_ptr<void> guest;
    if (hosted) {
      guest = hosted(Host{loop.event, [&loop](EventItem item) { loop.Send(std::move(item)); },
                          &loop.gate, &loop.lockHeld});
    }
    std::optional<ScreenSaverWatcher> screenSaver;
    std::optional<LogindWatcher> logind;
    std::optional<IdleWatcher> idle;
    loop.sessionLocked = [&idle](bool locked) {
      if (idle) idle->SessionLocked(locked);
    };
    if (method == "screensaver" || method == "all") {
      screenSaver.emplace(loop, cfg_->Monitor.Screensavers);
      screenSaver->Start();
    }
    if (method == "logind" || method == "all") {
      logind.emplace(loop, cfg_->Monitor.Shutdown, cfg_->Monitor.WaitForUnlock);
      logind->Start();
    }
    if (method == "idle" || method == "all") {
      const int64_t timeout = cfg_->Monitor.IdleTimeout;
      if (timeout > 0 && timeout <= config::kMaxIdleTimeout) {
        idle.emplace(loop, timeout);
        idle->Start();
      } else if (method == "idle") {
        base::LogWarningf("idle monitor: not watching: idle_timeout is {}", timeout);
      }
    }
    if (auto r = eventLoop->Run(); !r) loop.Fail(base::Wrap(r.error(), "monitor"));
    // The watchers close their connections (and the sleep lock) here.
  }
  events_->NotifyRoom(-1);
  if (loop.failure) return base::Fail(*loop.failure);
  return {};
}

}  // namespace monitor
