// The daemon mode of the entry: starts the display and sleep monitor,
// switches the lights on, turns each display event into one switch, tries a
// failed switch again until it works, reads its configuration again on
// SIGHUP, and stops on SIGINT or SIGTERM, leaving the lights as they are.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "config/config.hpp"
#include "controller/controller.hpp"
#include "monitor/monitor.hpp"

// Where the daemon's configuration comes from, for reading it again.
struct ConfigSource {
  // Whether the command line named the file, `path`; if not, the file is
  // config::DefaultPath(), looked up again at every reload.
  bool given = false;
  std::string path;
};

// Runs the daemon with the loaded configuration (copied). On SIGHUP it logs
// "reloading configuration from PATH" and loads the file again as at start,
// warnings included. A SIGHUP cuts the switch under way short, as a newer
// event does (but not the switch-off of a sleep or shutdown, which it waits
// for). A file that loads replaces the settings for the next switch: the
// controller is built again (its set-up lines are logged again; OpenRGB is
// probed within its first switch, as at start, so the reload waits for no
// server) and, when the [monitor] settings changed, the monitor is stopped
// and started again with them. A file that does not load logs "failed to
// reload config: ERROR (keeping the settings in use)" and changes nothing
// else. Either way an output that failed (or whose switch the reload cut
// short) is tried again at once, with the settings in use then. Never returns: ends the process
// with _exit(0) after a SIGINT or SIGTERM.
[[noreturn]] void RunDaemon(const config::Config& cfg, const ConfigSource& source);

namespace daemon_loop {

using Clock = std::chrono::steady_clock;

// The pauses before a failed switch is tried again: the first, doubled after
// every round that fails again, up to the longest.
struct RetryPauses {
  std::chrono::milliseconds first{10'000};
  std::chrono::milliseconds longest{300'000};
};

// How long one retry round may take: long enough for a run of `openrgb`
// that works (about a second), short enough that a sleep coming meanwhile
// still finds most of its window.
inline constexpr std::chrono::milliseconds kRetryRoundLimit{2'000};

// How long the switch-off of a sleep or shutdown may take when its event
// carries no deadline: logind's default window less a margin.
inline constexpr std::chrono::milliseconds kDefaultGoingDownWindow{4'500};

// What the loop tells after each switch and retry round (the daemon's bus
// service shows it): the state it switched to and why, each output's last
// error (nullopt: its last switch worked), the ticket of the event handled
// (a request's reply goes to it, with `failure`, the joined error, when the
// switch failed) and the kinds of delay lock it still holds.
struct Switched {
  bool on = true;
  bool locked = false;  // off, but in the lock screen's look
  monitor::Reason reason = monitor::Reason::kStartup;
  bool retry = false;  // a retry round: only the outputs' errors changed
  std::optional<std::string> openrgbError, relayError;
  uint64_t ticket = 0;
  std::optional<std::string> failure;
  std::vector<std::string> locks;
};

// What the loop knows between events: the state the lights should have, and
// which outputs have not reached it yet. Used by the daemon's main thread
// alone. (A class of its own for its unit tests.)
class Loop {
 public:
  explicit Loop(controller::Controller& ctl, RetryPauses pauses = RetryPauses{})
      : ctl_(&ctl), pauses_(pauses) {}

  // Switches from now on, retries of what failed included, go to `ctl` (the
  // controller of a reloaded configuration); what the loop knows stays.
  void Use(controller::Controller& ctl) { ctl_ = &ctl; }

  // Called on the loop's thread after every switch and retry round.
  void OnSwitched(std::function<void(const Switched&)> f) { onSwitched_ = std::move(f); }

  // The start-up switch-on: "startup — enabling LEDs", one switch, and its
  // error line when it fails. A stop requested on `cut` (the next event
  // waits) cuts its OpenRGB part short, which is logged as "openrgb:
  // enabling LEDs at startup cut short by a newer event" and tried again
  // like a failure. The same holds for Handle and Retry.
  void Startup(std::stop_token cut = {});

  // One event taken from the queue: DisplayOn or DisplayOff gives its log
  // line and one switch of every output (and its error line when that
  // fails); DisplayLocked the same toward the lock screen's look (the relay
  // off, OpenRGB as openrgb.locked says: "display LOCKED — LEDs to the
  // lock screen's look", kept for openrgb.locked_for; with "off", "display
  // LOCKED — disabling LEDs" and a switch-off); any other value does
  // nothing. The switch-off of a sleep or
  // shutdown (a DisplayOff marked suspending, or carrying a sleep delay
  // lock) ends by the item's deadline, or kDefaultGoingDownWindow after it
  // is taken when it has none. The item, with the lock it may carry, is
  // released right after the switch returns; when the next event cut that
  // switch-off short, the lock and the deadline pass to the next DisplayOff
  // (and are released after its switch) or are released at a DisplayOn.
  void Handle(monitor::EventItem item, std::stop_token cut = {});

  // Whether Handle(item) is the switch-off of a sleep or shutdown: a
  // DisplayOff marked suspending, carrying a delay lock, or taking over the
  // lock of a switch-off cut short.
  bool GoingDown(const monitor::EventItem& item) const;

  // A reload is over (after Use when its file loaded): the outputs that
  // failed (a switch the reload cut short included) are due to be tried
  // again now, and the pauses begin again from the first.
  void Reloaded();

  // When the outputs that failed are to be tried again; nullopt when there
  // is nothing to retry (all switched, or the system is going down).
  std::optional<Clock::time_point> RetryDue() const;

  // When the loop has something to do without an event: the retry round or
  // the end of the lock screen's look (openrgb.locked_for after it was
  // shown), whichever comes first; nullopt for neither.
  std::optional<Clock::time_point> NextDue() const;

  // What is due at NextDue: the lock screen's look, shown for locked_for,
  // gives way to off ("locked for 30s — disabling LEDs", one switch), or
  // else the retry round (Retry).
  void Due(std::stop_token cut = {});

  // One round: one try of each output that failed, toward the state wanted
  // now, within kRetryRoundLimit. An output that works logs "NAME: retry worked, LEDs enabled" (or
  // disabled); one that fails with a new error logs "error enabling LEDs on
  // retry: [NAME: ERROR]"; the same failure again logs nothing, and so does
  // one cut short but the line "openrgb: retry cut short by a newer event".
  // The pause to the next round doubles, up to the longest.
  void Retry(std::stop_token cut = {});

 private:
  // Notes what a switch toward `on` (or, with `locked`, the lock screen's
  // look) left undone and when to try again.
  void RecordOutcome(bool on, bool locked, const controller::SwitchResult& r, bool goingDown);
  // Tells onSwitched_ of the switch of `item`'s reason and ticket.
  void Tell(monitor::Reason reason, uint64_t ticket, const controller::SwitchResult& r, bool retry);

  controller::Controller* ctl_;
  RetryPauses pauses_;
  bool on_ = true;  // the state wanted now
  // With on_ false: the state wanted is the lock screen's look, until
  // lockedUntil_ (none: until the next event).
  bool locked_ = false;
  std::optional<Clock::time_point> lockedUntil_;
  bool beforeSleep_ = true;  // on_ when the last sleep or shutdown began
  monitor::Reason reason_ = monitor::Reason::kStartup;
  uint64_t ticket_ = 0;
  // Each output's last error, as the bus service shows it.
  std::optional<std::string> openrgbLast_, relayLast_;
  std::function<void(const Switched&)> onSwitched_;
  // No event since the start-up switch-on: its retries still leave an
  // OpenRGB device without a recorded look as it is.
  bool starting_ = false;
  // Outputs still to be switched, with the error they last failed with.
  std::optional<std::string> openrgbFailed_, relayFailed_;
  std::chrono::milliseconds pause_{0};
  std::optional<Clock::time_point> due_;
  // What the switch-off of a sleep or shutdown cut short by the next event
  // passes on: its delay locks and deadline go to the next DisplayOff, whose
  // switch-off releases them, or are let go at a DisplayOn.
  struct Carried {
    std::vector<base::Fd> locks;
    std::vector<std::string> kinds;  // of each lock: "sleep" or "shutdown"
    std::optional<Clock::time_point> deadline;
  } carried_;
};

}  // namespace daemon_loop
