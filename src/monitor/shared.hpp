// What the monitor's watchers share on its one event loop: the MonitorLoop
// (the loop, the event queue with its holding list, the lock screen, the
// error that ends the loop) and the eventfd sources that wake the loop.
// Internal to src/monitor: the watchers' files and monitor.cpp include it.
#pragma once

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/eventfd.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "dbus/dbus.hpp"
#include "monitor/monitor.hpp"

namespace monitor {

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
  // The screen saver is active (its ActiveChanged(true), until false).
  bool screenSaver = false;
  // The idle watcher's timeout has passed without activity since.
  bool idle = false;
  // The last event sent was a DisplayLocked: the lock screen's look is up.
  bool lit = false;

  // At the lock screen, as far as the lock screen's look goes: locked until
  // the unlock, or the screen saver active.
  bool AtLock() const { return untilUnlock || screenSaver; }
};

// The monitor's loop as its watchers see it: the sd-event loop, the event
// queue with its holding list, the time limit of method calls, the pauses
// between reconnections, the lock screen, and the error that ends the loop.
struct MonitorLoop {
  sd_event* event;  // the loop itself
  EventQueue& events;
  uint64_t callTimeoutUsec;
  ReconnectPauses pauses;
  // An event waiting for room in the queue, with the watcher's line for it,
  // logged when it is handed over (empty once logged).
  struct Held {
    EventItem item;
    std::string line;
  };
  std::deque<Held> held = {};
  // Events dropped from the holding list since it was last empty.
  uint64_t dropped = 0;
  // Told whether the next user activity should switch on (true: after a
  // Lock that nothing else reports the end of) or not (false: the lock
  // screen reported its lock, or the session was unlocked), when a watcher
  // wants to know (the idle watcher).
  std::function<void(bool wanted)> sessionLocked = {};
  LockScreen lockScreen = {};
  // The lock screen has a look of its own (openrgb.locked is not "off" and
  // OpenRGB is enabled): a lock while the screen is lit sends DisplayLocked,
  // idle at the lock screen DisplayOff, and activity there DisplayLocked
  // again. Otherwise a lock sends DisplayOff and idle and activity at the
  // lock screen switch nothing.
  bool lockedLook = false;
  // What the monitor hosts (monitor::Host): the gate every item passes and
  // the delay locks' hook; empty when nothing is hosted.
  std::function<bool(EventItem&, std::string_view line)> gate = {};
  std::function<void(const char* what, bool held)> lockHeld = {};
  // What ended the loop when the monitor cannot go on; Run returns it.
  std::optional<base::Error> failure = std::nullopt;

  // The monitor cannot go on: the loop ends and Run returns e.
  void Fail(base::Error e) {
    if (!failure) failure = std::move(e);
    sd_event_exit(event, 0);
  }

  // Arms `timer` to call `handler` once, `usec` from now on the loop's
  // monotonic clock: the source is made on first use and set again after. A
  // timer that cannot be set ends the monitor ("monitor: WHAT timer: ...").
  void ArmOneShot(sd_handle::Source& timer, uint64_t usec, sd_event_time_handler_t handler,
                  void* userdata, const char* what);

  // Hands the item over, or holds it behind those already held; `line`, the
  // watcher's info line for it, is logged as the item is handed over, so
  // the lines keep the order of the items. With kMaxHeld items held (the
  // daemon is busy and a flood comes), of the items that are not a sleep's
  // or shutdown's (no delay lock, not suspending): one that undoes the last
  // one held (DisplayOn after DisplayOff, or the reverse) is dropped
  // together with it, and one that repeats it is dropped alone. The order
  // and the last state stay as they were, and what is held stays bounded.
  // A dropped item logs nothing; Flush logs how many went.
  void Send(EventItem item, std::string_view line = {}) {
    if (item.event == DisplayOn) lockScreen.displayOff = false;
    lockScreen.lit = item.event == DisplayLocked;
    if (gate && !gate(item, line)) return;
    if (held.empty()) {
      if (!line.empty()) base::LogInfo(line);
      if (events.TrySendOrNotify(item)) return;
      held.push_back({std::move(item), {}});
      return;
    }
    if (held.size() >= kMaxHeld && Droppable(item) && Droppable(held.back().item)) {
      const Event last = held.back().item.event;
      if (last == item.event) {
        ++dropped;
        return;
      }
      // The one before the last is in the state this item brings back.
      if (held[held.size() - 2].item.event == item.event) {
        held.pop_back();
        dropped += 2;
        return;
      }
    }
    held.push_back({std::move(item), std::string(line)});
  }
  void Send(Event e, Reason r, std::string_view line = {}) {
    Send(EventItem{e, base::Fd(), std::nullopt, false, r}, line);
  }
  void LockHeld(const char* what, bool held) {
    if (lockHeld) lockHeld(what, held);
  }

  // A lock (or the screen saver) came, with the watcher's reason and line:
  // with a look of its own, the lock screen shows it unless the user is idle
  // already (the screen is dark) or it is up already; otherwise the lights go
  // off, as at any lock.
  void SendLock(Reason r, std::string_view line) {
    if (!lockedLook || lockScreen.idle) return Send(DisplayOff, r, line);
    if (!lockScreen.lit) return Send(DisplayLocked, r, line);
    base::LogInfo(line);
  }

  // A sleep's or shutdown's item, and a request whose caller waits for its
  // reply, are never dropped.
  static bool Droppable(const EventItem& item) {
    return !item.sleepLock && !item.suspending && item.reason != Reason::kRequest;
  }

  // The daemon loop made room: hand over as much as fits, in order. Once
  // none is left held, one line tells how many were dropped.
  void Flush() {
    while (!held.empty()) {
      Held& h = held.front();
      if (!h.line.empty()) base::LogInfo(h.line);
      h.line.clear();
      if (!events.TrySendOrNotify(h.item)) return;
      held.pop_front();
    }
    if (dropped == 0) return;
    base::LogWarningf(
        "monitor: {} events dropped while the daemon was busy, each undone or repeated by the "
        "next (the order and the last state are kept)",
        dropped);
    dropped = 0;
  }
};

// An eventfd source on the loop that runs a member function when written.
template <typename T, void (T::*Fn)()>
base::Result<sd_handle::Source> WatchEventFd(sd_event* loop, int fd, T* self) {
  sd_event_source* s = nullptr;
  int r = sd_event_add_io(
      loop, &s, fd, EPOLLIN,
      [](sd_event_source*, int fd, uint32_t, void* userdata) {
        base::DrainEventFd(fd);
        (static_cast<T*>(userdata)->*Fn)();
        return 0;
      },
      self);
  if (r < 0) return base::Fail(base::Errorf("monitor: watch eventfd: {}", std::strerror(-r)));
  return sd_handle::Source(s);
}

}  // namespace monitor
