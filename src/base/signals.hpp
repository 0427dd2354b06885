// The signals the daemon takes on its monitor's loop, in one place: SIGINT
// and SIGTERM end it, SIGHUP makes it read its configuration again. The
// daemon blocks them in every thread and the monitor's loop takes them
// (HACKING.md, "Threads and event loop").
#pragma once

#include <signal.h>

namespace base {

inline constexpr int kDaemonSignals[] = {SIGINT, SIGTERM, SIGHUP};

// kDaemonSignals as a signal set.
inline sigset_t DaemonSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kDaemonSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace base
