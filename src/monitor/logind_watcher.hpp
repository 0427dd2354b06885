// The logind watcher: sleep and shutdown (PrepareForSleep, PrepareForShutdown
// with their delay locks) and the user's session (Lock, Unlock, LockedHint),
// on the system bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "dbus/bus_address.hpp"
#include "dbus/dbus.hpp"
#include "monitor/bus_link.hpp"
#include "monitor/shared.hpp"

namespace monitor {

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
  LogindWatcher(MonitorLoop& loop, bool shutdown, bool waitForUnlock);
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
  void Ready(bool again);
  void RuleAdded(const base::Result<void>& r, bool last, bool again);

  // No owner (or no answer): none until one appears.
  void OwnerReply(const base::Result<dbus::Message>& r);
  void Listen(bool again);
  void Lost();
  void OnSignal(const dbus::Message& s);
  void OnPrepareForSleep(const dbus::Message& s);
  void OnPrepareForShutdown(const dbus::Message& s);

  // The switch-off must be over within logind's window from now; it
  // carries the lock of its own kind.
  void GoingDown(const char* line, DelayLock& lock);
  void Back(const char* line, DelayLock& lock);

  // Only the bus itself can send as org.freedesktop.DBus.
  void OwnerSignal(const dbus::Message& s);

  // A new owner: its window is asked for at once; until the answer comes,
  // and when there is none (or it cannot be read), logind's default holds.
  // What was still asked of the last owner is dropped: the window, and the
  // lock requests, whose replies would be outdated.
  void SetOwner(std::string owner);
  void RequestLocks();

  // One lock of each kind held or one request for it out at a time.
  void RequestLock(DelayLock& lock);
  void LockReply(DelayLock& lock, const base::Result<dbus::Message>& r);

  // The user's session, found as its lockers find it: GetSession("auto")
  // (logind takes the caller's session or, for a user service, the user's
  // display session), then Lock, Unlock and LockedHint on the path it names
  // (logind sends nothing on /session/auto). A new search replaces one
  // still going. A quiet search logs nothing when it finds none: it follows
  // a line that said so already, or a new session that may be another
  // user's (logind's answer tells).
  void FindSession(bool quiet = false);
  void SessionReply(const base::Result<dbus::Message>& r, bool quiet);
  // A GetSession that got no answer within the call time limit is made
  // again (quietly) on a loop timer, after the pauses of ReconnectPauses
  // (1 s doubling up to 30 s, as BusLink's), until logind answers; a new
  // search, a session found or lost, and a lost bus stop the timer.
  void AskSessionLater();
  void StopSessionTimer();
  void LoseSession();

  // A new session while none is followed may be the user's: logind is
  // asked again.
  void OnSessionNew(const dbus::Message& s);

  // The session followed is gone (a logout): its rules are removed, and the
  // user's session is looked for again (a new login may be there already,
  // or come later with SessionNew). The lights stay as they are.
  void OnSessionRemoved(const dbus::Message& s);
  void OnSessionSignal(const dbus::Message& s);

  // A Lock, or LockedHint(true) (hint). A Lock switches off unless the hint
  // reports the session locked already; the hint switches off unless a Lock
  // did so already (GNOME and KDE set it right after logind's Lock). From
  // the hint on (with Monitor.WaitForUnlock from any Lock) only the unlock
  // switches on. A Lock that no hint follows (swaylock, hyprlock tell logind
  // nothing) may see no unlock: the next activity is asked for instead.
  void Locked(bool hint);

  // An Unlock, or LockedHint(false) (hint): an Unlock always switches on,
  // the hint only where the session was locked.
  void Unlocked(bool hint);
  static constexpr uint64_t kDefaultWindowUsec = static_cast<uint64_t>(kDefaultDelayWindow.count());

  MonitorLoop& loop_;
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
  dbus::Slot sessionCall_;                                       // GetSession, until it answers
  sd_handle::Source sessionTimer_;                               // asking again after no answer
  std::chrono::milliseconds sessionPause_ = loop_.pauses.first;  // before the next ask
  std::vector<dbus::Slot> sessionRules_;       // the session's match rules, until they are in
  std::vector<std::string> sessionRuleTexts_;  // and the rules themselves, to remove them
  std::vector<dbus::Slot> unmatch_;            // removing a gone session's rules
  std::string sessionPath_;                    // the session followed, or being set up; "" for none
  bool sessionLineOwed_ = false;               // a line said no session is followed
  std::optional<bool> locked_;                 // as the last Lock, Unlock or LockedHint left it
  bool hinted_ = false;                        // LockedHint(true), and no unlock since
};

}  // namespace monitor
