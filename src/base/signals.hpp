// The signals that end the daemon, SIGINT and SIGTERM, in one place: the
// daemon blocks them in every thread and the monitor's loop takes them
// (HACKING.md, "Threads and event loop").
#pragma once

#include <signal.h>

namespace base {

inline constexpr int kShutdownSignals[] = {SIGINT, SIGTERM};

// kShutdownSignals as a signal set.
inline sigset_t ShutdownSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kShutdownSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace base
