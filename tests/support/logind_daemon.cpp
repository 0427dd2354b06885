// The shared set-up of the end-to-end tests against dbusmock's logind.
#include "support/logind_daemon.hpp"

#include <signal.h>

#include <algorithm>

namespace testsupport {

void LogindDaemonTest::StartLogind() {
  system = std::make_unique<TestBus>(BusType::System);
  ASSERT_TRUE(system->Ok()) << system->Error();
  logind.emplace(StartDbusmock(*system, {"--template", "logind"}));
  ASSERT_TRUE(WaitForName(*system, kLogin1));
}

// StartLogind must have run first, since the daemon's environment takes that bus's address.
// openrgbTable is pasted right before [relay], so a non-empty one has to end with a newline.
Command LogindDaemonTest::Daemon(const std::string& openrgbTable, const std::string& method) {
  std::string config =
      dir.Write("config.toml", "[openrgb]\n" + openrgbTable + "[relay]\ndevice = \"" + pty.Path() +
                                   "\"\n[monitor]\nmethod = \"" + method + "\"\n");
  Command c = Lumenwatch({"--config", config});
  c.env["PATH"] = openrgb.Dir() + ":/usr/bin:/bin";
  c.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
  c.env["DBUS_SYSTEM_BUS_ADDRESS"] = system->Address();
  return c;
}

std::string LogindDaemonTest::Inhibitors() {
  return system
      ->Run({"gdbus", "call", "--system", "-d", kLogin1, "-o", "/org/freedesktop/login1", "-m",
             "org.freedesktop.login1.Manager.ListInhibitors"})
      .output;
}

std::vector<std::string> LogindDaemonTest::DelayLocks() {
  // Each lock is a tuple that opens with its four quoted strings.
  const std::string text = Inhibitors();
  std::vector<std::string> out;
  // A lock printed as ('sleep', 'lumenwatch', 'why', 'delay', uint32 1000, uint32 42) becomes
  // sleep|lumenwatch|why|delay. The search resumes after the fourth string, which skips the two
  // numbers; with no lock nothing matches and the list stays empty.
  for (size_t pos = text.find("('"); pos != std::string::npos; pos = text.find("('", pos)) {
    std::string lock;
    size_t at = pos + 1;
    for (int i = 0; i < 4 && at != std::string::npos; ++i) {
      size_t open = text.find('\'', at);
      size_t close = open == std::string::npos ? open : text.find('\'', open + 1);
      if (close == std::string::npos) return out;
      lock += (i ? "|" : "") + text.substr(open + 1, close - open - 1);
      at = close + 1;
    }
    out.push_back(lock);
    pos = at;
  }
  // Sorting puts the shutdown lock before the sleep lock, the order kBothDelayLocks has.
  std::sort(out.begin(), out.end());
  return out;
}

void LogindDaemonTest::PrepareForSleep(bool sleeping) {
  RunResult r = DbusmockPrepareForSleep(*system, sleeping);
  ASSERT_EQ(0, r.status) << r.output;
}

std::string LogindDaemonTest::StopAndLog(Process& p) {
  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode) << o.err;
  return MaskLogPrefix(o.err);
}

}  // namespace testsupport
