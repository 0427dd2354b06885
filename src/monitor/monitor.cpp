// The monitor's two watchers. Each owns one bus connection and one signal
// queue (capacity 16) that the connection fills; it takes signals until the
// token is cancelled or the queue is closed, and turns the accepted ones into
// events. A send on the event queue waits while it is full and does not watch
// the token, so no event is lost.
#include "monitor/monitor.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/format.hpp"
#include "base/log.hpp"
#include "monitor/dbus.hpp"

namespace monitor {
namespace {

// The match rule for one screen-saver interface of Monitor.Screensavers.
std::string ScreenSaverRule(const std::string& interface) {
  return fmt::format("type='signal',interface='{}',member='ActiveChanged'", interface);
}

// The sender condition makes the bus daemon drop PrepareForSleep broadcasts
// from anyone but the owner of org.freedesktop.login1. A signal addressed to
// our connection directly passes any match rule, so the watcher also checks
// the sender itself.
constexpr char kLogindRule[] =
    "type='signal',interface='org.freedesktop.login1.Manager',member='PrepareForSleep',"
    "sender='org.freedesktop.login1'";

constexpr char kLogindName[] = "org.freedesktop.login1";

// The first argument when it is a plain D-Bus boolean (not one inside a
// variant).
std::optional<bool> FirstBool(const dbus::Signal& s) {
  if (s.args.empty() || s.args[0].type != "b") return std::nullopt;
  if (const bool* b = std::get_if<bool>(&s.args[0].value)) return *b;
  return std::nullopt;
}

// The unique name that owns org.freedesktop.login1 now, or "" when it has
// no owner or the bus cannot say.
std::string NameOwner(dbus::Connection& c, const std::string& name) {
  auto r = c.Call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetNameOwner", {name}});
  if (!r || r->args.empty()) return "";
  if (const auto* s = std::get_if<std::string>(&r->args[0].value)) return *s;
  return "";
}

// A logind "delay" inhibitor lock on sleep: while it is open, logind waits
// (up to its InhibitDelayMaxSec) after PrepareForSleep(true) before the
// machine sleeps, so the switch-off can finish first. The descriptor is
// duplicated with F_DUPFD_CLOEXEC by the client, so no spawned program
// inherits it.
base::Result<base::Fd> TakeSleepLock(dbus::Connection& c) {
  auto r = c.Call({kLogindName, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                   "Inhibit",
                   {"sleep", "lumenwatch", "Switching the lights off before sleep", "delay"}});
  if (!r) return base::Fail(r.error());
  if (!r->args.empty() && r->args[0].type == "h") {
    if (const auto* i = std::get_if<int64_t>(&r->args[0].value)) {
      if (*i >= 0 && static_cast<size_t>(*i) < r->fds.size()) return std::move(r->fds[*i]);
    }
  }
  return base::Fail(base::Error("Inhibit reply holds no descriptor"));
}

}  // namespace

Monitor New(const config::Config& cfg, EventQueue& events) { return Monitor(cfg, events); }

Monitor::~Monitor() {
  for (auto& t : watchers_) {
    if (t.joinable()) t.join();
  }
}

void Monitor::Run(std::stop_token ctx) {
  const std::string method = cfg_->Monitor.Method;
  if (method == "screensaver" || method == "all") {
    watchers_.emplace_back([this, ctx] { watchScreenSaver(ctx); });
  }
  if (method == "logind" || method == "all") {
    watchers_.emplace_back([this, ctx] { watchLogind(ctx); });
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx, [] { return false; });
}

void Monitor::send(Event e, base::Fd sleepLock) {
  events_->Send(EventItem{e, std::move(sleepLock)});
}

void Monitor::watchScreenSaver(std::stop_token ctx) {
  auto conn = dbus::ConnectSessionBus();
  if (!conn) {
    base::Logf("screensaver monitor: cannot connect to session bus: {}", conn.error());
    return;
  }
  dbus::Connection& c = **conn;
  // One rule per configured interface, in order; a signal counts only under
  // one of these interfaces.
  const std::vector<std::string>& interfaces = cfg_->Monitor.Screensavers;
  for (const auto& interface : interfaces) {
    std::string rule = ScreenSaverRule(interface);
    if (auto r = c.AddMatch(rule); !r) {
      base::Logf("screensaver monitor: AddMatch failed for {}: {}", base::Quote(rule), r.error());
    }
  }
  auto sigCh = std::make_shared<dbus::SignalQueue>(16);
  c.RegisterSignals(sigCh);
  base::Log("screensaver monitor: listening for ActiveChanged signals");

  while (auto s = sigCh->Receive(ctx)) {
    if (s->member != "ActiveChanged" ||
        std::find(interfaces.begin(), interfaces.end(), s->interface) == interfaces.end()) {
      continue;
    }
    auto active = FirstBool(*s);
    if (!active) continue;
    if (*active) {
      base::Log("screensaver monitor: screen locked/blanked");
      send(DisplayOff);
    } else {
      base::Log("screensaver monitor: screen unlocked/unblanked");
      send(DisplayOn);
    }
  }
  c.Close();
}

void Monitor::watchLogind(std::stop_token ctx) {
  auto conn = dbus::ConnectSystemBus();
  if (!conn) {
    base::Logf("logind monitor: cannot connect to system bus: {}", conn.error());
    return;
  }
  dbus::Connection& c = **conn;
  if (auto r = c.AddMatch(kLogindRule); !r) {
    base::Logf("logind monitor: AddMatch failed: {}", r.error());
    c.Close();
    return;
  }
  auto sigCh = std::make_shared<dbus::SignalQueue>(16);
  c.RegisterSignals(sigCh);
  base::Log("logind monitor: listening for PrepareForSleep signals");

  // The owner is asked for once now and again whenever a signal comes from
  // someone else, so a restarted logind is followed.
  std::string owner = NameOwner(c, kLogindName);

  // The sleep delay lock: taken now, handed to the daemon loop with the
  // DisplayOff of PrepareForSleep(true) (the loop closes it once the lights
  // are off), taken again after the DisplayOn of PrepareForSleep(false). A
  // failed attempt is logged and retried at the next wake. Dropped with the
  // watcher.
  base::Fd sleepLock;
  auto takeSleepLock = [&] {
    if (sleepLock) return;
    auto lock = TakeSleepLock(c);
    if (!lock) {
      base::Logf("logind monitor: no sleep delay lock: {}", lock.error());
      return;
    }
    sleepLock = std::move(*lock);
  };
  takeSleepLock();

  while (auto s = sigCh->Receive(ctx)) {
    if (s->Name() != "org.freedesktop.login1.Manager.PrepareForSleep") continue;
    auto preparing = FirstBool(*s);
    if (!preparing) continue;
    if (s->sender.empty()) continue;
    if (s->sender != owner) {
      owner = NameOwner(c, kLogindName);
      if (s->sender != owner) continue;
    }
    if (*preparing) {
      base::Log("logind monitor: system preparing to sleep");
      send(DisplayOff, std::move(sleepLock));
    } else {
      base::Log("logind monitor: system woke up");
      send(DisplayOn);
      takeSleepLock();
    }
  }
  c.Close();
}

}  // namespace monitor
