// The screen-saver watcher: on the session bus, the ActiveChanged signal of
// each interface of Monitor.Screensavers, turned into DisplayOff (active)
// and DisplayOn (not active). A session bus that only dbus-launch can give
// is launched on a thread of its own, so that the loop goes on meanwhile.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "dbus/dbus.hpp"
#include "monitor/bus_link.hpp"
#include "monitor/shared.hpp"

namespace monitor {

class ScreenSaverWatcher {
 public:
  ScreenSaverWatcher(MonitorLoop& loop, const std::vector<std::string>& interfaces);
  ~ScreenSaverWatcher();
  void Start();

 private:
  void Launched();

  // One rule per configured interface, in order, each after the previous
  // one's reply; a failure is logged and the next rule follows.
  void AddRule(size_t i, bool again);
  void Listen(bool again);

  // A signal counts only under one of the configured interfaces.
  void OnSignal(const dbus::Message& s);

  MonitorLoop& loop_;
  const std::vector<std::string>& interfaces_;
  BusLink link_;
  dbus::Slot rule_;  // the match rule being added
  base::Fd launchDone_;
  sd_handle::Source launchSource_;
  std::thread launcher_;
  base::Result<std::string> launched_ = base::Fail(base::Error("not launched"));
};

}  // namespace monitor
