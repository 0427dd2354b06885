// The logind watcher: the owner of org.freedesktop.login1 followed, its
// signals turned into events, the delay locks asked for and handed over, and
// the user's session found and followed.
#include "monitor/logind_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/format.hpp"
#include "base/log.hpp"

namespace monitor {
namespace {

// Turns logind's sleep, shutdown and session signals on the system bus into display events. Each
// new connection starts in Ready, which adds the match rules and asks for the owner; the last
// rule's reply leads to Listen, which asks for the delay locks and the session, and Lost takes all
// of it back. Signals enter through OnSignal, which compares their sender with owner_ and passes
// them to the handlers. The handlers share the two locks' state and the session's lock state, so
// what Back and Locked send depends on earlier signals.
constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kBusName[] = "org.freedesktop.DBus";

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

}  // namespace

// The table is filled once and outlives connections: Ready adds its rules anew on each one, and
// OnSignal looks its handlers up here.
LogindWatcher::LogindWatcher(MonitorLoop& loop, bool shutdown, bool waitForUnlock)
    : loop_(loop),
      shutdown_(shutdown),
      waitForUnlock_(waitForUnlock),
      link_(
          loop, "logind monitor", "system", [this](bool again) { Ready(again); },
          [this] { Lost(); }) {
  follows_.push_back({LogindRule(kManager, "PrepareForSleep"), kManager, "PrepareForSleep",
                      &LogindWatcher::OnPrepareForSleep});
  if (shutdown_) {
    follows_.push_back({LogindRule(kManager, "PrepareForShutdown"), kManager, "PrepareForShutdown",
                        &LogindWatcher::OnPrepareForShutdown});
  }
  follows_.push_back(
      {LogindRule(kManager, "SessionNew"), kManager, "SessionNew", &LogindWatcher::OnSessionNew});
  follows_.push_back({LogindRule(kManager, "SessionRemoved"), kManager, "SessionRemoved",
                      &LogindWatcher::OnSessionRemoved});
}

void LogindWatcher::Ready(bool again) {
  dbus::Connection& c = link_.Conn();
  c.OnSignal([this](const dbus::Message& s) { OnSignal(s); });
  setUp_.clear();
  // The owner rule goes in before GetNameOwner is asked, so that a change of owner between the two
  // is not missed.
  setUp_.push_back(
      c.AddMatch(kOwnerRule, [this](base::Result<void> r) { RuleAdded(r, false, false); }));
  setUp_.push_back(
      c.Call({kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner", {kLogindName}},
             loop_.callTimeoutUsec, [this](base::Result<dbus::Message> r) { OwnerReply(r); }));
  for (size_t i = 0; i < follows_.size(); ++i) {
    // With shutdown_ off the table has three entries, so i = 2 is the last; its reply alone starts
    // Listen, after the other rules were asked for.
    bool last = i + 1 == follows_.size();
    setUp_.push_back(c.AddMatch(follows_[i].rule, [this, last, again](base::Result<void> r) {
      RuleAdded(r, last, again);
    }));
  }
}

void LogindWatcher::RuleAdded(const base::Result<void>& r, bool last, bool again) {
  if (!r) {
    base::LogWarningf("logind monitor: AddMatch failed: {}", r.error());
    return link_.Conn().Close();
  }
  if (last) Listen(again);
}

// An error reply (nobody owns the name, or no answer in time) gives an empty owner: OnSignal then
// drops logind's signals until a NameOwnerChanged names one.
void LogindWatcher::OwnerReply(const base::Result<dbus::Message>& r) {
  std::optional<std::string_view> owner;
  if (r) owner = r->String();
  SetOwner(std::string(owner.value_or("")));
}

void LogindWatcher::Listen(bool again) {
  listening_ = true;
  if (again) {
    link_.Reconnected();
  } else {
    base::LogInfo("logind monitor: listening for PrepareForSleep signals");
  }
  RequestLocks();
  FindSession();
}

void LogindWatcher::Lost() {
  listening_ = false;
  owner_.clear();
  setUp_.clear();
  for (DelayLock* lock : {&sleepLock_, &shutdownLock_}) {
    // The signal that would end the preparation may be missed while the bus is away, and a flag
    // left true would keep RequestLock from ever asking again.
    lock->preparing = false;
    if (lock->fd) loop_.LockHeld(lock->what, false);
    lock->fd.Reset();
    lock->call = {};
  }
  windowUsec_ = kDefaultWindowUsec;
  windowCall_ = {};
  unmatch_.clear();
  LoseSession();
}

void LogindWatcher::OnSignal(const dbus::Message& s) {
  // Comes before the checks below because the bus itself sends it, and because the owner must be
  // followed even before listening_ is set.
  if (s.Member() == "NameOwnerChanged") return OwnerSignal(s);
  // The test for an empty sender matters while logind has no owner: an empty sender would
  // otherwise equal the empty owner_.
  if (!listening_ || s.Sender().empty() || s.Sender() != owner_) return;
  if (!sessionPath_.empty() && s.Path() == sessionPath_) return OnSessionSignal(s);
  for (const Follow& f : follows_) {
    if (s.Member() == f.member && s.Interface() == f.interface) return (this->*f.handle)(s);
  }
}

void LogindWatcher::OnPrepareForSleep(const dbus::Message& s) {
  auto preparing = s.Bool();
  if (!preparing) return;
  if (*preparing) return GoingDown("logind monitor: system preparing to sleep", sleepLock_);
  Back("logind monitor: system woke up", sleepLock_);
}

void LogindWatcher::OnPrepareForShutdown(const dbus::Message& s) {
  auto preparing = s.Bool();
  if (!preparing) return;
  if (*preparing) return GoingDown("logind monitor: system shutting down", shutdownLock_);
  Back("logind monitor: shutdown cancelled", shutdownLock_);
}

// Sends DisplayOff together with the lock's descriptor, which keeps logind waiting while it is
// open. The deadline counts from the entry to this method. Setting preparing keeps RequestLock
// from taking a new lock until Back, and makes LockReply drop one that arrives late.
void LogindWatcher::GoingDown(const char* line, DelayLock& lock) {
  auto now = std::chrono::steady_clock::now();
  lock.preparing = true;
  // Read before the move below empties lock.fd; without a lock the event still goes out, but no
  // release is reported.
  const bool held = static_cast<bool>(lock.fd);
  const Reason reason = &lock == &sleepLock_ ? Reason::kSleep : Reason::kShutdown;
  loop_.Send(
      EventItem{DisplayOff, std::move(lock.fd), now + SwitchOffTime(windowUsec_), true, reason},
      line);
  // Handed to the daemon loop with the item.
  if (held) loop_.LockHeld(lock.what, false);
}

void LogindWatcher::Back(const char* line, DelayLock& lock) {
  lock.preparing = false;
  // Back at a session logind reports locked: the lock screen's look, not the
  // lights on (off where that look is off).
  if (hinted_) {
    loop_.Send(DisplayLocked, Reason::kWake, fmt::format("{} (the session is locked)", line));
  } else {
    loop_.Send(DisplayOn, Reason::kWake, line);
  }
  // Works only after preparing was cleared above, since RequestLock returns early while it is set.
  RequestLock(lock);
}

void LogindWatcher::OwnerSignal(const dbus::Message& s) {
  if (s.Sender() != kBusName || s.Interface() != kBusName) return;
  auto change = s.NameOwnerChange();
  if (!change || change->name != kLogindName) return;
  // Must come before RequestLocks: it empties the locks' call slots, and a slot still set would
  // make RequestLock skip that lock.
  SetOwner(std::string(change->newOwner));
  if (listening_ && !owner_.empty()) RequestLocks();
  // A logind that appears (again) may know the session the last did not.
  if (listening_ && !owner_.empty() && sessionPath_.empty()) FindSession();
}

// Forgets what was asked of the previous owner. The delay window falls back to the default and
// stays there if the new owner's property cannot be read. The property is asked of the unique
// name, so the answer comes from this very owner.
void LogindWatcher::SetOwner(std::string owner) {
  owner_ = std::move(owner);
  windowUsec_ = kDefaultWindowUsec;
  windowCall_ = {};
  sleepLock_.call = {};
  shutdownLock_.call = {};
  if (owner_.empty()) return;
  windowCall_ =
      link_.Conn().GetUint64Property(owner_, kLogindPath, kManager, "InhibitDelayMaxUSec",
                                     loop_.callTimeoutUsec, [this](base::Result<uint64_t> r) {
                                       if (r) windowUsec_ = *r;
                                     });
}

void LogindWatcher::RequestLocks() {
  RequestLock(sleepLock_);
  if (shutdown_) RequestLock(shutdownLock_);
}

// Asks for nothing while the lock is held, its preparation runs or its call slot is set, so
// callers may call it freely. The reply handler keeps a reference to the lock, which must
// therefore be one of the watcher's own members.
void LogindWatcher::RequestLock(DelayLock& lock) {
  if (lock.fd || lock.preparing || lock.call) return;
  lock.call = link_.Conn().Call(
      {kLogindName, kLogindPath, kManager, "Inhibit", {lock.what, "lumenwatch", lock.why, "delay"}},
      loop_.callTimeoutUsec, [this, &lock](base::Result<dbus::Message> r) { LockReply(lock, r); });
}

void LogindWatcher::LockReply(DelayLock& lock, const base::Result<dbus::Message>& r) {
  // Starts as an error, so that a reply without a descriptor takes the same path as a failed call:
  // one warning, and the watcher goes on without the lock.
  base::Result<base::Fd> fd = base::Fail(base::Error("Inhibit reply holds no descriptor"));
  if (!r) {
    fd = base::Fail(r.error());
  } else if (auto got = r->Fd()) {
    fd = std::move(*got);
  }
  if (!fd) {
    base::LogWarningf("logind monitor: no {} delay lock: {}", lock.what, fd.error());
    return;
  }
  // Preparing to go down: the lock goes at once (closed with `fd`).
  if (lock.preparing) return;
  lock.fd = std::move(*fd);
  loop_.LockHeld(lock.what, true);
}

void LogindWatcher::FindSession(bool quiet) {
  // A search started by a signal replaces the one the timer was to make.
  StopSessionTimer();
  sessionRules_.clear();
  sessionCall_ = link_.Conn().Call(
      {kLogindName, kLogindPath, kManager, "GetSession", {"auto"}}, loop_.callTimeoutUsec,
      [this, quiet](base::Result<dbus::Message> r) { SessionReply(r, quiet); });
}

void LogindWatcher::SessionReply(const base::Result<dbus::Message>& r, bool quiet) {
  std::string path;
  if (r) path = r->ObjectPath().value_or("");
  if (path.empty()) {
    // No answer within the time limit (logind busy or stuck): asked again
    // after the pauses of a lost bus. Any answer is final until SessionNew.
    if (!r && r.error().Message().starts_with("org.freedesktop.DBus.Error.NoReply")) {
      AskSessionLater();
    }
    if (quiet) return;
    base::LogWarningf("logind monitor: no session to follow: {}",
                      r ? base::Error("GetSession reply holds no object path") : r.error());
    // Makes the next session that is followed worth a line; a session found at the first search is
    // followed silently.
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
      fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Unlock'", kLogindName,
                  path, kSession),
      fmt::format("type='signal',sender='{}',path='{}',interface='org.freedesktop.DBus."
                  "Properties',member='PropertiesChanged',arg0='{}'",
                  kLogindName, path, kSession),
  };
  sessionRules_.clear();
  // Set before the rules are confirmed; from here on OnSignal sends this path's signals to
  // OnSessionSignal, and SessionNew starts no further search.
  sessionPath_ = path;
  sessionPause_ = loop_.pauses.first;
  for (size_t i = 0; i < sessionRuleTexts_.size(); ++i) {
    bool last = i + 1 == sessionRuleTexts_.size();
    sessionRules_.push_back(
        link_.Conn().AddMatch(sessionRuleTexts_[i], [this, last](base::Result<void> r) {
          if (!r) {
            // The sleep watcher goes on without the session.
            base::LogWarningf("logind monitor: AddMatch failed: {}", r.error());
            sessionRules_.clear();
            // With the path empty again, a later SessionNew or a new owner starts another search.
            sessionPath_.clear();
            return;
          }
          if (last && std::exchange(sessionLineOwed_, false)) {
            base::LogInfof("logind monitor: following session {}", sessionPath_);
          }
        }));
  }
}

// The timer takes microseconds: a pause of 20 ms arms it with 20000. The pause is advanced for the
// try after this one, and goes back to the first once a session is found or lost.
void LogindWatcher::AskSessionLater() {
  const auto usec = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(sessionPause_).count());
  sessionPause_ = NextPause(sessionPause_, loop_.pauses);
  loop_.ArmOneShot(
      sessionTimer_, usec,
      [](sd_event_source*, uint64_t, void* userdata) {
        static_cast<LogindWatcher*>(userdata)->FindSession(/*quiet=*/true);
        return 0;
      },
      this, "session search");
}

void LogindWatcher::StopSessionTimer() {
  if (sessionTimer_) sd_event_source_set_enabled(sessionTimer_.get(), SD_EVENT_OFF);
}

// No unlock can come from a session that is gone, so untilUnlock is released here. locked_ becomes
// unknown rather than false, so the next session's first hint counts as a change either way.
void LogindWatcher::LoseSession() {
  StopSessionTimer();
  sessionPause_ = loop_.pauses.first;
  sessionCall_ = {};
  sessionRules_.clear();
  sessionPath_.clear();
  locked_.reset();
  hinted_ = false;
  loop_.lockScreen.untilUnlock = false;
}

void LogindWatcher::OnSessionNew(const dbus::Message& s) {
  // The new session's own path is not used: the signal only prompts another search, in which
  // logind picks the session.
  if (!s.SessionNewOrRemoved() || !sessionPath_.empty()) return;
  FindSession(/*quiet=*/true);
}

void LogindWatcher::OnSessionRemoved(const dbus::Message& s) {
  auto removed = s.SessionNewOrRemoved();
  if (!removed || sessionPath_.empty() || removed->path != sessionPath_) return;
  base::LogInfof("logind monitor: session {} ended", sessionPath_);
  unmatch_.clear();
  // The bus finds a rule to remove by its text, so the texts are kept exactly as they were added.
  // The replies are of no interest.
  for (const std::string& rule : sessionRuleTexts_) {
    unmatch_.push_back(
        link_.Conn().Call({kBusName, "/org/freedesktop/DBus", kBusName, "RemoveMatch", {rule}},
                          loop_.callTimeoutUsec, [](base::Result<dbus::Message>) {}));
  }
  LoseSession();
  sessionLineOwed_ = true;
  FindSession(/*quiet=*/true);
}

// Lock and Unlock are passed on as requests (false), a changed LockedHint as the reported state
// (true); Locked and Unlocked treat the two differently.
void LogindWatcher::OnSessionSignal(const dbus::Message& s) {
  if (s.Interface() == kSession && s.Member() == "Lock") return Locked(false);
  if (s.Interface() == kSession && s.Member() == "Unlock") return Unlocked(false);
  if (s.Interface() != "org.freedesktop.DBus.Properties" || s.Member() != "PropertiesChanged") {
    return;
  }
  if (auto hint = s.ChangedBool(kSession, "LockedHint")) *hint ? Locked(true) : Unlocked(true);
}

void LogindWatcher::Locked(bool hint) {
  // A hint repeats any earlier lock, but a Lock repeats only a hinted one. Lock, then
  // LockedHint=true: the first finds hinted_ false and sends, the second finds locked_ true and at
  // most brings up the lock screen. A second Lock before any hint sends again.
  const bool already = hint ? locked_ == true : hinted_;
  locked_ = true;
  hinted_ = hinted_ || hint;
  LockScreen& screen = loop_.lockScreen;
  // Taken before untilUnlock changes, so that the branch below can tell a lock screen that comes
  // up now from one already there.
  const bool wasAtLock = screen.AtLock();
  if (hinted_ || waitForUnlock_) screen.untilUnlock = true;
  if (!already) {
    if (screen.untilUnlock) {
      loop_.SendLock(Reason::kLock, "logind monitor: session locked");
    } else {
      loop_.Send(DisplayOff, Reason::kLock, "logind monitor: session locked");
    }
    screen.displayOff = true;
  } else if (loop_.lockedLook && !wasAtLock && screen.untilUnlock) {
    // The hint that follows a Lock: the lock screen is up.
    loop_.SendLock(Reason::kLock, "logind monitor: session locked until its unlock");
  }
  // True only for a plain Lock without waitForUnlock_; a hint that follows calls it again with
  // false.
  if (loop_.sessionLocked) loop_.sessionLocked(!screen.untilUnlock);
}

void LogindWatcher::Unlocked(bool hint) {
  // An Unlock signal sends DisplayOn even when repeated; a hint does so only if locked_ was not
  // already false. Unlock followed by LockedHint=false thus gives one event, while the lock state
  // is cleared both times.
  const bool already = hint && locked_ == false;
  locked_ = false;
  hinted_ = false;
  loop_.lockScreen.untilUnlock = false;
  if (loop_.sessionLocked) loop_.sessionLocked(false);
  if (already) return;
  loop_.Send(DisplayOn, Reason::kUnlock, "logind monitor: session unlocked");
}
}  // namespace monitor
