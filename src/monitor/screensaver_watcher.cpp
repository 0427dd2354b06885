// The screen-saver watcher: its match rules, one per configured interface,
// and the ActiveChanged signals they let through.
#include "monitor/screensaver_watcher.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/log.hpp"
#include "dbus/bus_address.hpp"

namespace monitor {
namespace {

// The match rule for one screen-saver interface of Monitor.Screensavers.
std::string ScreenSaverRule(const std::string& interface) {
  return fmt::format("type='signal',interface='{}',member='ActiveChanged'", interface);
}

}  // namespace

// Each time the link reports a connection, the rule chain starts again at index 0; the last
// callback empties rule_. The interfaces vector is held by reference, so it must outlive the
// watcher.
ScreenSaverWatcher::ScreenSaverWatcher(MonitorLoop& loop,
                                       const std::vector<std::string>& interfaces)
    : loop_(loop),
      interfaces_(interfaces),
      link_(
          loop, "screensaver monitor", "session", [this](bool again) { AddRule(0, again); },
          [this] { rule_ = {}; }) {}

// Destroying a joinable std::thread ends the process, and the thread writes to members, so this
// waits until the launch has returned.
ScreenSaverWatcher::~ScreenSaverWatcher() {
  if (launcher_.joinable()) launcher_.join();
}

void ScreenSaverWatcher::Start() {
  if (auto addr = dbus::SessionBusAddressWithoutLaunch()) return link_.Open(*addr);
  // The last resort runs dbus-launch, which may take a while: on a thread
  // of its own, so that the loop goes on meanwhile.
  auto done = base::NewEventFd("monitor");
  if (!done) return loop_.Fail(done.error());
  // The event fd and its source must be in place before the thread starts, because the thread
  // wakes the loop through launchDone_.
  launchDone_ = std::move(*done);
  auto source = WatchEventFd<ScreenSaverWatcher, &ScreenSaverWatcher::Launched>(
      loop_.event, launchDone_.Get(), this);
  if (!source) return loop_.Fail(source.error());
  launchSource_ = std::move(*source);
  launcher_ = std::thread([this] {
    // Written before the wake and read in Launched() only after the join, so launched_ needs no
    // lock.
    launched_ = dbus::LaunchSessionBus();
    base::WakeEventFd(launchDone_.Get());
  });
}

void ScreenSaverWatcher::Launched() {
  launcher_.join();
  launchSource_.reset();
  if (!launched_) return link_.Failed(launched_.error());
  link_.Open(*launched_);
}

// Recursion through the replies: with two interfaces, i runs 0, 1, 2, and 2 leads to Listen(). An
// empty list goes there at once.
void ScreenSaverWatcher::AddRule(size_t i, bool again) {
  if (i == interfaces_.size()) return Listen(again);
  std::string rule = ScreenSaverRule(interfaces_[i]);
  auto done = [this, i, rule, again](base::Result<void> r) {
    if (!r) {
      base::LogWarningf("screensaver monitor: AddMatch failed for {}: {}", base::Quote(rule),
                        r.error());
    }
    AddRule(i + 1, again);
  };
  rule_ = link_.Conn().AddMatch(rule, done);
}

void ScreenSaverWatcher::Listen(bool again) {
  link_.Conn().OnSignal([this](const dbus::Message& s) { OnSignal(s); });
  if (again) return link_.Reconnected();
  base::LogInfo("screensaver monitor: listening for ActiveChanged signals");
}

void ScreenSaverWatcher::OnSignal(const dbus::Message& s) {
  if (s.Member() != "ActiveChanged" ||
      std::find(interfaces_.begin(), interfaces_.end(), s.Interface()) == interfaces_.end()) {
    return;
  }
  // A signal without a readable boolean is dropped and leaves the lock state as it was.
  auto active = s.Bool();
  if (!active) return;
  if (*active) {
    loop_.lockScreen.screenSaver = true;
    loop_.SendLock(Reason::kScreenSaver, "screensaver monitor: screen locked/blanked");
    loop_.lockScreen.displayOff = true;
  } else {
    // The screen saver's end counts as an unlock even if LockedHint is still true, so it ends that
    // hold as well as its own.
    loop_.lockScreen.untilUnlock = false;
    loop_.lockScreen.screenSaver = false;
    loop_.Send(DisplayOn, Reason::kScreenSaver, "screensaver monitor: screen unlocked/unblanked");
  }
}
}  // namespace monitor
