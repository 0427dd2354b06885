// The idle watcher: its tries to connect (asking the user manager for the
// display where the environment names none), its I/O source, the idle and
// activity reports, and the timers of its retries.
#include "monitor/idle_watcher.hpp"

#include <cstring>
#include <utility>

#include "base/env.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "dbus/bus_address.hpp"

namespace monitor {

IdleWatcher::IdleWatcher(MonitorLoop& loop, int64_t timeoutSeconds)
    : loop_(loop), timeoutSeconds_(timeoutSeconds), pause_(loop.pauses.first) {}

// With a timeout of 0 ms the idle report needs no waiting time, so the next activity after the
// lock calls Resumed. A repeated lock keeps the notification it has, and a lock while no display
// is connected asks for none.
void IdleWatcher::SessionLocked(bool locked) {
  if (!locked) {
    activity_.reset();
  } else if (listening_ && !activity_) {
    activity_ = conn_->Notify(0, {}, [this] { Resumed(); });
  }
}

// Starts one round, and is also what the retry timer runs. The manager connection of the round
// before is destroyed here, since ManagerAnswered runs inside that connection's own handlers and
// can only close it.
void IdleWatcher::Try() {
  managerCall_ = {};
  manager_.reset();
  std::string display = base::GetEnv("WAYLAND_DISPLAY");
  // With only WAYLAND_SOCKET set, the empty name is passed on.
  if (!display.empty() || !base::GetEnv("WAYLAND_SOCKET").empty()) return Connect(display);
  AskManager();
}

// Whatever the outcome here, the round goes on to Connect; without an address, a bus or a usable
// reply it does so with an empty name.
void IdleWatcher::AskManager() {
  auto address = dbus::SessionBusAddressWithoutLaunch();
  if (!address) return Connect("");
  manager_ = dbus::Connect(loop_.event, *address, [this](base::Result<void> r) {
    if (!r) return ManagerAnswered("");
    // A call still waiting when the bus goes ends without an outcome.
    manager_->OnLost([this](const base::Error&) { ManagerAnswered(""); });
    managerCall_ = manager_->Call({kSystemdName,
                                   "/org/freedesktop/systemd1",
                                   "org.freedesktop.DBus.Properties",
                                   "Get",
                                   {kSystemdManager, "Environment"}},
                                  loop_.callTimeoutUsec, [this](base::Result<dbus::Message> reply) {
                                    std::string display;
                                    if (reply) {
                                      // A reply that holds no string list counts as an empty one.
                                      // The value is copied out of the reply, and the last
                                      // matching entry wins.
                                      for (std::string_view v : reply->VariantStrings().value_or(
                                               std::vector<std::string_view>{})) {
                                        if (v.starts_with(kDisplayVariable)) {
                                          display = v.substr(kDisplayVariable.size());
                                        }
                                      }
                                    }
                                    ManagerAnswered(display);
                                  });
  });
}

void IdleWatcher::ManagerAnswered(const std::string& display) {
  manager_->Close();
  Connect(display);
}

// Success here is only half of it: the display still has to answer through Ready, and answerTimer_
// bounds that wait.
void IdleWatcher::Connect(const std::string& display) {
  auto conn =
      wayland::Connect(display, [this](const base::Result<wayland::Protocol>& r) { Ready(r); });
  if (!conn) return Failed(fmt::format("idle monitor: {}", conn.error()));
  conn_ = std::move(*conn);
  sd_event_source* s = nullptr;
  if (int r = sd_event_add_io(loop_.event, &s, conn_->Fd(), EPOLLIN, &IdleWatcher::OnIo, this);
      r < 0) {
    return Failed(fmt::format("idle monitor: watch the Wayland socket: {}", std::strerror(-r)));
  }
  source_.reset(s);
  sd_event_source_set_prepare(s, &IdleWatcher::OnPrepare);
  Arm<&IdleWatcher::NoAnswer>(answerTimer_, loop_.callTimeoutUsec);
}

// Handlers run inside Dispatch, so conn_ may be destroyed only after it has returned; that is why
// Ready just sets ended_ and End is called from here. No retry follows in that case.
int IdleWatcher::OnIo(sd_event_source*, int, uint32_t, void* userdata) {
  auto* self = static_cast<IdleWatcher*>(userdata);
  if (auto r = self->conn_->Dispatch(); !r) {
    self->Broken(r.error());
  } else if (self->ended_) {
    self->End();
  }
  return 0;
}

// Runs before the loop sleeps, so requests queued by any handler go out first. EPOLLOUT is asked
// for only while some output is left over; a socket with room would otherwise wake the loop again
// and again.
int IdleWatcher::OnPrepare(sd_event_source* s, void* userdata) {
  auto* self = static_cast<IdleWatcher*>(userdata);
  auto flushed = self->conn_->Flush();
  if (!flushed) {
    // Broken ends with source_ released, so s must not be used after it.
    self->Broken(flushed.error());
    return 0;
  }
  sd_event_source_set_io_events(s, *flushed ? EPOLLIN : EPOLLIN | EPOLLOUT);
  return 0;
}

void IdleWatcher::Ready(const base::Result<wayland::Protocol>& r) {
  sd_event_source_set_enabled(answerTimer_.get(), SD_EVENT_OFF);
  if (!r) {
    base::LogWarningf("idle monitor: not watching: {}", r.error());
    ended_ = true;
    return;
  }
  listening_ = true;
  // Forgetting the silent display and going back to the first pause makes a later loss start
  // afresh.
  silent_.clear();
  pause_ = loop_.pauses.first;
  base::LogInfof("idle monitor: listening{} ({}, {}s)", again_ ? " again" : "",
                 wayland::ProtocolName(*r), timeoutSeconds_);
  // Seconds become milliseconds in 32 bits: 300 s is passed as 300000, and the largest timeout
  // that fits is 4294967 s.
  idle_ = conn_->Notify(
      static_cast<uint32_t>(timeoutSeconds_ * 1000),
      [this] {
        loop_.lockScreen.idle = true;
        Idled();
      },
      [this] {
        loop_.lockScreen.idle = false;
        // An idle report that Idled ignored left idleNow_ false, so its end switches nothing.
        if (idleNow_) Resumed();
      });
}

void IdleWatcher::Idled() {
  // At a lock screen with a look of its own, which is up: the screen goes
  // dark, and so do the lights; activity brings the look back.
  if (loop_.lockedLook && loop_.lockScreen.AtLock()) {
    // Set even when the lights are off already, so that activity still reaches Resumed and brings
    // the look back.
    idleNow_ = true;
    if (!loop_.lockScreen.lit) {
      return base::LogInfo("idle monitor: idle at the lock screen (the lights are off already)");
    }
    return loop_.Send(DisplayOff, Reason::kIdle, "idle monitor: idle at the lock screen");
  }
  // At a lock screen that only its unlock ends, or off already for a lock
  // or the screen saver: nothing to switch (and no resume to switch on).
  if (loop_.lockScreen.untilUnlock) {
    return base::LogInfo("idle monitor: idle (ignored: the session is locked)");
  }
  if (loop_.lockScreen.displayOff) {
    return base::LogInfo("idle monitor: idle (ignored: the lights are off already)");
  }
  idleNow_ = true;
  loop_.Send(DisplayOff, Reason::kIdle, "idle monitor: idle");
}

// Both idle_ and activity_ can lead here for the same activity. Clearing idleNow_ and dropping
// activity_ first lets whichever comes first act alone.
void IdleWatcher::Resumed() {
  idleNow_ = false;
  activity_.reset();
  if (loop_.lockedLook && loop_.lockScreen.AtLock()) {
    return loop_.Send(DisplayLocked, Reason::kResume, "idle monitor: resumed at the lock screen");
  }
  // The lock screen keeps the lights off.
  if (loop_.lockScreen.untilUnlock) {
    return base::LogInfo("idle monitor: resumed (ignored: the session is locked)");
  }
  loop_.Send(DisplayOn, Reason::kResume, "idle monitor: resumed");
}

// A connection that breaks before Ready counts as a failed try; one that was listening is always
// logged.
void IdleWatcher::Broken(const base::Error& e) {
  std::string line = fmt::format("idle monitor: Wayland connection lost: {}", e);
  if (!listening_) return Failed(line);
  base::LogWarning(line);
  quiet_ = true;
  again_ = true;
  End();
  Retry();
}

// Only the first failure is logged: quiet_ stays set for the tries that follow.
void IdleWatcher::Failed(const std::string& line) {
  if (!quiet_) base::LogWarning(line);
  quiet_ = true;
  End();
  Retry();
}

// Logged once per display name, apart from quiet_, so a different silent display is still
// reported. The name is taken before End destroys conn_.
void IdleWatcher::NoAnswer() {
  if (silent_ != conn_->Name()) {
    silent_ = conn_->Name();
    base::LogWarningf("idle monitor: Wayland display {} did not answer within {}",
                      base::Quote(silent_),
                      base::FormatDuration(std::chrono::microseconds(loop_.callTimeoutUsec)));
  }
  quiet_ = true;
  End();
  Retry();
}

// The current pause is used before it is advanced, so the first retry waits pauses.first.
void IdleWatcher::Retry() {
  Arm<&IdleWatcher::Try>(retryTimer_,
                         static_cast<uint64_t>(std::chrono::microseconds(pause_).count()));
  pause_ = NextPause(pause_, loop_.pauses);
}

// The method is a template argument because the timer callback is a plain function pointer and
// cannot capture it; only the watcher travels as userdata.
template <void (IdleWatcher::*Fn)()>
void IdleWatcher::Arm(sd_handle::Source& timer, uint64_t usec) {
  loop_.ArmOneShot(
      timer, usec,
      [](sd_event_source*, uint64_t, void* userdata) {
        (static_cast<IdleWatcher*>(userdata)->*Fn)();
        return 0;
      },
      this, "idle watcher");
}

// Notifications go before the connection they were made on, and so does source_, whose callbacks
// use conn_. The shared idle flag is cleared by hand because the handler that would do it is gone.
// Retrying is left to the caller.
void IdleWatcher::End() {
  listening_ = false;
  idleNow_ = false;
  loop_.lockScreen.idle = false;
  activity_.reset();
  idle_.reset();
  source_.reset();
  conn_.reset();
  if (answerTimer_) sd_event_source_set_enabled(answerTimer_.get(), SD_EVENT_OFF);
}
}  // namespace monitor
