// Reloads that must not hold anything up, end to end: the built daemon on a
// private system bus with python3-dbusmock's logind, a pty as the relay and
// the stand-in SDK server. A reload with a server that does not answer, then
// a sleep (the relay's frame comes at once and the lock goes by the
// switch-off's deadline); a reload while a switch retries a wrong port (the
// new port switches at once); a FIFO at the configuration path at a reload
// (refused, the daemon goes on).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/fake_openrgb_server.hpp"
#include "support/logind_daemon.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {
namespace {

const std::string kRunning = "LOG daemon running, waiting for display events\n";
const std::string kListening = "LOG logind monitor: listening for PrepareForSleep signals\n";

class ReloadTest : public LogindDaemonTest {
 protected:
  void SetUp() override { StartLogind(); }

  std::string Config() const { return dir.Path() + "/config.toml"; }

  static std::string SdkTable(const std::string& host, int port) {
    return "transport = \"sdk\"\nhost = \"" + host + "\"\nport = " + std::to_string(port) + "\n";
  }

  // Up, listening, the start-up switch-on over and the lock held.
  void WaitReady(Process& p) {
    ASSERT_TRUE(p.WaitForErr(kListening.substr(4))) << p.Err();
    ASSERT_TRUE(p.WaitForErr(kRunning.substr(4))) << p.Err();
    EXPECT_EQ(kRelayOn, pty.ReadHex(4));
    ASSERT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();
  }

  // The log after the start-up, without the watcher's listening line (which
  // comes from its own thread).
  static std::string AfterStartup(std::string log) {
    if (size_t at = log.find(kListening); at != std::string::npos) log.erase(at, kListening.size());
    const size_t at = log.find(kRunning);
    return at == std::string::npos ? log : log.substr(at + kRunning.size());
  }
};

// The server stops answering, the configuration is reloaded, and the system
// goes to sleep: the reload waits for no server (the new controller probes
// within its first switch, on the OpenRGB thread), so the sleep's relay
// frame comes at once, and the lock goes when the switch-off's deadline
// ends it, with the error saying why.
TEST_F(ReloadTest, ReloadWithASilentServerThenSleep) {
  sdk::Options o;
  o.devices = {sdk::StaticDevice("Strip", 10)};
  FakeOpenRGBServer server(o);
  const std::string addr = server.Host() + ":" + std::to_string(server.Port());
  Process p(Daemon(SdkTable(server.Host(), server.Port())));
  WaitReady(p);
  server.AddFault(sdk::NoReply(sdk::Match{}));
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForErr(" channel 1\n", 10s, 2)) << p.Err();
  PrepareForSleep(true);
  EXPECT_EQ(kRelayOff, pty.ReadHex(4));
  EXPECT_EQ(kBothDelayLocks, DelayLocks()) << "OpenRGB is still being switched";
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kShutdownLockAlone; })) << Inhibitors();
  const std::string tail = AfterStartup(StopAndLog(p));
  EXPECT_TRUE(MatchesWithDurations(
      tail, "LOG reloading configuration from " + Config() +
                "\n"
                "LOG relay: configured on " +
                pty.Path() +
                " channel 1\n"
                "LOG logind monitor: system preparing to sleep\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG warning: openrgb unavailable: " +
                addr +
                ": no answer within {time}\n"
                "LOG error disabling LEDs: [openrgb: out of time before the first try]\n"
                "LOG received terminated, shutting down\n"))
      << tail;
}

// The start-up switch-on retries a port where no server listens; the file
// is corrected and reloaded: the reload cuts the retrying switch short and
// the corrected settings switch the server's device on at once.
TEST_F(ReloadTest, ReloadDuringARetryingSwitchUsesTheNewSettingsAtOnce) {
  sdk::Options o;
  o.devices = {sdk::StaticDevice("Strip", 10)};
  FakeOpenRGBServer server(o);
  // Port 1 on loopback: refused at once.
  Process p(Daemon(SdkTable(server.Host(), 1)));
  ASSERT_TRUE(p.WaitForErr("retrying in")) << p.Err();
  Daemon(SdkTable(server.Host(), server.Port()));
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForErr("openrgb: retry worked, LEDs enabled\n")) << p.Err();
  EXPECT_EQ(0xFFFFFFu, server.Snapshot().devices.at(0).modes.at(1).colors.at(0)) << "switched on";
  std::string log = StopAndLog(p);
  // The watcher's listening line comes from its own thread: its place among
  // the start-up lines is not fixed.
  if (size_t at = log.find(kListening); at != std::string::npos) log.erase(at, kListening.size());
  const std::string refused = "connect " + server.Host() + ":1: Connection refused";
  const std::string tail = AfterStartup(log);
  EXPECT_TRUE(MatchesWithDurations(tail, "LOG reloading configuration from " + Config() +
                                             "\n"
                                             "LOG relay: configured on " +
                                             pty.Path() +
                                             " channel 1\n"
                                             "LOG openrgb: connected to " +
                                             server.Host() + ":" + std::to_string(server.Port()) +
                                             " (protocol 5, 1 devices)\n"
                                             "LOG openrgb: retry worked, LEDs enabled\n"
                                             "LOG received terminated, shutting down\n"))
      << log;
  EXPECT_NE(
      std::string::npos,
      log.find("LOG openrgb: enabling LEDs at startup cut short by a newer event\n" + kRunning))
      << log;
}

// A FIFO put at the configuration path is refused at the reload without
// waiting for a writer: a warning, the settings in use kept, and a sleep
// still switches the lights off and lets the lock go.
TEST_F(ReloadTest, FifoAtTheConfigurationPathAtAReload) {
  Process p(Daemon());
  WaitReady(p);
  ASSERT_EQ(0, ::unlink(Config().c_str()));
  ASSERT_EQ(0, ::mkfifo(Config().c_str(), 0600));
  p.Signal(SIGHUP);
  const std::string failed = "failed to reload config: read config: " + Config() +
                             ": a FIFO, not a regular file (keeping the settings in use)\n";
  ASSERT_TRUE(p.WaitForErr(failed)) << p.Err();
  PrepareForSleep(true);
  EXPECT_EQ(kRelayOff, pty.ReadHex(4));
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kShutdownLockAlone; })) << Inhibitors();
  EXPECT_EQ("LOG reloading configuration from " + Config() + "\nLOG " + failed +
                "LOG logind monitor: system preparing to sleep\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG received terminated, shutting down\n",
            AfterStartup(StopAndLog(p)));
  std::vector<std::string> colors;
  for (const auto& call : openrgb.Calls()) colors.push_back(call.back());
  EXPECT_EQ((std::vector<std::string>{"--list-devices", "FFFFFF", "000000"}), colors);
}

}  // namespace
}  // namespace testsupport
