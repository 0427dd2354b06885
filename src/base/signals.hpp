// The signals the daemon takes on its monitor's loop, in one place: SIGINT
// and SIGTERM end it, SIGHUP makes it read its configuration again. The
// daemon blocks them in every thread and the monitor's loop takes them
// (HACKING.md, "Threads and event loop").
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace base {

inline constexpr int kDaemonSignals[] = {SIGINT, SIGTERM, SIGHUP};

// kDaemonSignals as a signal set.
inline sigset_t DaemonSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kDaemonSignals) sigaddset(&set, sig);
  return set;
}

// Ends the process by `sig` with its default effect, as an uncaught signal
// would: no message, the signal as the cause of death.
[[noreturn]] inline void EndBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default effect of each ends the process
}

}  // namespace base
