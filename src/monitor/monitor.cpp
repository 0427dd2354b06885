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

#include "base/exec.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/signals.hpp"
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

base::Result<base::Fd> NewEventFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Fail(base::Errorf("monitor: eventfd: {}", std::strerror(errno)));
  return base::Fd(fd);
}

void Drain(int eventfd) {
  uint64_t v;
  while (::read(eventfd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

// Wakes the loop's source on eventfd; safe from any thread.
void WakeEventFd(int eventfd) {
  uint64_t one = 1;
  while (::write(eventfd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Where the lock screen stands, as the watchers that report it have told:
// the logind watcher (the session's Lock, Unlock and LockedHint) and the
// screen-saver watcher set it, the idle watcher reads it. It lives here, on
// the loop's thread, because the idle watcher must not undo or repeat what
// the others switched: no switch-on at a lock screen, no second switch-off.
struct LockScreen {
  // The session is locked and only its unlock switches on (LockedHint
  // true, or with Monitor.WaitForUnlock any Lock): idle, activity and resume
  // switch nothing. Cleared by the Unlock, LockedHint(false) and the screen
  // saver's ActiveChanged(false).
  bool untilUnlock = false;
  // The display went off for a lock or the screen saver and nothing has
  // switched it on since: an idle timeout has nothing left to switch off.
  bool displayOff = false;
};

// What the watchers share: the loop, the event queue with its holding list,
// the time limit of method calls, the pauses between reconnections, the lock
// screen, and the error that ends the loop.
struct Shared {
  sd_event* loop;
  EventQueue& events;
  uint64_t callTimeoutUsec;
  ReconnectPauses pauses;
  std::deque<EventItem> held;
  // Told whether the next user activity should switch on (true: after a
  // Lock that nothing else reports the end of) or not (false: the lock
  // screen reported its lock, or the session was unlocked), when a watcher
  // wants to know (the idle watcher).
  std::function<void(bool wanted)> sessionLocked = {};
  LockScreen lockScreen = {};
  // What ended the loop when the monitor cannot go on; Run returns it.
  std::optional<base::Error> failure = std::nullopt;

  // The monitor cannot go on: the loop ends and Run returns e.
  void Fail(base::Error e) {
    if (!failure) failure = std::move(e);
    sd_event_exit(loop, 0);
  }

  // Hands the item over, or holds it behind those already held.
  void Send(EventItem item) {
    if (item.event == DisplayOn) lockScreen.displayOff = false;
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
base::Result<sd_handle::Source> WatchEventFd(sd_event* loop, int fd, T* self) {
  sd_event_source* s = nullptr;
  int r = sd_event_add_io(
      loop, &s, fd, EPOLLIN,
      [](sd_event_source*, int fd, uint32_t, void* userdata) {
        Drain(fd);
        (static_cast<T*>(userdata)->*Fn)();
        return 0;
      },
      self);
  if (r < 0) return base::Fail(base::Errorf("monitor: watch eventfd: {}", std::strerror(-r)));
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

  BusLink(Shared& shared, std::string name, std::string bus, ReadyHandler ready, LostHandler lost)
      : shared_(shared),
        name_(std::move(name)),
        bus_(std::move(bus)),
        ready_(std::move(ready)),
        lost_(std::move(lost)),
        pause_(shared.pauses.first) {}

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
    conn_ = dbus::Connect(shared_.loop, address_,
                          [this](base::Result<void> r) { Connected(std::move(r)); });
  }

  void Connected(base::Result<void> r) {
    if (!r) {
      if (!again_) return Failed(r.error());
      return Retry();
    }
    pause_ = shared_.pauses.first;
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
    sd_event_now(shared_.loop, CLOCK_MONOTONIC, &now);
    uint64_t at = now + static_cast<uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(pause_).count());
    pause_ = NextPause(pause_, shared_.pauses);
    int r;
    if (timer_) {
      r = sd_event_source_set_time(timer_.get(), at);
      if (r >= 0) r = sd_event_source_set_enabled(timer_.get(), SD_EVENT_ONESHOT);
    } else {
      sd_event_source* t = nullptr;
      r = sd_event_add_time(
          shared_.loop, &t, CLOCK_MONOTONIC, at, 1000,
          [](sd_event_source*, uint64_t, void* userdata) {
            auto* self = static_cast<BusLink*>(userdata);
            self->conn_.reset();
            self->Connect();
            return 0;
          },
          this);
      timer_.reset(t);
    }
    if (r < 0) shared_.Fail(base::Errorf("monitor: reconnect timer: {}", std::strerror(-r)));
  }

  Shared& shared_;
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
  ScreenSaverWatcher(Shared& shared, const std::vector<std::string>& interfaces)
      : shared_(shared),
        interfaces_(interfaces),
        link_(
            shared, "screensaver monitor", "session", [this](bool again) { AddRule(0, again); },
            [this] { rule_ = {}; }) {}

  ~ScreenSaverWatcher() {
    if (launcher_.joinable()) launcher_.join();
  }

  void Start() {
    if (auto addr = dbus::SessionBusAddressWithoutLaunch()) return link_.Open(*addr);
    // The last resort runs dbus-launch, which may take a while: on a thread
    // of its own, so that the loop goes on meanwhile.
    auto done = NewEventFd();
    if (!done) return shared_.Fail(done.error());
    launchDone_ = std::move(*done);
    auto source = WatchEventFd<ScreenSaverWatcher, &ScreenSaverWatcher::Launched>(
        shared_.loop, launchDone_.Get(), this);
    if (!source) return shared_.Fail(source.error());
    launchSource_ = std::move(*source);
    launcher_ = std::thread([this] {
      launched_ = dbus::LaunchSessionBus();
      WakeEventFd(launchDone_.Get());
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
      if (!r) {
        base::Logf("screensaver monitor: AddMatch failed for {}: {}", base::Quote(rule), r.error());
      }
      AddRule(i + 1, again);
    };
    rule_ = link_.Conn().AddMatch(rule, done);
  }

  void Listen(bool again) {
    link_.Conn().OnSignal([this](const dbus::Message& s) { OnSignal(s); });
    if (again) return link_.Reconnected();
    base::Log("screensaver monitor: listening for ActiveChanged signals");
  }

  // A signal counts only under one of the configured interfaces.
  void OnSignal(const dbus::Message& s) {
    if (s.Member() != "ActiveChanged" ||
        std::find(interfaces_.begin(), interfaces_.end(), s.Interface()) == interfaces_.end()) {
      return;
    }
    auto active = s.Bool();
    if (!active) return;
    if (*active) {
      base::Log("screensaver monitor: screen locked/blanked");
      shared_.Send(DisplayOff);
      shared_.lockScreen.displayOff = true;
    } else {
      base::Log("screensaver monitor: screen unlocked/unblanked");
      shared_.lockScreen.untilUnlock = false;
      shared_.Send(DisplayOn);
    }
  }

  Shared& shared_;
  const std::vector<std::string>& interfaces_;
  BusLink link_;
  dbus::Slot rule_;  // the match rule being added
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
// The delay locks, "sleep" and (with Monitor.Shutdown) "shutdown", each
// asked for with an Inhibit call of its own: logind refuses a combined
// "sleep:shutdown" to a process outside a session, as a user service is.
// Each is requested once listening, handed to the daemon loop with the
// DisplayOff of its own PrepareForSleep(true) or PrepareForShutdown(true)
// (the loop closes it once the lights are off), requested again after the
// DisplayOn of the wake or the cancelled shutdown and when a new owner
// appears while none is held. A lock whose reply comes while the system
// prepares to go down its way is closed at once: it must not hold that up.
// A failed request is logged, naming the lock, and tried again at its next
// wake or cancellation; the other lock is not affected. A lost bus drops
// the locks (nothing could act on the signals they wait for) and everything
// known of the owner; the reconnection starts afresh.
//
// Once listening it also follows the user's session (FindSession): its Lock,
// Unlock and LockedHint, from the same owner alone; and, from logind's
// SessionNew and SessionRemoved, the session as it comes and goes.
class LogindWatcher {
 public:
  LogindWatcher(Shared& shared, bool shutdown, bool waitForUnlock)
      : shared_(shared),
        shutdown_(shutdown),
        waitForUnlock_(waitForUnlock),
        link_(
            shared, "logind monitor", "system", [this](bool again) { Ready(again); },
            [this] { Lost(); }) {
    follows_.push_back({LogindRule(kManager, "PrepareForSleep"), kManager, "PrepareForSleep",
                        &LogindWatcher::OnPrepareForSleep});
    if (shutdown_) {
      follows_.push_back({LogindRule(kManager, "PrepareForShutdown"), kManager,
                          "PrepareForShutdown", &LogindWatcher::OnPrepareForShutdown});
    }
    follows_.push_back(
        {LogindRule(kManager, "SessionNew"), kManager, "SessionNew", &LogindWatcher::OnSessionNew});
    follows_.push_back({LogindRule(kManager, "SessionRemoved"), kManager, "SessionRemoved",
                        &LogindWatcher::OnSessionRemoved});
  }

  void Start() { link_.Open(dbus::SystemBusAddress()); }

 private:
  // A signal of logind that the watcher follows: its match rule, and the
  // handler that gets it when it comes from the owner of
  // org.freedesktop.login1 under this interface and member.
  struct Follow {
    std::string rule;
    std::string_view interface, member;
    void (LogindWatcher::*handle)(const dbus::Message&);
  };

  // One of logind's delay locks.
  struct DelayLock {
    const char* what;  // Inhibit's what: "sleep" or "shutdown"
    const char* why;
    bool preparing = false;  // between its going down and the wake or cancellation
    base::Fd fd = {};        // the lock: held, or
    dbus::Slot call = {};    // asked for (never both)
  };

  // The owner rule first, then the owner as it is now, then the rules of
  // the signals followed, in order: the bus answers in this order, so the
  // owner is known and followed by the time listening starts, and no change
  // of hands is missed between. A refused rule ends the watcher (closing the
  // connection ends the other calls too).
  void Ready(bool again) {
    dbus::Connection& c = link_.Conn();
    c.OnSignal([this](const dbus::Message& s) { OnSignal(s); });
    setUp_.clear();
    setUp_.push_back(
        c.AddMatch(kOwnerRule, [this](base::Result<void> r) { RuleAdded(r, false, false); }));
    setUp_.push_back(
        c.Call({kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner", {kLogindName}},
               shared_.callTimeoutUsec, [this](base::Result<dbus::Message> r) { OwnerReply(r); }));
    for (size_t i = 0; i < follows_.size(); ++i) {
      bool last = i + 1 == follows_.size();
      setUp_.push_back(c.AddMatch(follows_[i].rule, [this, last, again](base::Result<void> r) {
        RuleAdded(r, last, again);
      }));
    }
  }

  void RuleAdded(const base::Result<void>& r, bool last, bool again) {
    if (!r) {
      base::Logf("logind monitor: AddMatch failed: {}", r.error());
      return link_.Conn().Close();
    }
    if (last) Listen(again);
  }

  // No owner (or no answer): none until one appears.
  void OwnerReply(const base::Result<dbus::Message>& r) {
    std::optional<std::string_view> owner;
    if (r) owner = r->String();
    SetOwner(std::string(owner.value_or("")));
  }

  void Listen(bool again) {
    listening_ = true;
    if (again) {
      link_.Reconnected();
    } else {
      base::Log("logind monitor: listening for PrepareForSleep signals");
    }
    RequestLocks();
    FindSession();
  }

  void Lost() {
    listening_ = false;
    owner_.clear();
    setUp_.clear();
    for (DelayLock* lock : {&sleepLock_, &shutdownLock_}) {
      lock->preparing = false;
      lock->fd.Reset();
      lock->call = {};
    }
    windowUsec_ = kDefaultWindowUsec;
    windowCall_ = {};
    unmatch_.clear();
    LoseSession();
  }

  void OnSignal(const dbus::Message& s) {
    if (s.Member() == "NameOwnerChanged") return OwnerSignal(s);
    if (!listening_ || s.Sender().empty() || s.Sender() != owner_) return;
    if (!sessionPath_.empty() && s.Path() == sessionPath_) return OnSessionSignal(s);
    for (const Follow& f : follows_) {
      if (s.Member() == f.member && s.Interface() == f.interface) return (this->*f.handle)(s);
    }
  }

  void OnPrepareForSleep(const dbus::Message& s) {
    auto preparing = s.Bool();
    if (!preparing) return;
    if (*preparing) return GoingDown("logind monitor: system preparing to sleep", sleepLock_);
    Back("logind monitor: system woke up", sleepLock_);
  }

  void OnPrepareForShutdown(const dbus::Message& s) {
    auto preparing = s.Bool();
    if (!preparing) return;
    if (*preparing) return GoingDown("logind monitor: system shutting down", shutdownLock_);
    Back("logind monitor: shutdown cancelled", shutdownLock_);
  }

  // The switch-off must be over within logind's window from now; it
  // carries the lock of its own kind.
  void GoingDown(const char* line, DelayLock& lock) {
    auto now = std::chrono::steady_clock::now();
    lock.preparing = true;
    base::Log(line);
    shared_.Send(EventItem{DisplayOff, std::move(lock.fd), now + SwitchOffTime(windowUsec_), true});
  }

  void Back(const char* line, DelayLock& lock) {
    lock.preparing = false;
    base::Log(line);
    shared_.Send(DisplayOn);
    RequestLock(lock);
  }

  // Only the bus itself can send as org.freedesktop.DBus.
  void OwnerSignal(const dbus::Message& s) {
    if (s.Sender() != kBusName || s.Interface() != kBusName) return;
    auto change = s.NameOwnerChange();
    if (!change || change->name != kLogindName) return;
    SetOwner(std::string(change->newOwner));
    if (listening_ && !owner_.empty()) RequestLocks();
    // A logind that appears (again) may know the session the last did not.
    if (listening_ && !owner_.empty() && sessionPath_.empty()) FindSession();
  }

  // A new owner: its window is asked for at once; until the answer comes,
  // and when there is none (or it cannot be read), logind's default holds.
  // What was still asked of the last owner is dropped: the window, and the
  // lock requests, whose replies would be outdated.
  void SetOwner(std::string owner) {
    owner_ = std::move(owner);
    windowUsec_ = kDefaultWindowUsec;
    windowCall_ = {};
    sleepLock_.call = {};
    shutdownLock_.call = {};
    if (owner_.empty()) return;
    windowCall_ =
        link_.Conn().GetUint64Property(owner_, kLogindPath, kManager, "InhibitDelayMaxUSec",
                                       shared_.callTimeoutUsec, [this](base::Result<uint64_t> r) {
                                         if (r) windowUsec_ = *r;
                                       });
  }

  void RequestLocks() {
    RequestLock(sleepLock_);
    if (shutdown_) RequestLock(shutdownLock_);
  }

  // One lock of each kind held or one request for it out at a time.
  void RequestLock(DelayLock& lock) {
    if (lock.fd || lock.preparing || lock.call) return;
    lock.call =
        link_.Conn().Call({kLogindName,
                           kLogindPath,
                           kManager,
                           "Inhibit",
                           {lock.what, "lumenwatch", lock.why, "delay"}},
                          shared_.callTimeoutUsec,
                          [this, &lock](base::Result<dbus::Message> r) { LockReply(lock, r); });
  }

  void LockReply(DelayLock& lock, const base::Result<dbus::Message>& r) {
    base::Result<base::Fd> fd = base::Fail(base::Error("Inhibit reply holds no descriptor"));
    if (!r) {
      fd = base::Fail(r.error());
    } else if (auto got = r->Fd()) {
      fd = std::move(*got);
    }
    if (!fd) {
      base::Logf("logind monitor: no {} delay lock: {}", lock.what, fd.error());
      return;
    }
    // Preparing to go down: the lock goes at once (closed with `fd`).
    if (!lock.preparing) lock.fd = std::move(*fd);
  }

  // The user's session, found as its lockers find it: GetSession("auto")
  // (logind takes the caller's session or, for a user service, the user's
  // display session), then Lock, Unlock and LockedHint on the path it names
  // (logind sends nothing on /session/auto). A new search replaces one
  // still going. A quiet search logs nothing when it finds none: it follows
  // a line that said so already, or a new session that may be another
  // user's (logind's answer tells).
  void FindSession(bool quiet = false) {
    sessionRules_.clear();
    sessionCall_ = link_.Conn().Call(
        {kLogindName, kLogindPath, kManager, "GetSession", {"auto"}}, shared_.callTimeoutUsec,
        [this, quiet](base::Result<dbus::Message> r) { SessionReply(r, quiet); });
  }

  void SessionReply(const base::Result<dbus::Message>& r, bool quiet) {
    std::string path;
    if (r) path = r->ObjectPath().value_or("");
    if (path.empty()) {
      if (quiet) return;
      base::Logf("logind monitor: no session to follow: {}",
                 r ? base::Error("GetSession reply holds no object path") : r.error());
      sessionLineOwed_ = true;
      return;
    }
    // Three rules on that path, each with the sender condition; the session
    // is followed once the last is in (quietly, unless a line said there was
    // none: only a failure is logged, and it drops the rules still being
    // added, so it is logged once).
    sessionRuleTexts_ = {
        fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Lock'", kLogindName,
                    path, kSession),
        fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Unlock'",
                    kLogindName, path, kSession),
        fmt::format("type='signal',sender='{}',path='{}',interface='org.freedesktop.DBus."
                    "Properties',member='PropertiesChanged',arg0='{}'",
                    kLogindName, path, kSession),
    };
    sessionRules_.clear();
    sessionPath_ = path;
    for (size_t i = 0; i < sessionRuleTexts_.size(); ++i) {
      bool last = i + 1 == sessionRuleTexts_.size();
      sessionRules_.push_back(
          link_.Conn().AddMatch(sessionRuleTexts_[i], [this, last](base::Result<void> r) {
            if (!r) {
              // The sleep watcher goes on without the session.
              base::Logf("logind monitor: AddMatch failed: {}", r.error());
              sessionRules_.clear();
              sessionPath_.clear();
              return;
            }
            if (last && std::exchange(sessionLineOwed_, false)) {
              base::Logf("logind monitor: following session {}", sessionPath_);
            }
          }));
    }
  }

  void LoseSession() {
    sessionCall_ = {};
    sessionRules_.clear();
    sessionPath_.clear();
    locked_.reset();
    hinted_ = false;
    shared_.lockScreen.untilUnlock = false;
  }

  // A new session while none is followed may be the user's: logind is
  // asked again.
  void OnSessionNew(const dbus::Message& s) {
    if (!s.SessionNewOrRemoved() || !sessionPath_.empty()) return;
    FindSession(/*quiet=*/true);
  }

  // The session followed is gone (a logout): its rules are removed, and the
  // user's session is looked for again (a new login may be there already,
  // or come later with SessionNew). The lights stay as they are.
  void OnSessionRemoved(const dbus::Message& s) {
    auto removed = s.SessionNewOrRemoved();
    if (!removed || sessionPath_.empty() || removed->path != sessionPath_) return;
    base::Logf("logind monitor: session {} ended", sessionPath_);
    unmatch_.clear();
    for (const std::string& rule : sessionRuleTexts_) {
      unmatch_.push_back(
          link_.Conn().Call({kBusName, "/org/freedesktop/DBus", kBusName, "RemoveMatch", {rule}},
                            shared_.callTimeoutUsec, [](base::Result<dbus::Message>) {}));
    }
    LoseSession();
    sessionLineOwed_ = true;
    FindSession(/*quiet=*/true);
  }

  void OnSessionSignal(const dbus::Message& s) {
    if (s.Interface() == kSession && s.Member() == "Lock") return Locked(false);
    if (s.Interface() == kSession && s.Member() == "Unlock") return Unlocked(false);
    if (s.Interface() != "org.freedesktop.DBus.Properties" || s.Member() != "PropertiesChanged") {
      return;
    }
    if (auto hint = s.ChangedBool(kSession, "LockedHint")) *hint ? Locked(true) : Unlocked(true);
  }

  // A Lock, or LockedHint(true) (hint). A Lock switches off unless the hint
  // reports the session locked already; the hint switches off unless a Lock
  // did so already (GNOME and KDE set it right after logind's Lock). From
  // the hint on (with Monitor.WaitForUnlock from any Lock) only the unlock
  // switches on. A Lock that no hint follows (swaylock, hyprlock tell logind
  // nothing) may see no unlock: the next activity is asked for instead.
  void Locked(bool hint) {
    const bool already = hint ? locked_ == true : hinted_;
    locked_ = true;
    hinted_ = hinted_ || hint;
    LockScreen& screen = shared_.lockScreen;
    if (hinted_ || waitForUnlock_) screen.untilUnlock = true;
    if (!already) {
      base::Log("logind monitor: session locked");
      shared_.Send(DisplayOff);
      screen.displayOff = true;
    }
    if (shared_.sessionLocked) shared_.sessionLocked(!screen.untilUnlock);
  }

  // An Unlock, or LockedHint(false) (hint): an Unlock always switches on,
  // the hint only where the session was locked.
  void Unlocked(bool hint) {
    const bool already = hint && locked_ == false;
    locked_ = false;
    hinted_ = false;
    shared_.lockScreen.untilUnlock = false;
    if (shared_.sessionLocked) shared_.sessionLocked(false);
    if (already) return;
    base::Log("logind monitor: session unlocked");
    shared_.Send(DisplayOn);
  }

  static constexpr uint64_t kDefaultWindowUsec = static_cast<uint64_t>(kDefaultDelayWindow.count());

  Shared& shared_;
  const bool shutdown_;
  const bool waitForUnlock_;  // Monitor.WaitForUnlock
  std::vector<Follow> follows_;
  BusLink link_;
  std::vector<dbus::Slot> setUp_;  // the calls of Ready
  bool listening_ = false;
  std::string owner_;  // unique name of the owner of org.freedesktop.login1; "" for none
  uint64_t windowUsec_ = kDefaultWindowUsec;  // the owner's InhibitDelayMaxUSec
  dbus::Slot windowCall_;                     // asking the owner for it
  DelayLock sleepLock_{"sleep", "Switching the lights off before sleep"};
  DelayLock shutdownLock_{"shutdown", "Switching the lights off before shutdown"};
  dbus::Slot sessionCall_;                     // GetSession, until it answers
  std::vector<dbus::Slot> sessionRules_;       // the session's match rules, until they are in
  std::vector<std::string> sessionRuleTexts_;  // and the rules themselves, to remove them
  std::vector<dbus::Slot> unmatch_;            // removing a gone session's rules
  std::string sessionPath_;                    // the session followed, or being set up; "" for none
  bool sessionLineOwed_ = false;               // a line said no session is followed
  std::optional<bool> locked_;                 // as the last Lock, Unlock or LockedHint left it
  bool hinted_ = false;                        // LockedHint(true), and no unlock since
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
//
// The display is followed as it comes and goes: a try that cannot connect,
// a display that does not answer the first round trip within the call time
// limit, and a lost connection are followed by another try on a loop timer,
// after the pauses of ReconnectPauses (as BusLink's), until one listens.
// When the daemon's own environment names no display (no WAYLAND_DISPLAY,
// no WAYLAND_SOCKET), each try first asks the user manager for the
// WAYLAND_DISPLAY of its environment (systemd's Environment property, on the
// session bus, on a connection of the try's own): a compositor started after
// the daemon puts it there. Logged: the first try's failure, each loss, a
// display that does not answer (once until one listens), and
// listening ("listening again" after a loss); other failed tries are quiet.
// A compositor without the idle protocols or a seat ends the watcher.
//
// The lock screen (Shared::lockScreen) comes first: while the session is
// locked until its unlock, idle and resume switch nothing; while the display
// is off for a lock or the screen saver, idle switches nothing more. Each
// such report is logged as ignored.
class IdleWatcher {
 public:
  IdleWatcher(Shared& shared, int64_t timeoutSeconds)
      : shared_(shared), timeoutSeconds_(timeoutSeconds), pause_(shared.pauses.first) {}

  void Start() { Try(); }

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
  static constexpr char kSystemdName[] = "org.freedesktop.systemd1";
  static constexpr char kSystemdManager[] = "org.freedesktop.systemd1.Manager";
  static constexpr std::string_view kDisplayVariable = "WAYLAND_DISPLAY=";

  // One try; the manager's connection of the last one goes first.
  void Try() {
    managerCall_ = {};
    manager_.reset();
    std::string display = base::GetEnv("WAYLAND_DISPLAY");
    if (!display.empty() || !base::GetEnv("WAYLAND_SOCKET").empty()) return Connect(display);
    AskManager();
  }

  // No session bus, no manager or no such variable leaves the display to
  // libwayland's default.
  void AskManager() {
    auto address = dbus::SessionBusAddressWithoutLaunch();
    if (!address) return Connect("");
    manager_ = dbus::Connect(shared_.loop, *address, [this](base::Result<void> r) {
      if (!r) return ManagerAnswered("");
      // A call still waiting when the bus goes ends without an outcome.
      manager_->OnLost([this](const base::Error&) { ManagerAnswered(""); });
      managerCall_ = manager_->Call(
          {kSystemdName,
           "/org/freedesktop/systemd1",
           "org.freedesktop.DBus.Properties",
           "Get",
           {kSystemdManager, "Environment"}},
          shared_.callTimeoutUsec, [this](base::Result<dbus::Message> reply) {
            std::string display;
            if (reply) {
              for (std::string_view v :
                   reply->VariantStrings().value_or(std::vector<std::string_view>{})) {
                if (v.starts_with(kDisplayVariable)) {
                  display = v.substr(kDisplayVariable.size());
                }
              }
            }
            ManagerAnswered(display);
          });
    });
  }

  // Runs in a handler of the manager's connection: it is closed here and
  // destroyed at the next try.
  void ManagerAnswered(const std::string& display) {
    manager_->Close();
    Connect(display);
  }

  void Connect(const std::string& display) {
    auto conn =
        wayland::Connect(display, [this](const base::Result<wayland::Protocol>& r) { Ready(r); });
    if (!conn) return Failed(fmt::format("idle monitor: {}", conn.error()));
    conn_ = std::move(*conn);
    sd_event_source* s = nullptr;
    if (int r = sd_event_add_io(shared_.loop, &s, conn_->Fd(), EPOLLIN, &IdleWatcher::OnIo, this);
        r < 0) {
      return Failed(fmt::format("idle monitor: watch the Wayland socket: {}", std::strerror(-r)));
    }
    source_.reset(s);
    sd_event_source_set_prepare(s, &IdleWatcher::OnPrepare);
    Arm<&IdleWatcher::NoAnswer>(answerTimer_, shared_.callTimeoutUsec);
  }

  static int OnIo(sd_event_source*, int, uint32_t, void* userdata) {
    auto* self = static_cast<IdleWatcher*>(userdata);
    if (auto r = self->conn_->Dispatch(); !r) {
      self->Broken(r.error());
    } else if (self->ended_) {
      self->End();
    }
    return 0;
  }

  static int OnPrepare(sd_event_source* s, void* userdata) {
    auto* self = static_cast<IdleWatcher*>(userdata);
    auto flushed = self->conn_->Flush();
    if (!flushed) {
      self->Broken(flushed.error());
      return 0;
    }
    sd_event_source_set_io_events(s, *flushed ? EPOLLIN : EPOLLIN | EPOLLOUT);
    return 0;
  }

  // Runs inside Dispatch: the connection is let go once Dispatch returns.
  void Ready(const base::Result<wayland::Protocol>& r) {
    sd_event_source_set_enabled(answerTimer_.get(), SD_EVENT_OFF);
    if (!r) {
      base::Logf("idle monitor: not watching: {}", r.error());
      ended_ = true;
      return;
    }
    listening_ = true;
    silent_.clear();
    pause_ = shared_.pauses.first;
    base::Logf("idle monitor: listening{} ({}, {}s)", again_ ? " again" : "",
               wayland::ProtocolName(*r), timeoutSeconds_);
    idle_ = conn_->Notify(
        static_cast<uint32_t>(timeoutSeconds_ * 1000), [this] { Idled(); },
        [this] {
          if (idleNow_) Resumed();
        });
  }

  void Idled() {
    // At a lock screen that only its unlock ends, or off already for a lock
    // or the screen saver: nothing to switch (and no resume to switch on).
    if (shared_.lockScreen.untilUnlock) {
      return base::Log("idle monitor: idle (ignored: the session is locked)");
    }
    if (shared_.lockScreen.displayOff) {
      return base::Log("idle monitor: idle (ignored: the lights are off already)");
    }
    idleNow_ = true;
    base::Log("idle monitor: idle");
    shared_.Send(DisplayOff);
  }

  void Resumed() {
    idleNow_ = false;
    activity_.reset();
    // The lock screen keeps the lights off.
    if (shared_.lockScreen.untilUnlock) {
      return base::Log("idle monitor: resumed (ignored: the session is locked)");
    }
    base::Log("idle monitor: resumed");
    shared_.Send(DisplayOn);
  }

  // The connection failed: a loss once listening, else a failed try.
  void Broken(const base::Error& e) {
    std::string line = fmt::format("idle monitor: Wayland connection lost: {}", e);
    if (!listening_) return Failed(line);
    base::Log(line);
    quiet_ = true;
    again_ = true;
    End();
    Retry();
  }

  void Failed(const std::string& line) {
    if (!quiet_) base::Log(line);
    quiet_ = true;
    End();
    Retry();
  }

  // The display took the connection but did not answer the first round trip:
  // said once for each display until one listens.
  void NoAnswer() {
    if (silent_ != conn_->Name()) {
      silent_ = conn_->Name();
      base::Logf("idle monitor: Wayland display {} did not answer within {}", base::Quote(silent_),
                 base::FormatDuration(std::chrono::microseconds(shared_.callTimeoutUsec)));
    }
    quiet_ = true;
    End();
    Retry();
  }

  // The next try after the pause, which then grows.
  void Retry() {
    Arm<&IdleWatcher::Try>(retryTimer_,
                           static_cast<uint64_t>(std::chrono::microseconds(pause_).count()));
    pause_ = NextPause(pause_, shared_.pauses);
  }

  // Sets `timer` (made at its first use, kept for the next) to run Fn once,
  // usec from now.
  template <void (IdleWatcher::*Fn)()>
  void Arm(sd_handle::Source& timer, uint64_t usec) {
    uint64_t now = 0;
    sd_event_now(shared_.loop, CLOCK_MONOTONIC, &now);
    int r;
    if (timer) {
      r = sd_event_source_set_time(timer.get(), now + usec);
      if (r >= 0) r = sd_event_source_set_enabled(timer.get(), SD_EVENT_ONESHOT);
    } else {
      sd_event_source* t = nullptr;
      r = sd_event_add_time(
          shared_.loop, &t, CLOCK_MONOTONIC, now + usec, 1000,
          [](sd_event_source*, uint64_t, void* userdata) {
            (static_cast<IdleWatcher*>(userdata)->*Fn)();
            return 0;
          },
          this);
      timer.reset(t);
    }
    if (r < 0) shared_.Fail(base::Errorf("monitor: idle watcher timer: {}", std::strerror(-r)));
  }

  // The connection is let go: nothing more is read or sent on it.
  void End() {
    listening_ = false;
    idleNow_ = false;
    activity_.reset();
    idle_.reset();
    source_.reset();
    conn_.reset();
    if (answerTimer_) sd_event_source_set_enabled(answerTimer_.get(), SD_EVENT_OFF);
  }

  Shared& shared_;
  int64_t timeoutSeconds_;
  std::unique_ptr<dbus::Connection> manager_;  // asking the user manager, or closed
  dbus::Slot managerCall_;
  std::unique_ptr<wayland::Connection> conn_;
  sd_handle::Source source_;
  std::unique_ptr<wayland::Notification> idle_;
  std::unique_ptr<wayland::Notification> activity_;  // after a lock, until the next activity
  sd_handle::Source answerTimer_;                    // the first round trip's time limit
  sd_handle::Source retryTimer_;
  std::chrono::milliseconds pause_;  // before the next try after a failed one
  bool listening_ = false;
  bool ended_ = false;
  bool again_ = false;    // a connection was lost: the next listening is "again"
  bool quiet_ = false;    // a failure or loss was logged: further failed tries are not
  std::string silent_;    // the display that did not answer, once said so
  bool idleNow_ = false;  // the timeout's notification is idle
};

// The loop's own sources: cancellation, room in the event queue and, when
// asked for, the process signals.
struct LoopSources {
  explicit LoopSources(Shared& s) : shared(s) {}
  Shared& shared;
  base::Fd stopFd, roomFd;
  sd_handle::Source stopSource, roomSource;
  std::vector<sd_handle::Source> signalSources;

  void Stop() { sd_event_exit(shared.loop, 0); }
  void Room() { shared.Flush(); }

  base::Result<void> Add(ProcessSignalHandler* onSignal) {
    auto stop = NewEventFd();
    if (!stop) return base::Fail(stop.error());
    stopFd = std::move(*stop);
    auto room = NewEventFd();
    if (!room) return base::Fail(room.error());
    roomFd = std::move(*room);
    auto stopWatch = WatchEventFd<LoopSources, &LoopSources::Stop>(shared.loop, stopFd.Get(), this);
    if (!stopWatch) return base::Fail(stopWatch.error());
    stopSource = std::move(*stopWatch);
    auto roomWatch = WatchEventFd<LoopSources, &LoopSources::Room>(shared.loop, roomFd.Get(), this);
    if (!roomWatch) return base::Fail(roomWatch.error());
    roomSource = std::move(*roomWatch);
    if (!*onSignal) return {};
    for (int sig : base::kDaemonSignals) {
      sd_event_source* s = nullptr;
      if (int r = sd_event_add_signal(shared.loop, &s, sig, &OnProcessSignal, onSignal); r < 0) {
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

base::Result<void> Monitor::Run(std::stop_token token, ProcessSignalHandler onSignal) {
  auto loop = dbus::EventLoop::New();
  if (!loop) return base::Fail(base::Wrap(loop.error(), "monitor"));
  Shared shared{loop->Get(), *events_, callTimeoutUsec_, pauses_, {}};
  LoopSources sources(shared);
  if (auto r = sources.Add(&onSignal); !r) return r;
  events_->NotifyRoom(sources.roomFd.Get());
  {
    std::stop_callback cancel(token, [&sources] { WakeEventFd(sources.stopFd.Get()); });
    const std::string method = cfg_->Monitor.Method;
    std::optional<ScreenSaverWatcher> screenSaver;
    std::optional<LogindWatcher> logind;
    std::optional<IdleWatcher> idle;
    shared.sessionLocked = [&idle](bool locked) {
      if (idle) idle->SessionLocked(locked);
    };
    if (method == "screensaver" || method == "all") {
      screenSaver.emplace(shared, cfg_->Monitor.Screensavers);
      screenSaver->Start();
    }
    if (method == "logind" || method == "all") {
      logind.emplace(shared, cfg_->Monitor.Shutdown, cfg_->Monitor.WaitForUnlock);
      logind->Start();
    }
    if (method == "idle" || method == "all") {
      const int64_t timeout = cfg_->Monitor.IdleTimeout;
      if (timeout > 0 && timeout <= config::kMaxIdleTimeout) {
        idle.emplace(shared, timeout);
        idle->Start();
      } else if (method == "idle") {
        base::Logf("idle monitor: not watching: idle_timeout is {}", timeout);
      }
    }
    if (auto r = loop->Run(); !r) shared.Fail(base::Wrap(r.error(), "monitor"));
    // The watchers close their connections (and the sleep lock) here.
  }
  events_->NotifyRoom(-1);
  if (shared.failure) return base::Fail(*shared.failure);
  return {};
}

}  // namespace monitor
