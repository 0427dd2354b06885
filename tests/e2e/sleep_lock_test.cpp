// The logind sleep delay lock, end to end: the built daemon against a private
// system bus with python3-dbusmock's logind (whose Inhibit hands out a real
// descriptor and whose ListInhibitors shows the locks held), a pty as the
// relay and the stand-in openrgb on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/fake_logind.hpp"
#include "support/fake_openrgb.hpp"
#include "support/logind_daemon.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {
namespace {

class DaemonSleepLockTest : public LogindDaemonTest {
 protected:
  // Waits for the watcher to listen and the start-up switch-on to be over.
  void WaitListening(Process& p) {
    ASSERT_TRUE(p.WaitForErr("logind monitor: listening for PrepareForSleep signals\n")) << p.Err();
    ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
    EXPECT_EQ(kRelayOn, pty.ReadHex(4));
  }
};

// Both locks held from start-up on; the sleep lock held while the switch-off
// runs, released right after it, once the relay frame is out, and held again
// (exactly one) after the wake; the shutdown lock held throughout.
TEST_F(DaemonSleepLockTest, HeldUntilTheLightsAreOffAndRetakenAfterTheWake) {
  StartLogind();
  // The colour command for "off" says when it has begun and then lasts until
  // the test lets it go (it gives up after about 20 s).
  openrgb.Script(
      {"case \"$*\" in *000000*) touch \"$d/off-begun\"; i=0; "
       "while [ ! -e \"$d/go\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done;; esac"});
  Process p(Daemon());
  WaitListening(p);
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();

  PrepareForSleep(true);
  const std::string begun = openrgb.Dir() + "/off-begun";
  ASSERT_TRUE(Eventually([&] { return ::access(begun.c_str(), F_OK) == 0; }));
  EXPECT_EQ(kBothDelayLocks, DelayLocks());      // the switch-off is running
  std::ofstream(openrgb.Dir() + "/go").close();  // lets it finish
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kShutdownLockAlone; })) << Inhibitors();
  // The relay frame went out before the lock was released: it is there now.
  // (The read returns at once; the short limit only guards a missing frame.)
  EXPECT_EQ(kRelayOff, pty.ReadHex(4, std::chrono::milliseconds(100)));

  PrepareForSleep(false);
  EXPECT_EQ(kRelayOn, pty.ReadHex(4));
  EXPECT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();

  std::string log = StopAndLog(p);
  EXPECT_EQ(std::string::npos, log.find("no sleep delay lock")) << log;
  const std::string tail =
      "LOG logind monitor: system preparing to sleep\n"
      "LOG display OFF \u2014 disabling LEDs\n"
      "LOG logind monitor: system woke up\n"
      "LOG display ON \u2014 enabling LEDs\n"
      "LOG received terminated, shutting down\n";
  EXPECT_TRUE(log.ends_with(tail)) << log;
  // The lock ended with the process.
  EXPECT_TRUE(Eventually([&] { return DelayLocks().empty(); })) << Inhibitors();
}

// The spawned openrgb inherits no descriptor but 0, 1 and 2, so it does not
// hold the lock (which the daemon holds while it runs the switch-off).
TEST_F(DaemonSleepLockTest, SpawnedOpenrgbDoesNotHoldTheLock) {
  StartLogind();
  // find runs as a child of the script's shell and lists the shell's
  // descriptors: those it got from the daemon, plus the script it reads
  // (find writes the file itself: a shell redirection would
  // change them).
  openrgb.Script({"find /proc/$$/fd -mindepth 1 -fprintf \"$d/fds.$n\" '%f %l\\n'"});
  Process p(Daemon());
  WaitListening(p);
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();
  PrepareForSleep(true);
  EXPECT_EQ(kRelayOff, pty.ReadHex(4));
  // The lock goes once the switch-off is over, openrgb's run included.
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kShutdownLockAlone; })) << Inhibitors();
  // Calls: probe, start-up colour, the switch-off.
  std::string fds = ReadFile(openrgb.Dir() + "/fds.3");
  std::istringstream lines(fds);
  std::vector<std::string> kept;
  std::string pipe;
  for (std::string line; std::getline(lines, line);) {
    std::string target = line.substr(line.find(' ') + 1);
    if (target == openrgb.Bin()) continue;  // the shell's own
    kept.push_back(line);
    if (line.starts_with("1 ")) pipe = target;
  }
  EXPECT_TRUE(pipe.starts_with("pipe:")) << fds;
  EXPECT_EQ((std::vector<std::string>{"0 /dev/null", "1 " + pipe, "2 " + pipe}), kept) << fds;
  p.Signal(SIGTERM);
  EXPECT_EQ(0, p.Wait().exitCode);
}

// A logind without Inhibit (a plain stand-in that owns the name; dbusmock's
// plain mock would answer with a Python traceback as the error text): one
// warning line per lock (and one for the session), and the daemon still
// switches on sleep and wake; the wake tries the sleep lock again (one more
// line).
TEST_F(DaemonSleepLockTest, LogindWithoutInhibitWarnsAndStillSwitches) {
  system = std::make_unique<TestBus>(BusType::System);
  ASSERT_TRUE(system->Ok()) << system->Error();
  FakeLogind plain(*system, /*withInhibit=*/false);
  ASSERT_TRUE(plain.Ok());
  Process p(Daemon());
  WaitListening(p);
  const std::string warning =
      "LOG logind monitor: no sleep delay lock: org.freedesktop.DBus.Error.UnknownObject: Unknown "
      "object '/org/freedesktop/login1'.\n";
  const std::string shutdownWarning =
      "LOG logind monitor: no shutdown delay lock: org.freedesktop.DBus.Error.UnknownObject: "
      "Unknown object '/org/freedesktop/login1'.\n";
  // Without the manager's object there is no session to follow either.
  const std::string noSession =
      "LOG logind monitor: no session to follow: org.freedesktop.DBus.Error.UnknownObject: "
      "Unknown object '/org/freedesktop/login1'.\n";
  ASSERT_TRUE(p.WaitForErr("no sleep delay lock")) << p.Err();
  ASSERT_TRUE(p.WaitForErr("no shutdown delay lock")) << p.Err();
  ASSERT_TRUE(p.WaitForErr("no session to follow")) << p.Err();
  ASSERT_TRUE(plain.PrepareForSleep(true));
  EXPECT_EQ(kRelayOff, pty.ReadHex(4));
  ASSERT_TRUE(plain.PrepareForSleep(false));
  EXPECT_EQ(kRelayOn, pty.ReadHex(4));
  ASSERT_TRUE(p.WaitForErr("no sleep delay lock", 10s, 2)) << p.Err();
  // The wake may come while OpenRGB is still being switched off.
  std::string log = WithoutCutShort(StopAndLog(p));
  // The first warning comes from the watcher's thread during start-up: its
  // place among the start-up lines is not fixed.
  ASSERT_NE(std::string::npos, log.find(warning)) << log;
  log.erase(log.find(warning), warning.size());
  ASSERT_NE(std::string::npos, log.find(shutdownWarning)) << log;
  log.erase(log.find(shutdownWarning), shutdownWarning.size());
  // So does the session's line: the session is asked for once listening.
  ASSERT_NE(std::string::npos, log.find(noSession)) << log;
  log.erase(log.find(noSession), noSession.size());
  // And the listening line itself.
  const std::string listening = "LOG logind monitor: listening for PrepareForSleep signals\n";
  ASSERT_NE(std::string::npos, log.find(listening)) << log;
  log.erase(log.find(listening), listening.size());
  const std::string running = "LOG daemon running, waiting for display events\n";
  std::string after = log.substr(log.find(running) + running.size());
  // The loop's line for the wake and the watcher's retry come from two
  // threads at about the same time: either order.
  const std::string head =
      "LOG logind monitor: system preparing to sleep\n"
      "LOG display OFF \u2014 disabling LEDs\n"
      "LOG logind monitor: system woke up\n";
  const std::string on = "LOG display ON \u2014 enabling LEDs\n";
  const std::string end = "LOG received terminated, shutting down\n";
  EXPECT_TRUE(after == head + on + warning + end || after == head + warning + on + end) << after;
}

// A logind that refuses a combined what, as logind refuses it to a user
// service: both locks are granted, each asked for alone, and each is
// released by its own switch-off, once the relay frame is out.
TEST_F(DaemonSleepLockTest, EachLockIsTakenAloneAndReleasedByItsOwnSwitchOff) {
  system = std::make_unique<TestBus>(BusType::System);
  ASSERT_TRUE(system->Ok()) << system->Error();
  FakeLogind strict(*system);
  ASSERT_TRUE(strict.Ok());
  Process p(Daemon());
  WaitListening(p);
  ASSERT_TRUE(Eventually([&] { return strict.HeldLocks() == 2; }));
  EXPECT_EQ((std::vector<std::string>{kSleepDelayLock, kShutdownDelayLock}), strict.InhibitCalls());
  ASSERT_TRUE(strict.PrepareForSleep(true));
  EXPECT_EQ(kRelayOff, pty.ReadHex(4));
  EXPECT_TRUE(strict.WaitReleased(10s, "sleep"));
  EXPECT_EQ(1, strict.HeldLocks("shutdown"));
  ASSERT_TRUE(strict.PrepareForShutdown(true));
  EXPECT_EQ(kRelayOff, pty.ReadHex(4));
  EXPECT_TRUE(strict.WaitReleased(10s, "shutdown"));
  std::string log = StopAndLog(p);
  EXPECT_EQ(std::string::npos, log.find("delay lock")) << log;
  EXPECT_TRUE(
      log.ends_with("LOG logind monitor: system preparing to sleep\n"
                    "LOG display OFF \u2014 disabling LEDs\n"
                    "LOG logind monitor: system shutting down\n"
                    "LOG display OFF \u2014 disabling LEDs\n"
                    "LOG received terminated, shutting down\n"))
      << log;
}

// A logind that owns the name but never answers a method call: the lock
// request waits (its time limit is 10 s) while sleep, wake and SIGTERM are
// all served at once.
TEST_F(DaemonSleepLockTest, LogindThatNeverAnswersHoldsUpNothing) {
  system = std::make_unique<TestBus>(BusType::System);
  ASSERT_TRUE(system->Ok()) << system->Error();
  Peer silent(system->Address());  // never reads what it is sent
  ASSERT_TRUE(silent.RequestName(kLogin1));
  Process p(Daemon());
  WaitListening(p);
  ASSERT_TRUE(silent.PrepareForSleep(true));
  EXPECT_EQ(kRelayOff, pty.ReadHex(4));
  ASSERT_TRUE(silent.PrepareForSleep(false));
  EXPECT_EQ(kRelayOn, pty.ReadHex(4));
  // The wake may come while OpenRGB is still being switched off.
  std::string log = WithoutCutShort(StopAndLog(p));
  EXPECT_TRUE(
      log.ends_with("LOG logind monitor: system preparing to sleep\n"
                    "LOG display OFF \u2014 disabling LEDs\n"
                    "LOG logind monitor: system woke up\n"
                    "LOG display ON \u2014 enabling LEDs\n"
                    "LOG received terminated, shutting down\n"))
      << log;
}

// A shutdown, end to end: the lights go off and the lock is released once
// the relay frame is out; a shutdown that is cancelled switches them on
// again and the lock is taken again.
TEST_F(DaemonSleepLockTest, ShutdownSwitchesOffAndACancelledOneOnAgain) {
  StartLogind();
  Process p(Daemon());
  WaitListening(p);
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();
  RunResult r = DbusmockPrepareForShutdown(*system, true);
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(kRelayOff, pty.ReadHex(4));
  EXPECT_TRUE(Eventually([&] { return DelayLocks() == kSleepLockAlone; })) << Inhibitors();
  r = DbusmockPrepareForShutdown(*system, false);
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(kRelayOn, pty.ReadHex(4));
  EXPECT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();
  std::string log = StopAndLog(p);
  EXPECT_TRUE(
      log.ends_with("LOG logind monitor: system shutting down\n"
                    "LOG display OFF \u2014 disabling LEDs\n"
                    "LOG logind monitor: shutdown cancelled\n"
                    "LOG display ON \u2014 enabling LEDs\n"
                    "LOG received terminated, shutting down\n"))
      << log;
}

// The system bus stops and starts again: the daemon says it lost the bus,
// connects again (after its first pause of 1 s), takes the lock from the
// logind on the new bus and follows its sleep.
TEST_F(DaemonSleepLockTest, SystemBusThatComesBackIsFollowedAgain) {
  StartLogind();
  Process p(Daemon());
  WaitListening(p);
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();
  logind.reset();
  system->Kill(SIGTERM);
  const std::string lost = "LOG logind monitor: lost system bus connection: dbus: connection to " +
                           system->Address() + " ended\n";
  ASSERT_TRUE(p.WaitForErr(lost.substr(4))) << p.Err();
  // logind is on the new bus before the daemon can reach it.
  ASSERT_TRUE(system->Restart([&](const std::string& address) {
    logind.emplace(StartDbusmock(*system, {"--template", "logind"}, address));
    ASSERT_TRUE(WaitForName(address, kLogin1));
  })) << system->Error();
  ASSERT_TRUE(p.WaitForErr("logind monitor: reconnected to system bus\n")) << p.Err();
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();
  PrepareForSleep(true);
  EXPECT_EQ(kRelayOff, pty.ReadHex(4));
  EXPECT_TRUE(Eventually([&] { return DelayLocks() == kShutdownLockAlone; })) << Inhibitors();
  std::string log = StopAndLog(p);
  ASSERT_NE(std::string::npos, log.find(lost)) << log;
  EXPECT_EQ(lost +
                "LOG logind monitor: reconnected to system bus\n"
                "LOG logind monitor: system preparing to sleep\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG received terminated, shutting down\n",
            log.substr(log.find(lost)));
}

}  // namespace
}  // namespace testsupport
