// The idle watcher: the Wayland compositor's idle notifications on the
// monitor's loop, the display followed as it comes and goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "dbus/dbus.hpp"
#include "monitor/shared.hpp"
#include "wayland/idle.hpp"

namespace monitor {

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
// The lock screen (MonitorLoop::lockScreen) comes first: while the session is
// locked until its unlock, idle and resume switch nothing; while the display
// is off for a lock or the screen saver, idle switches nothing more. Each
// such report is logged as ignored.
class IdleWatcher {
 public:
  IdleWatcher(MonitorLoop& loop, int64_t timeoutSeconds);
  void Start() { Try(); }

  // The session was locked: the next user activity switches on (only while
  // listening). Unlocked: that is no longer needed.
  void SessionLocked(bool locked);

 private:
  static constexpr char kSystemdName[] = "org.freedesktop.systemd1";
  static constexpr char kSystemdManager[] = "org.freedesktop.systemd1.Manager";
  static constexpr std::string_view kDisplayVariable = "WAYLAND_DISPLAY=";

  // One try; the manager's connection of the last one goes first.
  void Try();

  // No session bus, no manager or no such variable leaves the display to
  // libwayland's default.
  void AskManager();

  // Runs in a handler of the manager's connection: it is closed here and
  // destroyed at the next try.
  void ManagerAnswered(const std::string& display);
  void Connect(const std::string& display);
  static int OnIo(sd_event_source*, int, uint32_t, void* userdata);
  static int OnPrepare(sd_event_source* s, void* userdata);

  // Runs inside Dispatch: the connection is let go once Dispatch returns.
  void Ready(const base::Result<wayland::Protocol>& r);
  void Idled();
  void Resumed();

  // The connection failed: a loss once listening, else a failed try.
  void Broken(const base::Error& e);
  void Failed(const std::string& line);

  // The display took the connection but did not answer the first round trip:
  // said once for each display until one listens.
  void NoAnswer();

  // The next try after the pause, which then grows.
  void Retry();

  // Sets `timer` (made at its first use, kept for the next) to run Fn once,
  // usec from now.
  template <void (IdleWatcher::*Fn)()>
  void Arm(sd_handle::Source& timer, uint64_t usec);

  // The connection is let go: nothing more is read or sent on it.
  void End();

  MonitorLoop& loop_;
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

}  // namespace monitor
