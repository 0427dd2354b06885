// Lights off before the system goes down, end to end: the built daemon on a
// private system bus with python3-dbusmock's logind (whose ListInhibitors
// shows the delay lock), a pty as the relay, and OpenRGB as the stand-in
// `openrgb` on PATH or the stand-in SDK server, refused, silent, failing or
// hanging. Also what happens around a slow start-up and a failed switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/fake_openrgb.hpp"
#include "support/fake_openrgb_server.hpp"
#include "support/logind_daemon.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {
namespace {

const std::string kRunning = "LOG daemon running, waiting for display events\n";
// A colour command that lasts until the test creates "go" (at most ~20 s).
const std::string kUntilGo =
    "i=0; while [ ! -e \"$d/go\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done";

class GoingDownTest : public LogindDaemonTest {
 protected:
  void SetUp() override { StartLogind(); }

  // logind's window for delay locks, read by the daemon when it finds
  // logind: call before the daemon starts.
  // The property can be added once: later calls with the same value keep it.
  void SetWindow(uint64_t usec) {
    if (usec == windowUsec) return;
    ASSERT_EQ(0u, windowUsec) << "the window is set once";
    RunResult r = DbusmockAddInhibitDelayMax(*system, usec);
    ASSERT_EQ(0, r.status) << r.output;
    windowUsec = usec;
  }
  uint64_t windowUsec = 0;

  // Up, listening, the start-up switch-on over and the lock held.
  void WaitReady(Process& p) {
    ASSERT_TRUE(p.WaitForErr("logind monitor: listening for PrepareForSleep signals\n")) << p.Err();
    ASSERT_TRUE(p.WaitForErr(kRunning.substr(4))) << p.Err();
    EXPECT_EQ(kRelayOn, pty.ReadHex(4));
    ASSERT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();
  }

  // Sleeps with OpenRGB in trouble: the relay's frame comes at once, while
  // the lock is still held for OpenRGB when it `holds` (a try or a pause
  // still going on); then the lock goes and the log ends
  // with the sleep's lines, `lines` (the retry lines and the error) and the
  // shutdown.
  // A line that may come anywhere after start, if at all (`lost`, the kept
  // SDK connection's, from the OpenRGB thread), is left out.
  void SleepAndExpect(Process& p, const std::string& lines, bool holds = true,
                      const std::string& lost = "") {
    PrepareForSleep(true);
    EXPECT_EQ(kRelayOff, pty.ReadHex(4));
    if (holds) {
      EXPECT_EQ(kBothDelayLocks, DelayLocks()) << "OpenRGB is still being switched";
    }
    ASSERT_TRUE(Eventually([&] { return DelayLocks() == kShutdownLockAlone; })) << Inhibitors();
    std::string log = StopAndLog(p);
    // The watcher's listening line comes from its own thread: its place
    // among the start-up lines is not fixed.
    const std::string listening = "LOG logind monitor: listening for PrepareForSleep signals\n";
    if (size_t at = log.find(listening); at != std::string::npos) log.erase(at, listening.size());
    std::string tail = log.substr(log.find(kRunning) + kRunning.size());
    if (size_t at = lost.empty() ? std::string::npos : tail.find(lost); at != std::string::npos) {
      tail.erase(at, lost.size());
    }
    EXPECT_TRUE(MatchesWithDurations(tail,
                                     "LOG logind monitor: system preparing to sleep\n"
                                     "LOG display OFF \u2014 disabling LEDs\n" +
                                         lines + "LOG received terminated, shutting down\n"))
        << tail;
  }
};

// logind's window is 5 s by default; the switch-off must be over 0.5 s
// before it ends. A failing `openrgb` gets the tries whose pauses end in time
// (3 s apart: two in 5 s, one in a window of 2 s), a hanging one is killed
// when the time is up; either way the lights of the relay went off at once
// and the error says OpenRGB ran out of time.
TEST_F(GoingDownTest, CliOpenRGBFailingOrHanging) {
  const std::string off = "openrgb [--mode static --color 000000]: ";
  struct Case {
    std::string name;
    uint64_t windowUsec;  // 0: logind's default, no property
    std::string script, lines;
    bool holds;  // a pause or a run still going on when the relay is off
  };
  const Case cases[] = {
      {"failing fast", 0, "echo refused; exit 1",
       "LOG openrgb command failed (attempt 1/4), retrying in 3s: " + off +
           "exit status 1\nrefused\n"
           "LOG error disabling LEDs: [openrgb: out of time after 2 tries: " +
           off + "exit status 1\nrefused\n]\n",
       true},
      {"failing fast, a window of 2 s", 2'000'000, "echo refused; exit 1",
       "LOG error disabling LEDs: [openrgb: out of time after 1 try: " + off +
           "exit status 1\nrefused\n]\n",
       false},
      {"hanging, a window of 2 s", 2'000'000, "exec sleep 60",
       "LOG error disabling LEDs: [openrgb: out of time after 1 try: " + off +
           "signal: killed\n]\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.windowUsec != 0) SetWindow(c.windowUsec);
    openrgb.Script({"exit 0", "exit 0", c.script});
    Process p(Daemon());
    WaitReady(p);
    SleepAndExpect(p, c.lines, c.holds);
  }
}

// The same with the SDK transport and a window of 2 s: a server that refuses
// connections after start (tries 3 s apart: one in time; the kept connection
// is seen lost first), or that stays silent (the exchange's 5 s limit cut to
// what is left, on the kept connection, which is lost 1 s later when its
// replies owed have not come, unless the daemon ends first).
TEST_F(GoingDownTest, SdkServerRefusedOrSilent) {
  SetWindow(2'000'000);
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "silent");
    sdk::Options o;
    o.devices = {sdk::StaticDevice("Strip", 10)};
    auto server = std::make_unique<FakeOpenRGBServer>(o);
    const std::string addr = server->Host() + ":" + std::to_string(server->Port());
    Process p(Daemon("transport = \"sdk\"\nhost = \"" + server->Host() +
                     "\"\nport = " + std::to_string(server->Port()) + "\n"));
    WaitReady(p);
    const std::string lost = "LOG warning: openrgb: lost the connection to " + addr + ": ";
    const std::string afresh = " (switches connect afresh until it is back)\n";
    if (refused) {
      server.reset();
      const std::string closed = lost + "connection closed by the server" + afresh;
      ASSERT_TRUE(p.WaitForErr(closed.substr(4))) << p.Err();
      const std::string err = "connect " + addr + ": Connection refused";
      SleepAndExpect(p,
                     "LOG error disabling LEDs: [openrgb: out of time after 1 try: " + err + "]\n",
                     false, closed);
    } else {
      server->AddFault(sdk::NoReply(sdk::Match{}));
      SleepAndExpect(p,
                     "LOG error disabling LEDs: [openrgb: out of time after 1 try: " + addr +
                         ": confirmation: no answer within {time}]\n",
                     true, lost + "replies owed: no answer within 1s" + afresh);
    }
  }
}

// A server that streams without end once the daemon runs, with a window of
// 2 s: controller blocks after a claimed count of 0xFFFFFFFF (refused at
// once, nothing kept), or announcements of a changed device list without
// pause, which only the deadline stops (the exchange's 5 s limit cut to what
// is left). Either way the lock goes in time, the error saying why.
TEST_F(GoingDownTest, SdkServerStreaming) {
  SetWindow(2'000'000);
  const sdk::Match count = sdk::Every(sdk::kRequestControllerCount);
  struct Case {
    std::string name;
    std::vector<sdk::Fault> faults;
    std::string error;  // after the address
    bool holds;
  };
  const Case cases[] = {
      {"0xFFFFFFFF controllers, blocks streamed",
       {sdk::ClaimCount(count, 0xFFFFFFFF), sdk::Stream(count, sdk::kRequestControllerData)},
       "the server claims 4294967295 controllers, more than the limit of 4096",
       false},
      {"device list changed without pause",
       {sdk::Stream(sdk::Every(sdk::kRequestProtocolVersion), sdk::kDeviceListUpdated)},
       "no answer within {time}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::Options o;
    o.devices = {sdk::StaticDevice("Strip", 10)};
    FakeOpenRGBServer server(o);
    const std::string addr = server.Host() + ":" + std::to_string(server.Port());
    Process p(Daemon("transport = \"sdk\"\nhost = \"" + server.Host() +
                     "\"\nport = " + std::to_string(server.Port()) + "\n"));
    WaitReady(p);
    for (const sdk::Fault& f : c.faults) server.AddFault(f);
    // The kept connection goes first: the switch meets the server's faults
    // on a new one, from its greeting on.
    server.DropConnections();
    const std::string lost = "LOG warning: openrgb: lost the connection to " + addr +
                             ": connection closed by the server (switches connect afresh until "
                             "it is back)\n";
    ASSERT_TRUE(p.WaitForErr(lost.substr(4))) << p.Err();
    SleepAndExpect(p,
                   "LOG error disabling LEDs: [openrgb: out of time after 1 try: " + addr + ": " +
                       c.error + "]\n",
                   c.holds, lost);
  }
}

// The monitor listens, and holds the lock, before the start-up switch-on
// begins: a sleep that comes while that switch-on's `openrgb` still runs
// cuts it short (the program is ended and reaped) and is acted on at once;
// the lock is held until its switch-off is over.
TEST_F(GoingDownTest, SleepDuringASlowStartupCutsItShort) {
  // The start-up colour notes the shell's process id and lasts until "go".
  openrgb.Script({"exit 0", "echo $$ > \"$d/pid\"; " + kUntilGo, "touch \"$d/off\""});
  Process p(Daemon());
  ASSERT_TRUE(p.WaitForErr("logind monitor: listening for PrepareForSleep signals\n")) << p.Err();
  const std::string pidFile = openrgb.Dir() + "/pid";
  ASSERT_TRUE(Eventually([&] { return ReadFile(pidFile).ends_with("\n"); })) << p.Err();
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();
  EXPECT_EQ(kRelayOn, pty.ReadHex(4));  // the relay did not wait for openrgb
  PrepareForSleep(true);
  EXPECT_EQ(kRelayOff, pty.ReadHex(4));
  ASSERT_TRUE(Eventually([&] { return DelayLocks() == kShutdownLockAlone; })) << Inhibitors();
  EXPECT_EQ(0, ::access((openrgb.Dir() + "/off").c_str(), F_OK)) << "switched off before";
  // Reaped before the switch-off began: no such process any more.
  const pid_t pid = std::stoi(ReadFile(pidFile));
  EXPECT_NE(0, ::kill(pid, 0));
  EXPECT_EQ(ESRCH, errno);
  EXPECT_EQ(-1, ::access((openrgb.Dir() + "/go").c_str(), F_OK));
  std::string log = StopAndLog(p);
  const std::string listening = "LOG logind monitor: listening for PrepareForSleep signals\n";
  if (size_t at = log.find(listening); at != std::string::npos) log.erase(at, listening.size());
  EXPECT_TRUE(
      log.ends_with("LOG startup \u2014 enabling LEDs\n"
                    "LOG openrgb: connected via CLI\n"
                    "LOG logind monitor: system preparing to sleep\n"
                    "LOG openrgb: enabling LEDs at startup cut short by a newer event\n" +
                    kRunning +
                    "LOG display OFF \u2014 disabling LEDs\n"
                    "LOG received terminated, shutting down\n"))
      << log;
  EXPECT_EQ((std::vector<std::string>{"--list-devices", "FFFFFF", "000000"}), [&] {
    std::vector<std::string> last;
    for (const auto& call : openrgb.Calls()) last.push_back(call.back());
    return last;
  }());
}

// The lid closed again soon after a wake whose switch-on is still waiting
// for OpenRGB (a hanging `openrgb`, a silent SDK server): the sleep cuts that
// switch-on short (the program is ended and reaped), its relay frame comes
// and its switch-off runs at once, and the lock goes when that is over.
TEST_F(GoingDownTest, SleepRightAfterAWakeCutsTheWakeShort) {
  const std::string tail =
      "LOG logind monitor: system preparing to sleep\n"
      "LOG display OFF \u2014 disabling LEDs\n"
      "LOG logind monitor: system woke up\n"
      "LOG display ON \u2014 enabling LEDs\n"
      "LOG logind monitor: system preparing to sleep\n"
      "LOG openrgb: enabling LEDs cut short by a newer event\n"
      "LOG display OFF \u2014 disabling LEDs\n"
      "LOG received terminated, shutting down\n";
  // Sleep, `spoil` OpenRGB, wake; once `waking` holds (the wake's switch-on
  // waits for OpenRGB) and the lock is back, `mend` OpenRGB and sleep again.
  auto run = [&](Process& p, const std::function<void()>& spoil,
                 const std::function<bool()>& waking, const std::function<void()>& mend) {
    WaitReady(p);
    PrepareForSleep(true);
    EXPECT_EQ(kRelayOff, pty.ReadHex(4));
    ASSERT_TRUE(Eventually([&] { return DelayLocks() == kShutdownLockAlone; })) << Inhibitors();
    spoil();
    PrepareForSleep(false);
    EXPECT_EQ(kRelayOn, pty.ReadHex(4));
    ASSERT_TRUE(Eventually(waking)) << p.Err();
    ASSERT_TRUE(Eventually([&] { return DelayLocks() == kBothDelayLocks; })) << Inhibitors();
    mend();
    PrepareForSleep(true);
    EXPECT_EQ(kRelayOff, pty.ReadHex(4));
    ASSERT_TRUE(Eventually([&] { return DelayLocks() == kShutdownLockAlone; })) << Inhibitors();
    std::string log = StopAndLog(p);
    // The watcher's listening line comes from its own thread.
    const std::string listening = "LOG logind monitor: listening for PrepareForSleep signals\n";
    if (size_t at = log.find(listening); at != std::string::npos) log.erase(at, listening.size());
    // The kept SDK connection's lines come from the OpenRGB thread.
    std::string kept;
    for (size_t at = 0, end; at < log.size(); at = end) {
      end = log.find('\n', at);
      end = end == std::string::npos ? log.size() : end + 1;
      std::string_view line(log.data() + at, end - at);
      if (line.starts_with("LOG warning: openrgb: lost the connection to ") ||
          line.starts_with("LOG openrgb: reconnected to ")) {
        continue;
      }
      kept.append(line);
    }
    EXPECT_TRUE(kept.ends_with(kRunning + tail)) << log;
  };
  {
    SCOPED_TRACE("hanging openrgb");
    // The probe, the start-up colour and the first switch-off work; the
    // wake's colour hangs, noting its process id; then "off" works again.
    openrgb.Script(
        {"exit 0", "exit 0", "exit 0", "echo $$ > \"$d/pid\"; exec sleep 60", "touch \"$d/off\""});
    Process p(Daemon());
    const std::string pidFile = openrgb.Dir() + "/pid";
    run(
        p, [] {}, [&] { return ReadFile(pidFile).ends_with("\n"); }, [] {});
    EXPECT_EQ(0, ::access((openrgb.Dir() + "/off").c_str(), F_OK)) << "switched off before";
    const pid_t pid = std::stoi(ReadFile(pidFile));
    EXPECT_NE(0, ::kill(pid, 0)) << "the hanging run is left behind";
    EXPECT_EQ(ESRCH, errno);
  }
  {
    SCOPED_TRACE("silent SDK server");
    sdk::Options o;
    o.devices = {sdk::StaticDevice("Strip", 10)};
    FakeOpenRGBServer server(o);
    Process p(Daemon("transport = \"sdk\"\nhost = \"" + server.Host() +
                     "\"\nport = " + std::to_string(server.Port()) + "\n"));
    // The kept connection (the probe's) serves the start-up switch-on and the
    // switch-off; then it is dropped, so that the wake's goes over a new one,
    // which the server reads and never answers. The connection is made again
    // meanwhile, 1 s after it was lost, and the server answers that only
    // once mended.
    const std::string addr = server.Host() + ":" + std::to_string(server.Port());
    run(
        p,
        [&] {
          server.AddFault(sdk::NoReply(sdk::Match{}));
          server.DropConnections();
          ASSERT_TRUE(p.WaitForErr("warning: openrgb: lost the connection to " + addr +
                                   ": connection closed by the server (switches connect afresh "
                                   "until it is back)\n"))
              << p.Err();
        },
        [&] {
          sdk::State st = server.Snapshot();
          return st.connections.size() >= 2 && st.requests.back().connection >= 1;
        },
        [&] { server.ClearFaults(); });
    sdk::State st = server.Snapshot();
    EXPECT_EQ(0u, st.devices[0].modes[1].colors.at(0)) << "switched off";
  }
}

// A switch that failed is tried again without a new event: the OpenRGB
// server is down through the start-up switch-on (four tries), comes back,
// and the next round (10 s later) switches it on, with one line.
TEST_F(GoingDownTest, ServerThatComesBackGetsTheWantedState) {
  openrgb.Script({"[ -e \"$d/up\" ] || { echo refused; exit 1; }"});
  Process p(Daemon("", "none"));
  ASSERT_TRUE(p.WaitForErr("error enabling LEDs at startup: ")) << p.Err();
  ASSERT_TRUE(p.WaitForErr(kRunning.substr(4))) << p.Err();
  EXPECT_EQ(kRelayOn, pty.ReadHex(4));
  std::ofstream(openrgb.Dir() + "/up").close();
  ASSERT_TRUE(p.WaitForErr("openrgb: retry worked, LEDs enabled\n", 20s)) << p.Err();
  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode) << o.err;
  const std::string probe =
      "openrgb client connect to localhost:6742 failed: exit status 1\nrefused\n";
  std::string log = MaskLogPrefix(o.err);
  EXPECT_TRUE(log.ends_with("LOG error enabling LEDs at startup: [openrgb: " + probe + "]\n" +
                            kRunning +
                            "LOG openrgb: retry worked, LEDs enabled\n"
                            "LOG received terminated, shutting down\n"))
      << log;
  auto calls = openrgb.Calls();
  ASSERT_EQ(7u, calls.size());  // New's probe, four tries, then the round's probe and colour
  EXPECT_EQ(ProbeArgs("localhost:6742"), calls[5]);
  EXPECT_EQ(ColorArgs("localhost:6742", "FFFFFF"), calls[6]);
  EXPECT_EQ("", pty.ReadHex(1, 100ms)) << "the relay, which worked, is not switched again";
}

}  // namespace
}  // namespace testsupport
