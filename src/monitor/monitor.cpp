// The monitor's two watchers on one event loop. Each owns one bus
// connection; it adds its match rules, then takes every signal the
// connection reads and turns the accepted ones into events at once. Signals
// it has no use for are dropped where they are read. Accepted events go onto
// the event queue or, while it is full, wait in order in the monitor's
// holding list (how the loop and the daemon loop meet: HACKING.md, "Threads
// and event loop").
#include "monitor/monitor.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "monitor/bus_address.hpp"
#include "monitor/dbus.hpp"

namespace monitor {
namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kBusName[] = "org.freedesktop.DBus";

// The match rule for one screen-saver interface of Monitor.Screensavers.
std::string ScreenSaverRule(const std::string& interface) {
  return fmt::format("type='signal',interface='{}',member='ActiveChanged'", interface);
}

// The sender condition makes the bus daemon drop PrepareForSleep broadcasts
// from anyone but the owner of org.freedesktop.login1. A signal addressed to
// our connection directly passes any match rule, so the watcher also checks
// the sender itself, against the owner it follows with the next rule.
constexpr char kLogindRule[] =
    "type='signal',interface='org.freedesktop.login1.Manager',member='PrepareForSleep',"
    "sender='org.freedesktop.login1'";
constexpr char kOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";

base::Fd NewEventFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) base::Fatalf("monitor: eventfd: {}", std::strerror(errno));
  return base::Fd(fd);
}

void Drain(int eventfd) {
  uint64_t v;
  while (::read(eventfd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

// Wakes the loop's source on eventfd; safe from any thread.
void Poke(int eventfd) {
  uint64_t one = 1;
  while (::write(eventfd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// What the watchers share: the loop, the event queue with its holding list
// and the time limit of method calls.
struct Context {
  sd_event* loop;
  EventQueue& events;
  uint64_t callTimeoutUsec;
  std::deque<EventItem> held;

  // Hands the event over, or holds it behind those already held.
  void Send(Event e, base::Fd sleepLock = base::Fd()) {
    EventItem item{e, std::move(sleepLock)};
    if (held.empty() && events.TrySendOrNotify(item)) return;
    held.push_back(std::move(item));
  }

  // The daemon loop made room: hand over as much as fits, in order.
  void Flush() {
    while (!held.empty() && events.TrySendOrNotify(held.front())) held.pop_front();
  }
};

// An eventfd source on the loop that runs a member function when written.
template <typename T, void (T::*Fn)()>
sdh::Source WatchEventFd(sd_event* loop, int fd, T* self) {
  sd_event_source* s = nullptr;
  int r = sd_event_add_io(
      loop, &s, fd, EPOLLIN,
      [](sd_event_source*, int fd, uint32_t, void* userdata) {
        Drain(fd);
        (static_cast<T*>(userdata)->*Fn)();
        return 0;
      },
      self);
  if (r < 0) base::Fatalf("monitor: watch eventfd: {}", std::strerror(-r));
  return sdh::Source(s);
}

class ScreenSaverWatcher {
 public:
  ScreenSaverWatcher(Context& ctx, const std::vector<std::string>& interfaces)
      : ctx_(ctx), interfaces_(interfaces) {}

  ~ScreenSaverWatcher() {
    if (launcher_.joinable()) launcher_.join();
  }

  void Start() {
    if (auto addr = dbus::SessionBusAddressWithoutLaunch()) return Open(*addr);
    // The last resort runs dbus-launch, which may take a while: on a thread
    // of its own, so that the loop goes on meanwhile.
    launchDone_ = NewEventFd();
    launchSource_ = WatchEventFd<ScreenSaverWatcher, &ScreenSaverWatcher::Launched>(
        ctx_.loop, launchDone_.Get(), this);
    launcher_ = std::thread([this] {
      launched_ = dbus::LaunchSessionBus();
      Poke(launchDone_.Get());
    });
  }

 private:
  void Launched() {
    launcher_.join();
    launchSource_.reset();
    if (!launched_) return Failed(launched_.error());
    Open(*launched_);
  }

  void Failed(const base::Error& e) {
    base::Logf("screensaver monitor: cannot connect to session bus: {}", e);
  }

  void Open(const std::string& address) {
    auto conn = dbus::Connect(ctx_.loop, address, [this](base::Result<void> r) {
      if (!r) return Failed(r.error());
      AddRule(0);
    });
    if (!conn) return Failed(conn.error());
    conn_ = std::move(*conn);
  }

  // One rule per configured interface, in order, each after the previous
  // one's reply; a failure is logged and the next rule follows.
  void AddRule(size_t i) {
    if (i == interfaces_.size()) return Listen();
    std::string rule = ScreenSaverRule(interfaces_[i]);
    auto done = [this, i, rule](base::Result<void> r) {
      if (conn_->Closed()) return;
      if (!r) {
        base::Logf("screensaver monitor: AddMatch failed for {}: {}", base::Quote(rule), r.error());
      }
      AddRule(i + 1);
    };
    if (auto r = conn_->AddMatch(rule, done); !r) done(base::Fail(r.error()));
  }

  void Listen() {
    conn_->OnSignal([this](const dbus::SignalView& s) { OnSignal(s); });
    base::Log("screensaver monitor: listening for ActiveChanged signals");
  }

  // A signal counts only under one of the configured interfaces.
  void OnSignal(const dbus::SignalView& s) {
    if (s.Member() != "ActiveChanged" ||
        std::find(interfaces_.begin(), interfaces_.end(), s.Interface()) == interfaces_.end()) {
      return;
    }
    auto active = s.FirstBool();
    if (!active) return;
    if (*active) {
      base::Log("screensaver monitor: screen locked/blanked");
      ctx_.Send(DisplayOff);
    } else {
      base::Log("screensaver monitor: screen unlocked/unblanked");
      ctx_.Send(DisplayOn);
    }
  }

  Context& ctx_;
  const std::vector<std::string>& interfaces_;
  std::unique_ptr<dbus::Connection> conn_;
  base::Fd launchDone_;
  sdh::Source launchSource_;
  std::thread launcher_;
  base::Result<std::string> launched_ = base::Fail(base::Error("not launched"));
};

// The sleep watcher. It follows the owner of org.freedesktop.login1 from
// NameOwnerChanged (after one GetNameOwner) and accepts PrepareForSleep only
// from that owner, so whoever else sends one, also straight to our
// connection, changes nothing and costs no call.
//
// The sleep delay lock: requested once listening, handed to the daemon loop
// with the DisplayOff of PrepareForSleep(true) (the loop closes it once the
// lights are off), requested again after the DisplayOn of
// PrepareForSleep(false) and when a new owner appears while none is held. A
// lock whose reply comes while the system prepares to sleep is closed at
// once: it must not hold up the sleep. A failed request is logged and tried
// again at the next wake.
class LogindWatcher {
 public:
  explicit LogindWatcher(Context& ctx) : ctx_(ctx) {}

  void Start() {
    auto conn = dbus::Connect(ctx_.loop, dbus::SystemBusAddress(),
                              [this](base::Result<void> r) { Ready(std::move(r)); });
    if (!conn) return Failed(conn.error());
    conn_ = std::move(*conn);
  }

 private:
  void Failed(const base::Error& e) {
    base::Logf("logind monitor: cannot connect to system bus: {}", e);
  }

  // The owner rule first, then the owner as it is now, then the signal's
  // rule: the bus answers in this order, so the owner is known and followed
  // by the time listening starts, and no change of hands is missed between.
  // (A first call that cannot be sent means the connection is gone: the
  // watcher ends quietly. A later call that cannot be sent is handed to its
  // reply handler as its failure.)
  void Ready(base::Result<void> r) {
    if (!r) return Failed(r.error());
    conn_->OnSignal([this](const dbus::SignalView& s) { OnSignal(s); });
    if (!conn_->AddMatch(kOwnerRule, [this](base::Result<void> r) { RuleAdded(r, false); })) return;
    if (auto sent = conn_->Call(
            {kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner", {kLogindName}},
            ctx_.callTimeoutUsec, [this](base::Result<dbus::Reply> r) { OwnerReply(r); });
        !sent) {
      OwnerReply(base::Fail(sent.error()));
    }
    if (auto sent =
            conn_->AddMatch(kLogindRule, [this](base::Result<void> r) { RuleAdded(r, true); });
        !sent) {
      RuleAdded(sent, true);
    }
  }

  // A refused rule ends the watcher.
  void RuleAdded(const base::Result<void>& r, bool last) {
    if (conn_->Closed()) return;
    if (!r) {
      base::Logf("logind monitor: AddMatch failed: {}", r.error());
      return conn_->Close();
    }
    if (last) Listen();
  }

  // No owner (or no answer): none until one appears.
  void OwnerReply(const base::Result<dbus::Reply>& r) {
    if (conn_->Closed()) return;
    owner_.clear();
    if (r && !r->args.empty()) {
      if (const auto* s = std::get_if<std::string>(&r->args[0].value)) owner_ = *s;
    }
  }

  void Listen() {
    listening_ = true;
    base::Log("logind monitor: listening for PrepareForSleep signals");
    RequestLock();
  }

  void OnSignal(const dbus::SignalView& s) {
    if (s.Member() == "NameOwnerChanged") return OwnerSignal(s);
    if (!listening_ || s.Sender().empty() || s.Sender() != owner_) return;
    if (s.Interface() != kManager || s.Member() != "PrepareForSleep") return;
    auto preparing = s.FirstBool();
    if (!preparing) return;
    if (*preparing) {
      preparing_ = true;
      base::Log("logind monitor: system preparing to sleep");
      ctx_.Send(DisplayOff, std::move(sleepLock_));
    } else {
      preparing_ = false;
      base::Log("logind monitor: system woke up");
      ctx_.Send(DisplayOn);
      RequestLock();
    }
  }

  // Only the bus itself can send as org.freedesktop.DBus.
  void OwnerSignal(const dbus::SignalView& s) {
    if (s.Sender() != kBusName || s.Interface() != kBusName) return;
    auto args = s.ThreeStrings();
    if (!args || (*args)[0] != kLogindName) return;
    owner_ = std::string((*args)[2]);
    if (listening_ && !owner_.empty()) RequestLock();
  }

  void RequestLock() {
    if (sleepLock_ || preparing_) return;
    if (lockPending_ && lockOwner_ == owner_) return;
    // A request still out to an owner that has gone is outdated: its reply
    // is dropped when it comes.
    uint64_t request = ++lockRequest_;
    lockPending_ = true;
    lockOwner_ = owner_;
    auto sent =
        conn_->Call({kLogindName,
                     "/org/freedesktop/login1",
                     kManager,
                     "Inhibit",
                     {"sleep", "lumenwatch", "Switching the lights off before sleep", "delay"}},
                    ctx_.callTimeoutUsec, [this, request](base::Result<dbus::Reply> r) {
                      if (conn_->Closed() || request != lockRequest_) return;
                      LockReply(std::move(r));
                    });
    if (!sent && !conn_->Closed()) LockReply(base::Fail(sent.error()));
  }

  void LockReply(base::Result<dbus::Reply> r) {
    lockPending_ = false;
    base::Result<base::Fd> lock = base::Fail(base::Error("Inhibit reply holds no descriptor"));
    if (!r) {
      lock = base::Fail(r.error());
    } else if (!r->args.empty() && r->args[0].type == "h") {
      if (const auto* i = std::get_if<int64_t>(&r->args[0].value)) {
        if (*i >= 0 && static_cast<size_t>(*i) < r->fds.size()) lock = std::move(r->fds[*i]);
      }
    }
    if (!lock) {
      base::Logf("logind monitor: no sleep delay lock: {}", lock.error());
      return;
    }
    // Preparing to sleep: the lock goes at once (closed with `lock`).
    if (!preparing_) sleepLock_ = std::move(*lock);
  }

  Context& ctx_;
  std::unique_ptr<dbus::Connection> conn_;
  bool listening_ = false;
  std::string owner_;  // unique name of the owner of org.freedesktop.login1; "" for none
  bool preparing_ = false;
  base::Fd sleepLock_;
  bool lockPending_ = false;
  std::string lockOwner_;  // the owner when the pending request went out
  uint64_t lockRequest_ = 0;
};

// The loop's own sources: cancellation, room in the event queue and, when
// asked for, the process signals.
struct Loop {
  explicit Loop(Context& c) : ctx(c) {}
  Context& ctx;
  base::Fd stopFd = NewEventFd();
  base::Fd roomFd = NewEventFd();
  sdh::Source stopSource, roomSource;
  std::vector<sdh::Source> signalSources;

  void Stop() { sd_event_exit(ctx.loop, 0); }
  void Room() { ctx.Flush(); }
};

int OnProcessSignal(sd_event_source*, const struct signalfd_siginfo* si, void* userdata) {
  (*static_cast<ProcessSignalHandler*>(userdata))(static_cast<int>(si->ssi_signo));
  return 0;
}

}  // namespace

Monitor New(const config::Config& cfg, EventQueue& events) { return Monitor(cfg, events); }

void Monitor::Run(std::stop_token token, ProcessSignalHandler onSignal) {
  auto loop = dbus::EventLoop::New();
  if (!loop) base::Fatalf("monitor: {}", loop.error());
  Context ctx{loop->Get(), *events_, callTimeoutUsec_, {}};
  Loop l(ctx);
  l.stopSource = WatchEventFd<Loop, &Loop::Stop>(ctx.loop, l.stopFd.Get(), &l);
  l.roomSource = WatchEventFd<Loop, &Loop::Room>(ctx.loop, l.roomFd.Get(), &l);
  events_->NotifyRoom(l.roomFd.Get());
  if (onSignal) {
    for (int sig : {SIGINT, SIGTERM}) {
      sd_event_source* s = nullptr;
      if (int r = sd_event_add_signal(ctx.loop, &s, sig, &OnProcessSignal, &onSignal); r < 0) {
        base::Fatalf("route SIGINT and SIGTERM: {}", std::strerror(-r));
      }
      l.signalSources.emplace_back(s);
    }
  }
  {
    std::stop_callback cancel(token, [&l] { Poke(l.stopFd.Get()); });
    const std::string method = cfg_->Monitor.Method;
    std::optional<ScreenSaverWatcher> screenSaver;
    std::optional<LogindWatcher> logind;
    if (method == "screensaver" || method == "all") {
      screenSaver.emplace(ctx, cfg_->Monitor.Screensavers);
      screenSaver->Start();
    }
    if (method == "logind" || method == "all") {
      logind.emplace(ctx);
      logind->Start();
    }
    if (auto r = loop->Run(); !r) base::Fatalf("monitor: {}", r.error());
    // The watchers close their connections (and the sleep lock) here.
  }
  events_->NotifyRoom(-1);
}

}  // namespace monitor
