// The daemon loop. Start-up switches the lights on; then the monitor runs on
// a thread of its own, putting display events on the event queue and SIGINT
// and SIGTERM on a queue of process signals, and the loop takes one item at a
// time from either. Each event gives exactly one SetLEDs call, in order; a
// process signal ends the process with status 0, leaving the lights as they
// are and waiting for no thread. The threads, the queues and the signal mask
// are described in HACKING.md, "Threads and event loop".
#include "daemon.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "controller/controller.hpp"
#include "monitor/monitor.hpp"

namespace {

using SignalQueue = base::Queue<int>;

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// From here on SIGINT and SIGTERM no longer end the process: they stay
// pending until the monitor's loop takes them. Must run while the calling
// thread is the only one.
void BlockSignals() {
  const sigset_t set = ShutdownSignals();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    base::Fatalf("block SIGINT and SIGTERM: {}", std::strerror(err));
  }
}

[[noreturn]] void Shutdown(int sig, std::stop_source& ctx, controller::Controller& ctl) {
  base::Logf("received {}, shutting down", base::SignalName(sig));
  ctx.request_stop();
  ctl.Close();
  // The monitor's thread ends with the process; nothing waits for it.
  ::_exit(0);
}

}  // namespace

namespace daemon_loop {

void HandleEvent(controller::Controller& ctl, monitor::EventItem item) {
  switch (item.event) {
    case monitor::DisplayOn:
      base::Log("display ON \u2014 enabling LEDs");
      if (auto r = ctl.SetLEDs(true); !r) base::Logf("error enabling LEDs: {}", r.error());
      break;
    case monitor::DisplayOff:
      base::Log("display OFF \u2014 disabling LEDs");
      if (auto r = ctl.SetLEDs(false); !r) base::Logf("error disabling LEDs: {}", r.error());
      break;
  }
  item.sleepLock.Reset();
}

}  // namespace daemon_loop

void RunDaemon(const config::Config& cfg) {
  base::Logf("lumenwatch starting (relay={})", cfg.Relay.Device);
  controller::Controller ctl = controller::New(cfg);
  base::Log("startup \u2014 enabling LEDs");
  if (auto r = ctl.SetLEDs(true); !r) base::Logf("error enabling LEDs at startup: {}", r.error());

  // GCC 12 gives a false -Wmaybe-uninitialized for a stop_source on the
  // stack (it passes *this to its state's constructor); one on the heap,
  // alive until the process ends, has no such trouble.
  std::stop_source& ctx = *new std::stop_source();
  SignalQueue signals(1);
  BlockSignals();
  monitor::EventQueue events(16);
  monitor::Monitor mon = monitor::New(cfg, events);
  // Detached: shutdown waits for neither Run nor its watchers.
  std::thread([&mon, &signals, token = ctx.get_token()] {
    // Full: a signal is already waiting; this one is dropped.
    mon.Run(token, [&signals](int sig) { signals.TrySend(sig); });
  }).detach();
  base::Log("daemon running, waiting for display events");

  for (;;) {
    std::variant<int, monitor::EventItem> item = base::SelectReceive(signals, events);
    if (item.index() == 0) Shutdown(std::get<0>(item), ctx, ctl);
    daemon_loop::HandleEvent(ctl, std::get<1>(std::move(item)));
  }
}
