// The shared set-up of the end-to-end tests against dbusmock's logind.
#include "support/logind_daemon.hpp"

#include <signal.h>

namespace testsupport {

// The mock needs a running bus, and waiting for its name keeps a test from calling logind too
// early. A failed assertion returns from this method only, so the caller has to check for fatal
// failures itself.
void LogindDaemonTest::StartLogind() {
  system = std::make_unique<TestBus>(BusType::System);
  ASSERT_TRUE(system->Ok()) << system->Error();
  logind.emplace(StartDbusmock(*system, {"--template", "logind"}));
  ASSERT_TRUE(WaitForName(*system, kLogin1));
}

// Needs StartLogind first, for the system bus address. The table body is placed directly before
// "[relay]", so a non-empty one must end with a newline.
Command LogindDaemonTest::Daemon(const std::string& openrgbTable, const std::string& method) {
  std::string config =
      dir.Write("config.toml", "[openrgb]\n" + openrgbTable + "[relay]\ndevice = \"" + pty.Path() +
                                   "\"\n[monitor]\nmethod = \"" + method + "\"\n");
  Command c = Lumenwatch({"--config", config});
  c.env["PATH"] = openrgb.Dir() + ":/usr/bin:/bin";
  // A socket path that does not exist keeps the daemon off the session bus of whoever runs the
  // tests.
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
