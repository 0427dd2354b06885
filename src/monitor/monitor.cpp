// The monitor's watchers on one event loop. The screen-saver and logind
// watchers each own one bus connection; each adds its match rules, then takes every signal the
// connection reads and turns the accepted ones into events at once. Signals
// it has no use for are dropped where they are read. Accepted events go onto
// the event queue or, while it is full, wait in order in the monitor's
// holding list. A connection that is lost is opened again by its watcher's
// BusLink, on timers of the same loop. The idle watcher owns a connection to
// the Wayland compositor, an I/O source on the same loop. How the loop and
// the daemon loop meet: HACKING.md, "Threads and event loop".
#include "monitor/monitor.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "dbus/bus_address.hpp"
#include "dbus/dbus.hpp"
#include "wayland/idle.hpp"

namespace monitor {
namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kBusName[] = "org.freedesktop.DBus";

// The match rule for one screen-saver interface of Monitor.Screensavers.
std::string ScreenSaverRule(const std::string& interface) {
  return fmt::format("type='signal',interface='{}',member='ActiveChanged'", interface);
}

// A rule for a signal of logind's manager. The sender condition makes the bus
// daemon drop such broadcasts from anyone but the owner of
// org.freedesktop.login1. A signal addressed to our connection directly
// passes any match rule, so the watcher also checks the sender itself,
// against the owner it follows with the owner rule.
std::string LogindRule(std::string_view interface, std::string_view member) {
  return fmt::format("type='signal',interface='{}',member='{}',sender='org.freedesktop.login1'",
                     interface, member);
}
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

// What the watchers share: the loop, the event queue with its holding list,
// the time limit of method calls and the pauses between reconnections.
struct Context {
  sd_event* loop;
  EventQueue& events;
  uint64_t callTimeoutUsec;
  ReconnectPauses pauses;
  std::deque<EventItem> held;
  // Told of each lock (true) and unlock (false) of the user's session, when
  // a watcher wants to know (the idle watcher, for the activity after a lock).
  std::function<void(bool locked)> sessionLocked = {};

  // Hands the item over, or holds it behind those already held.
  void Send(EventItem item) {
    if (held.empty() && events.TrySendOrNotify(item)) return;
    held.push_back(std::move(item));
  }
  void Send(Event e) { Send(EventItem{e, base::Fd()}); }

  // The daemon loop made room: hand over as much as fits, in order.
  void Flush() {
    while (!held.empty() && events.TrySendOrNotify(held.front())) held.pop_front();
  }
};

// An eventfd source on the loop that runs a member function when written.
template <typename T, void (T::*Fn)()>
sd_handle::Source WatchEventFd(sd_event* loop, int fd, T* self) {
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
  return sd_handle::Source(s);
}

// A watcher's connection to its bus, followed back when it is lost.
//
// The first connection is opened once: when it cannot be made, the watcher
// logs why ("NAME: cannot connect to BUS bus: CAUSE") and ends. A connection
// lost after it was ready is logged once ("NAME: lost BUS bus connection:
// CAUSE"), and the link tries again after ReconnectPauses::first, doubling
// the pause after each failed try up to ::last; a failed try logs nothing.
// Each ready connection, the first and every new one, goes to the watcher's
// ready handler, which sets it up from nothing: its signal handler, all its
// match rules, whatever it holds on the bus. What the watcher kept of the
// lost connection it drops in its lost handler.
class BusLink {
 public:
  // again: the connection replaces one that was lost.
  using ReadyHandler = std::function<void(bool again)>;
  using LostHandler = std::function<void()>;

  BusLink(Context& ctx, std::string name, std::string bus, ReadyHandler ready, LostHandler lost)
      : ctx_(ctx),
        name_(std::move(name)),
        bus_(std::move(bus)),
        ready_(std::move(ready)),
        lost_(std::move(lost)),
        pause_(ctx.pauses.first) {}

  // Opens the first connection to `address`; later ones go there too.
  void Open(const std::string& address) {
    address_ = address;
    Connect();
  }

  // The current connection; valid from the first ready handler on, and in
  // every handler of that connection.
  dbus::Connection& Conn() { return *conn_; }

  void Failed(const base::Error& e) {
    base::Logf("{}: cannot connect to {} bus: {}", name_, bus_, e);
  }

  // The watcher has set a new connection up again.
  void Reconnected() { base::Logf("{}: reconnected to {} bus", name_, bus_); }

 private:
  void Connect() {
    auto conn = dbus::Connect(ctx_.loop, address_,
                              [this](base::Result<void> r) { Connected(std::move(r)); });
    if (!conn) {
      if (!again_) return Failed(conn.error());
      return Retry();
    }
    conn_ = std::move(*conn);
  }

  void Connected(base::Result<void> r) {
    if (!r) {
      if (!again_) return Failed(r.error());
      return Retry();
    }
    pause_ = ctx_.pauses.first;
    conn_->OnLost([this](const base::Error& cause) { Lost(cause); });
    ready_(again_);
  }

  // Runs inside the lost connection's handler: the connection is closed,
  // and destroyed only at the next try.
  void Lost(const base::Error& cause) {
    base::Logf("{}: lost {} bus connection: {}", name_, bus_, cause);
    again_ = true;
    lost_();
    Retry();
  }

  void Retry() {
    uint64_t now = 0;
    sd_event_now(ctx_.loop, CLOCK_MONOTONIC, &now);
    uint64_t at = now + static_cast<uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(pause_).count());
    pause_ = NextPause(pause_, ctx_.pauses);
    int r;
    if (timer_) {
      r = sd_event_source_set_time(timer_.get(), at);
      if (r >= 0) r = sd_event_source_set_enabled(timer_.get(), SD_EVENT_ONESHOT);
    } else {
      sd_event_source* t = nullptr;
      r = sd_event_add_time(
          ctx_.loop, &t, CLOCK_MONOTONIC, at, 1000,
          [](sd_event_source*, uint64_t, void* userdata) {
            auto* self = static_cast<BusLink*>(userdata);
            self->conn_.reset();
            self->Connect();
            return 0;
          },
          this);
      timer_.reset(t);
    }
    if (r < 0) base::Fatalf("monitor: reconnect timer: {}", std::strerror(-r));
  }

  Context& ctx_;
  std::string name_, bus_;
  ReadyHandler ready_;
  LostHandler lost_;
  std::string address_;
  std::unique_ptr<dbus::Connection> conn_;
  bool again_ = false;  // a connection was lost: every later one replaces it
  std::chrono::milliseconds pause_;
  sd_handle::Source timer_;
};

class ScreenSaverWatcher {
 public:
  ScreenSaverWatcher(Context& ctx, const std::vector<std::string>& interfaces)
      : ctx_(ctx),
        interfaces_(interfaces),
        link_(
            ctx, "screensaver monitor", "session", [this](bool again) { AddRule(0, again); },
            [] {}) {}

  ~ScreenSaverWatcher() {
    if (launcher_.joinable()) launcher_.join();
  }

  void Start() {
    if (auto addr = dbus::SessionBusAddressWithoutLaunch()) return link_.Open(*addr);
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
    if (!launched_) return link_.Failed(launched_.error());
    link_.Open(*launched_);
  }

  // One rule per configured interface, in order, each after the previous
  // one's reply; a failure is logged and the next rule follows.
  void AddRule(size_t i, bool again) {
    if (i == interfaces_.size()) return Listen(again);
    std::string rule = ScreenSaverRule(interfaces_[i]);
    auto done = [this, i, rule, again](base::Result<void> r) {
      if (link_.Conn().Closed()) return;
      if (!r) {
        base::Logf("screensaver monitor: AddMatch failed for {}: {}", base::Quote(rule), r.error());
      }
      AddRule(i + 1, again);
    };
    if (auto r = link_.Conn().AddMatch(rule, done); !r) done(base::Fail(r.error()));
  }

  void Listen(bool again) {
    link_.Conn().OnSignal([this](const dbus::SignalView& s) { OnSignal(s); });
    if (again) return link_.Reconnected();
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
  BusLink link_;
  base::Fd launchDone_;
  sd_handle::Source launchSource_;
  std::thread launcher_;
  base::Result<std::string> launched_ = base::Fail(base::Error("not launched"));
};

// The sleep watcher. It follows the owner of org.freedesktop.login1 from
// NameOwnerChanged (after one GetNameOwner) and accepts logind's signals
// (PrepareForSleep, and PrepareForShutdown unless Monitor.Shutdown is off)
// only from that owner, so whoever else sends one, also straight to our
// connection, changes nothing and costs no call. From each owner it reads
// InhibitDelayMaxUSec, the window logind gives delay locks, and gives the
// DisplayOff of a sleep or shutdown a deadline a margin before that window
// ends.
//
// The delay lock ("sleep", or "sleep:shutdown"): requested once listening,
// handed to the daemon loop with the DisplayOff of PrepareForSleep(true) or
// PrepareForShutdown(true) (the loop closes it once the lights are off),
// requested again after the DisplayOn of the wake or the cancelled shutdown
// and when a new owner appears while none is held. A lock whose reply comes
// while the system prepares to go down is closed at once: it must not hold
// up the sleep. A failed request is logged and tried again at the next wake.
// A lost bus drops the lock (nothing could act on the signals it waits for)
// and everything known of the owner; the reconnection starts afresh.
//
// Once listening it also follows the user's session (FindSession): its Lock,
// Unlock and LockedHint, from the same owner alone.
class LogindWatcher {
 public:
  LogindWatcher(Context& ctx, bool shutdown)
      : ctx_(ctx),
        shutdown_(shutdown),
        link_(
            ctx, "logind monitor", "system", [this](bool again) { Ready(again); },
            [this] { Lost(); }) {
    follows_.push_back({LogindRule(kManager, "PrepareForSleep"), kManager, "PrepareForSleep",
                        &LogindWatcher::OnPrepareForSleep});
    if (shutdown_) {
      follows_.push_back({LogindRule(kManager, "PrepareForShutdown"), kManager,
                          "PrepareForShutdown", &LogindWatcher::OnPrepareForShutdown});
    }
  }

  void Start() { link_.Open(dbus::SystemBusAddress()); }

 private:
  // A signal of logind that the watcher follows: its match rule, and the
  // handler that gets it when it comes from the owner of
  // org.freedesktop.login1 under this interface and member.
  struct Follow {
    std::string rule;
    std::string_view interface, member;
    void (LogindWatcher::*handle)(const dbus::SignalView&);
  };

  // The owner rule first, then the owner as it is now, then the rules of
  // the signals followed, in order: the bus answers in this order, so the
  // owner is known and followed by the time listening starts, and no change
  // of hands is missed between. A refused rule ends the watcher. (A call
  // that cannot be sent means the connection is gone: the link takes over.)
  void Ready(bool again) {
    dbus::Connection& c = link_.Conn();
    c.OnSignal([this](const dbus::SignalView& s) { OnSignal(s); });
    if (!c.AddMatch(kOwnerRule, [this](base::Result<void> r) { RuleAdded(r, false, false); })) {
      return;
    }
    // A later call that cannot be sent is handed to its reply handler as
    // its failure.
    if (auto sent =
            c.Call({kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner", {kLogindName}},
                   ctx_.callTimeoutUsec, [this](base::Result<dbus::Reply> r) { OwnerReply(r); });
        !sent) {
      OwnerReply(base::Fail(sent.error()));
    }
    for (size_t i = 0; i < follows_.size(); ++i) {
      bool last = i + 1 == follows_.size();
      auto done = [this, last, again](base::Result<void> r) { RuleAdded(r, last, again); };
      if (auto sent = c.AddMatch(follows_[i].rule, done); !sent) done(sent);
    }
  }

  void RuleAdded(const base::Result<void>& r, bool last, bool again) {
    if (link_.Conn().Closed()) return;
    if (!r) {
      base::Logf("logind monitor: AddMatch failed: {}", r.error());
      return link_.Conn().Close();
    }
    if (last) Listen(again);
  }

  // No owner (or no answer): none until one appears.
  void OwnerReply(const base::Result<dbus::Reply>& r) {
    if (link_.Conn().Closed()) return;
    std::string owner;
    if (r && !r->args.empty()) {
      if (const auto* s = std::get_if<std::string>(&r->args[0].value)) owner = *s;
    }
    SetOwner(std::move(owner));
  }

  void Listen(bool again) {
    listening_ = true;
    if (again) {
      link_.Reconnected();
    } else {
      base::Log("logind monitor: listening for PrepareForSleep signals");
    }
    RequestLock();
    FindSession();
  }

  void Lost() {
    listening_ = false;
    owner_.clear();
    preparing_ = false;
    sleepLock_.Reset();
    lockPending_ = false;
    ++lockRequest_;
    windowUsec_ = kDefaultWindowUsec;
    ++windowRequest_;
    LoseSession();
  }

  void OnSignal(const dbus::SignalView& s) {
    if (s.Member() == "NameOwnerChanged") return OwnerSignal(s);
    if (!listening_ || s.Sender().empty() || s.Sender() != owner_) return;
    if (!sessionPath_.empty() && s.Path() == sessionPath_) return OnSessionSignal(s);
    for (const Follow& f : follows_) {
      if (s.Member() == f.member && s.Interface() == f.interface) return (this->*f.handle)(s);
    }
  }

  void OnPrepareForSleep(const dbus::SignalView& s) {
    auto preparing = s.FirstBool();
    if (!preparing) return;
    if (*preparing) return GoingDown("logind monitor: system preparing to sleep");
    Back("logind monitor: system woke up");
  }

  void OnPrepareForShutdown(const dbus::SignalView& s) {
    auto preparing = s.FirstBool();
    if (!preparing) return;
    if (*preparing) return GoingDown("logind monitor: system shutting down");
    Back("logind monitor: shutdown cancelled");
  }

  // The switch-off must be over within logind's window from now.
  void GoingDown(const char* line) {
    auto now = std::chrono::steady_clock::now();
    preparing_ = true;
    base::Log(line);
    ctx_.Send(EventItem{DisplayOff, std::move(sleepLock_), now + SwitchOffTime(windowUsec_), true});
  }

  void Back(const char* line) {
    preparing_ = false;
    base::Log(line);
    ctx_.Send(DisplayOn);
    RequestLock();
  }

  // Only the bus itself can send as org.freedesktop.DBus.
  void OwnerSignal(const dbus::SignalView& s) {
    if (s.Sender() != kBusName || s.Interface() != kBusName) return;
    auto args = s.ThreeStrings();
    if (!args || (*args)[0] != kLogindName) return;
    SetOwner(std::string((*args)[2]));
    if (listening_ && !owner_.empty()) RequestLock();
    // A logind that appears (again) may know the session the last did not.
    if (listening_ && !owner_.empty() && sessionPath_.empty()) FindSession();
  }

  // A new owner: its window is asked for at once; until the answer comes,
  // and when there is none, logind's default holds.
  void SetOwner(std::string owner) {
    owner_ = std::move(owner);
    windowUsec_ = kDefaultWindowUsec;
    uint64_t request = ++windowRequest_;
    if (owner_.empty()) return;
    // Not sent means the connection is gone: the default window holds until
    // the link has connected again and asks anew.
    (void)link_.Conn().GetProperty(owner_, kLogindPath, kManager, "InhibitDelayMaxUSec",
                                   ctx_.callTimeoutUsec,
                                   [this, request](base::Result<dbus::Arg> r) {
                                     if (link_.Conn().Closed() || request != windowRequest_) return;
                                     if (!r || r->type != "t") return;
                                     if (const auto* usec = std::get_if<uint64_t>(&r->value))
                                       windowUsec_ = *usec;
                                   });
  }

  void RequestLock() {
    if (sleepLock_ || preparing_) return;
    if (lockPending_ && lockOwner_ == owner_) return;
    // A request still out to an owner that has gone is outdated: its reply
    // is dropped when it comes.
    uint64_t request = ++lockRequest_;
    lockPending_ = true;
    lockOwner_ = owner_;
    dbus::MethodCall inhibit{kLogindName, kLogindPath, kManager, "Inhibit", {}};
    if (shutdown_) {
      inhibit.args = {"sleep:shutdown", "lumenwatch",
                      "Switching the lights off before sleep and shutdown", "delay"};
    } else {
      inhibit.args = {"sleep", "lumenwatch", "Switching the lights off before sleep", "delay"};
    }
    auto sent = link_.Conn().Call(inhibit, ctx_.callTimeoutUsec,
                                  [this, request](base::Result<dbus::Reply> r) {
                                    if (link_.Conn().Closed() || request != lockRequest_) return;
                                    LockReply(std::move(r));
                                  });
    if (!sent && !link_.Conn().Closed()) LockReply(base::Fail(sent.error()));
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
    // Preparing to go down: the lock goes at once (closed with `lock`).
    if (!preparing_) sleepLock_ = std::move(*lock);
  }

  // The user's session, found as its lockers find it: GetSession("auto")
  // (logind takes the caller's session or, for a user service, the user's
  // display session), then Lock, Unlock and LockedHint on the path it names
  // (logind sends nothing on /session/auto). Lock and Unlock always switch;
  // a LockedHint that reports the state the last Lock or Unlock left
  // (GNOME and KDE set it right after logind's Lock) switches nothing.
  void FindSession() {
    uint64_t request = ++sessionRequest_;
    auto sent =
        link_.Conn().Call({kLogindName, kLogindPath, kManager, "GetSession", {"auto"}},
                          ctx_.callTimeoutUsec, [this, request](base::Result<dbus::Reply> r) {
                            if (link_.Conn().Closed() || request != sessionRequest_) return;
                            SessionReply(std::move(r));
                          });
    if (!sent && !link_.Conn().Closed()) SessionReply(base::Fail(sent.error()));
  }

  void SessionReply(base::Result<dbus::Reply> r) {
    std::string path;
    if (r && !r->args.empty() && r->args[0].type == "o") {
      if (const auto* p = std::get_if<std::string>(&r->args[0].value)) path = *p;
    }
    if (path.empty()) {
      base::Logf("logind monitor: no session to follow: {}",
                 r ? base::Error("GetSession reply holds no object path") : r.error());
      return;
    }
    // Three rules on that path, each with the sender condition; the session
    // is followed once the last is in (quietly: only a failure is logged).
    const std::string rules[] = {
        fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Lock'", kLogindName,
                    path, kSession),
        fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Unlock'",
                    kLogindName, path, kSession),
        fmt::format("type='signal',sender='{}',path='{}',interface='org.freedesktop.DBus."
                    "Properties',member='PropertiesChanged',arg0='{}'",
                    kLogindName, path, kSession),
    };
    uint64_t request = sessionRequest_;
    for (size_t i = 0; i < std::size(rules); ++i) {
      bool last = i + 1 == std::size(rules);
      auto done = [this, request, last, path](base::Result<void> r) {
        if (link_.Conn().Closed() || request != sessionRequest_) return;
        if (!r) {
          // The sleep watcher goes on without the session.
          if (!sessionFailed_) base::Logf("logind monitor: AddMatch failed: {}", r.error());
          sessionFailed_ = true;
          return;
        }
        if (last && !sessionFailed_) sessionPath_ = path;
      };
      if (auto sent = link_.Conn().AddMatch(rules[i], done); !sent) done(sent);
    }
  }

  void LoseSession() {
    ++sessionRequest_;
    sessionPath_.clear();
    sessionFailed_ = false;
    locked_.reset();
  }

  void OnSessionSignal(const dbus::SignalView& s) {
    if (s.Interface() == kSession && s.Member() == "Lock") return SessionLocked(true, false);
    if (s.Interface() == kSession && s.Member() == "Unlock") return SessionLocked(false, false);
    if (s.Interface() != "org.freedesktop.DBus.Properties" || s.Member() != "PropertiesChanged") {
      return;
    }
    if (auto hint = s.ChangedBool(kSession, "LockedHint")) SessionLocked(*hint, true);
  }

  void SessionLocked(bool locked, bool hint) {
    if (hint && locked_ == locked) return;
    locked_ = locked;
    base::Log(locked ? "logind monitor: session locked" : "logind monitor: session unlocked");
    ctx_.Send(locked ? DisplayOff : DisplayOn);
    // A Lock may see no Unlock (swaylock, hyprlock tell nobody): the next
    // activity is asked for.
    if (ctx_.sessionLocked && (!locked || !hint)) ctx_.sessionLocked(locked);
  }

  static constexpr uint64_t kDefaultWindowUsec = static_cast<uint64_t>(kDefaultDelayWindow.count());

  Context& ctx_;
  const bool shutdown_;
  std::vector<Follow> follows_;
  BusLink link_;
  bool listening_ = false;
  std::string owner_;  // unique name of the owner of org.freedesktop.login1; "" for none
  uint64_t windowUsec_ = kDefaultWindowUsec;  // the owner's InhibitDelayMaxUSec
  uint64_t windowRequest_ = 0;
  bool preparing_ = false;  // between a sleep or shutdown and its wake or cancellation
  base::Fd sleepLock_;
  bool lockPending_ = false;
  std::string lockOwner_;  // the owner when the pending request went out
  uint64_t lockRequest_ = 0;
  std::string sessionPath_;  // the session followed, once its rules are in; "" for none
  uint64_t sessionRequest_ = 0;
  bool sessionFailed_ = false;  // one of its rules was refused
  std::optional<bool> locked_;  // as the last Lock, Unlock or LockedHint left it
};

// The Wayland idle watcher: one connection to the compositor, its socket an
// I/O source on the loop. Before the loop waits, what was asked of the
// compositor is flushed (and, while the socket is full, the source also
// waits for it to be writable); when the socket is readable, its events are
// read and dispatched at once. Idle after the configured timeout gives
// DisplayOff, the next activity DisplayOn.
//
// WakeOnActivity adds a notification with timeout 0, which the compositor
// makes idle at once and resumed at the next activity: after a session lock
// that no unlock may follow, that activity switches on. Whichever
// notification reports the activity first sends the one DisplayOn; the
// other's report of the same activity is dropped.
class IdleWatcher {
 public:
  IdleWatcher(Context& ctx, int64_t timeoutSeconds) : ctx_(ctx), timeoutSeconds_(timeoutSeconds) {}

  void Start() {
    auto conn =
        wayland::Connect([this](base::Result<wayland::Protocol> r) { Ready(std::move(r)); });
    if (!conn) return base::Logf("idle monitor: {}", conn.error());
    conn_ = std::move(*conn);
    sd_event_source* s = nullptr;
    if (int r = sd_event_add_io(ctx_.loop, &s, conn_->Fd(), EPOLLIN, &IdleWatcher::OnIo, this);
        r < 0) {
      base::Logf("idle monitor: watch the Wayland socket: {}", std::strerror(-r));
      conn_.reset();
      return;
    }
    source_.reset(s);
    sd_event_source_set_prepare(s, &IdleWatcher::OnPrepare);
  }

  // The session was locked: the next user activity switches on (only while
  // listening). Unlocked: that is no longer needed.
  void SessionLocked(bool locked) {
    if (!locked) {
      activity_.reset();
    } else if (listening_ && !activity_) {
      activity_ = conn_->Notify(0, {}, [this] { Resumed(); });
    }
  }

 private:
  static int OnIo(sd_event_source*, int, uint32_t, void* userdata) {
    auto* self = static_cast<IdleWatcher*>(userdata);
    if (auto r = self->conn_->Dispatch(); !r) {
      base::Logf("idle monitor: Wayland connection lost: {}", r.error());
      self->End();
    } else if (self->ended_) {
      self->End();
    }
    return 0;
  }

  static int OnPrepare(sd_event_source* s, void* userdata) {
    auto* self = static_cast<IdleWatcher*>(userdata);
    auto flushed = self->conn_->Flush();
    if (!flushed) {
      base::Logf("idle monitor: Wayland connection lost: {}", flushed.error());
      self->End();
      return 0;
    }
    sd_event_source_set_io_events(s, *flushed ? EPOLLIN : EPOLLIN | EPOLLOUT);
    return 0;
  }

  // Runs inside Dispatch: the connection is let go once Dispatch returns.
  void Ready(base::Result<wayland::Protocol> r) {
    if (!r) {
      base::Logf("idle monitor: not watching: {}", r.error());
      ended_ = true;
      return;
    }
    listening_ = true;
    base::Logf("idle monitor: listening ({}, {}s)", wayland::ProtocolName(*r), timeoutSeconds_);
    idle_ = conn_->Notify(
        static_cast<uint32_t>(timeoutSeconds_ * 1000), [this] { Idled(); },
        [this] {
          if (idleNow_) Resumed();
        });
  }

  void Idled() {
    idleNow_ = true;
    base::Log("idle monitor: idle");
    ctx_.Send(DisplayOff);
  }

  void Resumed() {
    idleNow_ = false;
    activity_.reset();
    base::Log("idle monitor: resumed");
    ctx_.Send(DisplayOn);
  }

  // The watcher ends: nothing more is read or sent.
  void End() {
    listening_ = false;
    activity_.reset();
    idle_.reset();
    source_.reset();
    conn_.reset();
  }

  Context& ctx_;
  int64_t timeoutSeconds_;
  std::unique_ptr<wayland::Connection> conn_;
  sd_handle::Source source_;
  std::unique_ptr<wayland::Notification> idle_;
  std::unique_ptr<wayland::Notification> activity_;  // after a lock, until the next activity
  bool listening_ = false;
  bool ended_ = false;
  bool idleNow_ = false;  // the timeout's notification is idle
};

// The loop's own sources: cancellation, room in the event queue and, when
// asked for, the process signals.
struct Loop {
  explicit Loop(Context& c) : ctx(c) {}
  Context& ctx;
  base::Fd stopFd = NewEventFd();
  base::Fd roomFd = NewEventFd();
  sd_handle::Source stopSource, roomSource;
  std::vector<sd_handle::Source> signalSources;

  void Stop() { sd_event_exit(ctx.loop, 0); }
  void Room() { ctx.Flush(); }
};

int OnProcessSignal(sd_event_source*, const struct signalfd_siginfo* si, void* userdata) {
  (*static_cast<ProcessSignalHandler*>(userdata))(static_cast<int>(si->ssi_signo));
  return 0;
}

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

void Monitor::Run(std::stop_token token, ProcessSignalHandler onSignal) {
  auto loop = dbus::EventLoop::New();
  if (!loop) base::Fatalf("monitor: {}", loop.error());
  Context ctx{loop->Get(), *events_, callTimeoutUsec_, pauses_, {}};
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
    std::optional<IdleWatcher> idle;
    ctx.sessionLocked = [&idle](bool locked) {
      if (idle) idle->SessionLocked(locked);
    };
    if (method == "screensaver" || method == "all") {
      screenSaver.emplace(ctx, cfg_->Monitor.Screensavers);
      screenSaver->Start();
    }
    if (method == "logind" || method == "all") {
      logind.emplace(ctx, cfg_->Monitor.Shutdown);
      logind->Start();
    }
    if (method == "idle" || method == "all") {
      const int64_t timeout = cfg_->Monitor.IdleTimeout;
      if (timeout > 0 && timeout <= config::kMaxIdleTimeout) {
        idle.emplace(ctx, timeout);
        idle->Start();
      } else if (method == "idle") {
        base::Logf("idle monitor: not watching: idle_timeout is {}", timeout);
      }
    }
    if (auto r = loop->Run(); !r) base::Fatalf("monitor: {}", r.error());
    // The watchers close their connections (and the sleep lock) here.
  }
  events_->NotifyRoom(-1);
}

}  // namespace monitor
