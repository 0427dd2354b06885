// The shared set-up of the end-to-end tests against dbusmock's logind.
#include "support/logind_daemon.hpp"

#include <signal.h>

#include <algorithm>
#include <regex>

namespace testsupport {

void LogindDaemonTest::StartLogind() {
  system = std::make_unique<TestBus>(BusType::System);
  ASSERT_TRUE(system->Ok()) << system->Error();
  logind.emplace(StartDbusmock(*system, {"--template", "logind"}));
  ASSERT_TRUE(WaitForName(*system, kLogin1));
}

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
  static const std::regex kLock("\\('([^']*)', '([^']*)', '([^']*)', '([^']*)'");
  std::string text = Inhibitors();
  std::vector<std::string> out;
  for (std::sregex_iterator m(text.begin(), text.end(), kLock), end; m != end; ++m) {
    out.push_back((*m)[1].str() + "|" + (*m)[2].str() + "|" + (*m)[3].str() + "|" + (*m)[4].str());
  }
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
