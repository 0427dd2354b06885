// The daemon, run as a user would run it: the built binary against private
// dbus-daemon buses (the system bus with python3-dbusmock's logind), a pty as
// the relay and the stand-in openrgb on PATH.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/compositor.hpp"
#include "support/e2e.hpp"
#include "support/fake_openrgb.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {
namespace {

const std::string kSaverListening =
    "LOG screensaver monitor: listening for ActiveChanged signals\n";
const std::string kLogindListening = "LOG logind monitor: listening for PrepareForSleep signals\n";
// Stand-in openrgb bodies that end on a condition, not after a fixed time
// (each gives up after about 20 s): when the daemon that started it (the
// script's parent) is gone, or when the test creates "go" in its directory.
const std::string kUntilDaemonGone =
    "i=0; while kill -0 $PPID 2>/dev/null && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done";
const std::string kUntilGo =
    "i=0; while [ ! -e \"$d/go\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done";
const std::string kOn = "A0 01 01 A2";
const std::string kOff = "A0 01 00 A1";

// The masked log without the watchers' listening lines, whose place among
// the start-up lines is not fixed (they come from the watchers' threads).
std::string WithoutListening(std::string log) {
  for (const std::string& line : {kSaverListening, kLogindListening}) {
    if (size_t pos = log.find(line); pos != std::string::npos) log.erase(pos, line.size());
  }
  return log;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class DaemonTest : public ::testing::Test {
 protected:
  TempDir dir;
  Pty pty;
  FakeOpenRGB openrgb;
  std::unique_ptr<TestBus> session, system;
  std::optional<Child> logind;
  std::unique_ptr<Peer> saver;  // emits the screen saver's signals

  // Both buses, logind on the system bus, a peer on the session bus.
  void StartBuses() {
    session = std::make_unique<TestBus>(BusType::Session);
    system = std::make_unique<TestBus>(BusType::System);
    ASSERT_TRUE(session->Ok()) << session->Error();
    ASSERT_TRUE(system->Ok()) << system->Error();
    logind.emplace(StartDbusmock(*system, {"--template", "logind"}));
    ASSERT_TRUE(WaitForName(*system, "org.freedesktop.login1"));
    saver = std::make_unique<Peer>(session->Address());
    ASSERT_TRUE(saver->Ok());
  }

  std::string Config(const std::string& method, const std::string& extra = "") {
    return dir.Write("config.toml", "[relay]\ndevice = \"" + pty.Path() +
                                        "\"\n[monitor]\nmethod = \"" + method + "\"\n" + extra);
  }

  Command Daemon(const std::string& config, std::vector<std::string> words = {}) {
    Command c = Lumenwatch({"--config", config});
    c.argv.insert(c.argv.end(), words.begin(), words.end());
    c.env["PATH"] = openrgb.Dir() + ":/usr/bin:/bin";
    c.env["DBUS_SESSION_BUS_ADDRESS"] = session ? session->Address() : "unix:path=/nonexistent";
    c.env["DBUS_SYSTEM_BUS_ADDRESS"] = system ? system->Address() : "unix:path=/nonexistent";
    return c;
  }

  // The start-up lines of a daemon with both outputs on and switching.
  std::string Startup() const {
    return "LOG lumenwatch starting (relay=" + pty.Path() +
           ")\n"
           "LOG relay: configured on " +
           pty.Path() +
           " channel 1\n"
           "LOG startup \u2014 enabling LEDs\n"
           "LOG openrgb: connected via CLI\n"
           "LOG daemon running, waiting for display events\n";
  }

  // The loader's warning, logged first, for Config("none"), which starts no
  // watcher.
  std::string NoWatcherWarning() const {
    return "LOG config: " + dir.Path() +
           "/config.toml:4: monitor.method \"none\" watches nothing: the methods are \"all\", "
           "\"screensaver\", \"logind\" and \"idle\"\n";
  }

  void ScreenSaver(bool active) {
    ASSERT_TRUE(saver->Emit("", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                            "ActiveChanged", "b", active ? 1 : 0));
  }

  void PrepareForSleep(bool sleeping) {
    RunResult r = DbusmockPrepareForSleep(*system, sleeping);
    ASSERT_EQ(0, r.status) << r.output;
  }

  // Waits for the daemon to be up with both watchers listening.
  void WaitListening(Process& p) {
    ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
    ASSERT_TRUE(p.WaitForErr("screensaver monitor: listening for ActiveChanged signals\n"))
        << p.Err();
    ASSERT_TRUE(p.WaitForErr("logind monitor: listening for PrepareForSleep signals\n")) << p.Err();
  }

  std::vector<std::string> Colors() const {
    std::vector<std::string> out;
    for (const auto& call : openrgb.Calls()) out.push_back(call.back());
    return out;
  }
};

TEST_F(DaemonTest, FollowsLockUnlockSleepAndWake) {
  StartBuses();
  Process p(Daemon(Config("all"), {"daemon", "ignored", "--words"}));
  WaitListening(p);
  EXPECT_EQ(kOn, pty.ReadHex(4));

  // Lock, unlock, then lock and sleep (two DisplayOff in a row switch off
  // twice), then wake. Each step comes once its switch has started
  // `openrgb` (the probe and the start-up colour are the first two calls);
  // one whose run is still going on is cut short by the next.
  struct Step {
    bool logind;  // PrepareForSleep, else the screen saver's ActiveChanged
    bool value;
    std::string frame;
  } steps[] = {
      {false, true, kOff}, {false, false, kOn}, {false, true, kOff},
      {true, true, kOff},  {true, false, kOn},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.logind ? "PrepareForSleep " : "ActiveChanged ") +
                 (step.value ? "true" : "false"));
    if (step.logind) {
      PrepareForSleep(step.value);
    } else {
      ScreenSaver(step.value);
    }
    EXPECT_EQ(step.frame, pty.ReadHex(4));
    const size_t calls = 3 + static_cast<size_t>(&step - steps);
    ASSERT_TRUE(Eventually([&] { return openrgb.Calls().size() == calls; })) << p.Err();
  }

  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode) << o.err;
  EXPECT_EQ("", o.out);
  EXPECT_EQ(1, Count(MaskLogPrefix(o.err), kSaverListening));
  EXPECT_EQ(1, Count(MaskLogPrefix(o.err), kLogindListening));
  EXPECT_EQ(Startup() +
                "LOG screensaver monitor: screen locked/blanked\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG screensaver monitor: screen unlocked/unblanked\n"
                "LOG display ON \u2014 enabling LEDs\n"
                "LOG screensaver monitor: screen locked/blanked\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG logind monitor: system preparing to sleep\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG logind monitor: system woke up\n"
                "LOG display ON \u2014 enabling LEDs\n"
                "LOG received terminated, shutting down\n",
            WithoutCutShort(WithoutListening(MaskLogPrefix(o.err))));
  EXPECT_EQ(ProbeArgs("localhost:6742"), openrgb.Calls().at(0));
  EXPECT_EQ((std::vector<std::string>{"--list-devices", "FFFFFF", "000000", "FFFFFF", "000000",
                                      "000000", "FFFFFF"}),
            Colors());
  // Shutdown switched nothing.
  EXPECT_EQ("", pty.ReadHex(1, 200ms));
}

// A relay that stops taking bytes fails its switch once the write's time
// limit has passed; the daemon goes on and still serves SIGTERM.
TEST_F(DaemonTest, StalledRelayFailsTheSwitchAndTheDaemonStillEnds) {
  StartBuses();
  Process p(Daemon(Config("screensaver")));
  ASSERT_TRUE(p.WaitForErr("screensaver monitor: listening for ActiveChanged signals\n"))
      << p.Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));
  ASSERT_GT(pty.Stall(), 0u);
  ScreenSaver(true);
  const std::string failed =
      "error disabling LEDs: [relay: relay write " + pty.Path() + ": timed out after 1s]\n";
  ASSERT_TRUE(p.WaitForErr(failed)) << p.Err();
  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(0, o.exitCode);
  EXPECT_EQ(Startup() +
                "LOG screensaver monitor: screen locked/blanked\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG " +
                failed + "LOG received terminated, shutting down\n",
            WithoutListening(MaskLogPrefix(o.err)));
}

// SIGINT and SIGTERM end the daemon with status 0, leaving the lights as
// they are; with no watcher configured nothing else could end it.
TEST_F(DaemonTest, ProcessSignalsEndItWithStatus0) {
  for (auto [sig, name] : {std::pair{SIGINT, "interrupt"}, std::pair{SIGTERM, "terminated"}}) {
    SCOPED_TRACE(name);
    Process p(Daemon(Config("none")));
    ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
    EXPECT_EQ(kOn, pty.ReadHex(4));
    p.Signal(sig);
    Outcome o = p.Wait();
    EXPECT_EQ(0, o.exitCode);
    EXPECT_EQ(0, o.signal);
    EXPECT_EQ(NoWatcherWarning() + Startup() + "LOG received " + name + ", shutting down\n",
              MaskLogPrefix(o.err));
    EXPECT_EQ("", pty.ReadHex(1, 200ms));
  }
}

// Until the signal queue exists (after the start-up switch), SIGINT and
// SIGTERM end the process by their default effect, with no message.
TEST_F(DaemonTest, SignalDuringStartupKillsByDefault) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    FakeOpenRGB slow;
    // The start-up switch-on lasts until the daemon is gone (at most ~20 s),
    // so the signal surely arrives during it.
    slow.Script({"exit 0", kUntilDaemonGone});
    Command cmd = Daemon(Config("none"));
    cmd.env["PATH"] = slow.Dir() + ":/usr/bin:/bin";
    Process p(cmd);
    ASSERT_TRUE(Eventually([&] { return slow.Calls().size() == 2; })) << p.Err();
    p.Signal(sig);
    Outcome o = p.Wait();
    EXPECT_EQ(sig, o.signal);
    EXPECT_EQ(NoWatcherWarning() + Startup().substr(0, Startup().find("LOG daemon running")),
              MaskLogPrefix(o.err));
  }
}

// The relay's path shows in the first line also when the relay is off; a
// failed start-up switch is logged and the daemon goes on: the next events
// switch (and fail) again.
TEST_F(DaemonTest, FailedStartupSwitchIsLoggedAndTheDaemonGoesOn) {
  StartBuses();
  const std::string missing = dir.Path() + "/no-tty";
  const std::string config =
      dir.Write("c.toml", "[openrgb]\nenabled = true\n[relay]\nenabled = false\ndevice = \"" +
                              missing + "\"\n[monitor]\nmethod = \"screensaver\"\n");
  Command cmd = Daemon(config);
  cmd.env["PATH"] = dir.Path();  // no openrgb
  Process p(cmd);
  ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
  ASSERT_TRUE(p.WaitForErr("screensaver monitor: listening for ActiveChanged signals\n"));
  ScreenSaver(false);
  ASSERT_TRUE(p.WaitForErr("error enabling LEDs: ")) << p.Err();
  ScreenSaver(true);
  ASSERT_TRUE(p.WaitForErr("error disabling LEDs: ")) << p.Err();
  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode);
  const std::string notFound =
      "openrgb not found in PATH: exec: \"openrgb\": executable file not found in $PATH";
  EXPECT_EQ("LOG lumenwatch starting (relay=" + missing +
                ")\n"
                "LOG startup \u2014 enabling LEDs\n"
                "LOG warning: openrgb unavailable: " +
                notFound +
                "\n"
                "LOG error enabling LEDs at startup: [openrgb: " +
                notFound +
                "]\n"
                "LOG daemon running, waiting for display events\n"
                "LOG screensaver monitor: screen unlocked/unblanked\n"
                "LOG display ON \u2014 enabling LEDs\n"
                "LOG error enabling LEDs: [openrgb: " +
                notFound +
                "]\n"
                "LOG screensaver monitor: screen locked/blanked\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG error disabling LEDs: [openrgb: " +
                notFound +
                "]\n"
                "LOG received terminated, shutting down\n",
            WithoutListening(MaskLogPrefix(o.err)));
}

// Under systemd, standard error is the stream JOURNAL_STREAM names: every
// line carries the level its call gave it. Representative paths: start-up,
// a watcher that cannot connect (it tries again: a warning), an output that
// cannot be reached (a warning) and the switches that fail for it (errors),
// a sleep, the shutdown.
TEST_F(DaemonTest, JournalLevelsOfTheDaemonsMessages) {
  StartBuses();
  const std::string config =
      dir.Write("c.toml",
                "[openrgb]\nenabled = true\n[relay]\nenabled = false\ndevice = \"/dev/null\"\n"
                "[monitor]\nmethod = \"all\"\nbogus = 1\n");
  Command cmd = Daemon(config);
  cmd.env["PATH"] = dir.Path();  // no openrgb
  cmd.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir.Path() + "/no-bus";
  // sh points JOURNAL_STREAM at its standard error, which the daemon inherits.
  std::vector<std::string> argv = {"sh", "-c",
                                   "JOURNAL_STREAM=$(/usr/bin/stat -L -c %d:%i /proc/self/fd/2) || "
                                   "exit 99; export JOURNAL_STREAM; "
                                   "exec \"$@\"",
                                   "sh", LUMENWATCH_BINARY};
  argv.insert(argv.end(), cmd.argv.begin() + 1, cmd.argv.end());
  cmd.argv = argv;
  cmd.path = "/bin/sh";
  Process p(cmd);
  ASSERT_TRUE(p.WaitForErr("<6>daemon running, waiting for display events\n")) << p.Err();
  ASSERT_TRUE(p.WaitForErr("<6>logind monitor: listening for PrepareForSleep signals\n"))
      << p.Err();
  PrepareForSleep(true);
  ASSERT_TRUE(p.WaitForErr("<3>error disabling LEDs: ")) << p.Err();
  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode);
  const std::string notFound =
      "openrgb not found in PATH: exec: \"openrgb\": executable file not found in $PATH";
  // The watchers' lines come from their own thread, among the others, and a
  // watcher that tries again may say so more than once: the distinct lines.
  std::istringstream lines(o.err);
  std::set<std::string> got;
  for (std::string line; std::getline(lines, line);) got.insert(line);
  const std::set<std::string> want = {
      "<4>config: " + config + ":8: unknown key monitor.bogus (ignored)",
      "<6>lumenwatch starting (relay=/dev/null)",
      "<6>startup \u2014 enabling LEDs",
      "<4>warning: openrgb unavailable: " + notFound,
      "<3>error enabling LEDs at startup: [openrgb: " + notFound + "]",
      "<6>daemon running, waiting for display events",
      "<4>screensaver monitor: cannot connect to session bus: dbus: connect unix:path=" +
          dir.Path() + "/no-bus: No such file or directory",
      "<6>logind monitor: listening for PrepareForSleep signals",
      "<6>logind monitor: system preparing to sleep",
      "<6>display OFF \u2014 disabling LEDs",
      "<3>error disabling LEDs: [openrgb: " + notFound + "]",
      "<6>received terminated, shutting down",
  };
  EXPECT_EQ(want, got) << o.err;
}

// Signals that arrive during a slow switch are served after it: the switch
// finishes (openrgb's run ends while the daemon is still there), then
// exactly one shutdown follows although two signals came. The relay, which
// does not wait for openrgb, is off before the signals come.
TEST_F(DaemonTest, SignalsDuringASlowSwitchGiveOneShutdownAfterIt) {
  StartBuses();
  // Calls: probe, start-up colour, then a colour command that lasts until
  // the test lets it go (the third call is recorded as it begins), so both
  // signals surely arrive during it; as it ends it notes whether the daemon
  // that waits for it is still running.
  openrgb.Script(
      {"exit 0", "exit 0", kUntilGo + "; kill -0 $PPID && touch \"$d/served-after\"; exit 0"});
  Process p(Daemon(Config("screensaver")));
  ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
  ASSERT_TRUE(p.WaitForErr("screensaver monitor: listening for ActiveChanged signals\n"))
      << p.Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));
  ScreenSaver(true);
  ASSERT_TRUE(Eventually([&] { return openrgb.Calls().size() == 3; })) << p.Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  p.Signal(SIGTERM);
  p.Signal(SIGINT);
  std::ofstream(openrgb.Dir() + "/go").close();  // lets the switch finish
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode);
  EXPECT_EQ(0, ::access((openrgb.Dir() + "/served-after").c_str(), F_OK))
      << "the daemon ended before the switch";
  std::string log = WithoutListening(MaskLogPrefix(o.err));
  // Which of the two is taken depends on how the kernel delivers them; the
  // other is dropped.
  const std::string end = log.substr(log.rfind("LOG display OFF"));
  EXPECT_TRUE(
      end == "LOG display OFF \u2014 disabling LEDs\nLOG received terminated, shutting down\n" ||
      end == "LOG display OFF \u2014 disabling LEDs\nLOG received interrupt, shutting down\n")
      << end;
  EXPECT_EQ(1, Count(log, "shutting down"));
}

// While a switch is slow (a run of 0.3 s), the events sent meanwhile wait
// behind it; all are handled, in order, each with its relay frame. (A full
// event queue and the watcher's holding list are checked by the monitor's
// tests, where the test decides when the queue is taken from.) OpenRGB gives way to the next event
// each time (a run going on is ended, one not started yet never starts), so only the last event's
// switch surely runs to its end.
TEST_F(DaemonTest, BusyLoopHandlesEveryEventInOrder) {
  StartBuses();
  constexpr int kEvents = 24;
  openrgb.Script({"exit 0", "exit 0", "sleep 0.3", "sleep 0.05"});
  Process p(Daemon(Config("screensaver")));
  ASSERT_TRUE(p.WaitForErr("screensaver monitor: listening for ActiveChanged signals\n"))
      << p.Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));
  for (int i = 0; i < kEvents; ++i) ScreenSaver(i % 2 == 0);
  std::string frames, expectFrames, expectLog;
  for (int i = 0; i < kEvents; ++i) {
    bool off = i % 2 == 0;
    frames += pty.ReadHex(4, 20s) + "\n";
    expectFrames += (off ? kOff : kOn) + "\n";
  }
  EXPECT_EQ(expectFrames, frames);
  // A signal waits for the last switch: it cuts nothing short.
  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode);
  // Even the start-up switch-on may give way before its probe is over; the
  // next switch then probes.
  const std::vector<std::string> colors = Colors();
  ASSERT_LE(2u, colors.size()) << o.err;
  EXPECT_EQ("--list-devices", colors.front());
  EXPECT_EQ("FFFFFF", colors.back());
  // No failure, and the last switch was not cut short.
  const std::string last = o.err.substr(o.err.rfind("display "));
  EXPECT_TRUE(last.starts_with("display ON \u2014 enabling LEDs\n")) << o.err;
  EXPECT_EQ(std::string::npos, last.find("cut short")) << o.err;
  EXPECT_EQ(std::string::npos, o.err.find("error")) << o.err;
  // The watcher's lines and the loop's lines interleave as events wait and
  // are taken; the loop's own lines keep the order of the events.
  std::istringstream lines(MaskLogPrefix(o.err));
  std::string loopLines;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("LOG display ")) loopLines += line + "\n";
  }
  for (int i = 0; i < kEvents; ++i) {
    expectLog += i % 2 == 0 ? "LOG display OFF \u2014 disabling LEDs\n"
                            : "LOG display ON \u2014 enabling LEDs\n";
  }
  EXPECT_EQ(expectLog, loopLines);
  EXPECT_EQ(kEvents / 2, Count(o.err, "screensaver monitor: screen locked/blanked\n"));
  EXPECT_EQ(kEvents / 2, Count(o.err, "screensaver monitor: screen unlocked/unblanked\n"));
}

// On a Wayland compositor (the stand-in) with an idle timeout: idle and the
// next activity switch; a session Lock switches off, and with no Unlock the
// next activity switches on; an Unlock switches on.
TEST_F(DaemonTest, FollowsTheCompositorAndTheSessionLock) {
  StartBuses();
  FakeCompositor comp;
  ASSERT_TRUE(comp.Ok()) << comp.Error();
  auto mock = [&](const std::string& path, const std::string& method,
                  const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"gdbus", "call", "--system", "-d",  "org.freedesktop.login1",
                                     "-o",    path,   "-m",       method};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = system->Run(argv);
    ASSERT_EQ(0, r.status) << r.output;
  };
  // The user's session is c1, as GetSession("auto") says.
  mock("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
       {"c1", "seat0", "1000", "user", "true"});
  mock("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddMethod",
       {"org.freedesktop.login1.Manager", "GetSession", "s", "o",
        "ret = '/org/freedesktop/login1/session/c1'"});
  Command c = Daemon(Config("all", "idle_timeout = 600\n"));
  c.env["XDG_RUNTIME_DIR"] = comp.RuntimeDir();
  c.env["WAYLAND_DISPLAY"] = comp.Display();
  Process p(c);
  WaitListening(p);
  const std::string idleListening = "LOG idle monitor: listening (ext-idle-notify, 600s)\n";
  ASSERT_TRUE(p.WaitForErr("idle monitor: listening (ext-idle-notify, 600s)\n")) << p.Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));
  auto list = [&](const std::string& want) {
    EXPECT_TRUE(Eventually([&] { return comp.Command("list") == want; })) << comp.Command("list");
  };
  list("ext:600000:active");
  // The session's rules are in once the bus shows its PropertiesChanged rule.
  ASSERT_TRUE(
      Eventually([&] { return FollowsSession(*system, "/org/freedesktop/login1/session/c1"); }));
  const std::string session = "/org/freedesktop/login1/session/c1";

  ASSERT_EQ("ok", comp.Command("idle"));
  EXPECT_EQ(kOff, pty.ReadHex(4));
  ASSERT_EQ("ok", comp.Command("resume"));
  EXPECT_EQ(kOn, pty.ReadHex(4));
  mock(session, "org.freedesktop.login1.Session.Lock", {});
  EXPECT_EQ(kOff, pty.ReadHex(4));
  list("ext:600000:active ext:0:idle");
  ASSERT_EQ("ok", comp.Command("resume"));
  EXPECT_EQ(kOn, pty.ReadHex(4));
  mock(session, "org.freedesktop.login1.Session.Lock", {});
  EXPECT_EQ(kOff, pty.ReadHex(4));
  mock(session, "org.freedesktop.login1.Session.Unlock", {});
  EXPECT_EQ(kOn, pty.ReadHex(4));
  list("ext:600000:active");

  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode) << o.err;
  // The events come as soon as the relay has switched: OpenRGB may still be
  // switching.
  std::string log = WithoutCutShort(WithoutListening(MaskLogPrefix(o.err)));
  ASSERT_EQ(1, Count(log, idleListening));
  log.erase(log.find(idleListening), idleListening.size());
  EXPECT_EQ(Startup() +
                "LOG idle monitor: idle\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG idle monitor: resumed\n"
                "LOG display ON \u2014 enabling LEDs\n"
                "LOG logind monitor: session locked\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG idle monitor: resumed\n"
                "LOG display ON \u2014 enabling LEDs\n"
                "LOG logind monitor: session locked\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG logind monitor: session unlocked\n"
                "LOG display ON \u2014 enabling LEDs\n"
                "LOG received terminated, shutting down\n",
            log);
}

// Started before the compositor and without a display of its own, as a unit
// started from default.target before sway has imported WAYLAND_DISPLAY: the
// daemon asks the user manager (python3-dbusmock's systemd on the session
// bus) at each try and follows the compositor once the manager names it.
TEST_F(DaemonTest, FollowsACompositorThatComesAfterIt) {
  StartBuses();
  Child systemd = StartDbusmock(*session, {"--session", "--template", "systemd"});
  ASSERT_TRUE(WaitForName(*session, "org.freedesktop.systemd1"));
  auto environment = [&](const std::string& method, const std::string& value) {
    RunResult r = session->Run({"gdbus", "call", "--session", "-d", "org.freedesktop.systemd1",
                                "-o", "/org/freedesktop/systemd1", "-m", method,
                                "org.freedesktop.systemd1.Manager", "Environment", value});
    ASSERT_EQ(0, r.status) << r.output;
  };
  environment("org.freedesktop.DBus.Mock.AddProperty", "<@as ['HOME=" + dir.Path() + "']>");
  FakeCompositor comp({}, false);
  Command c = Daemon(Config("idle", "idle_timeout = 600\n"));
  c.env["XDG_RUNTIME_DIR"] = comp.RuntimeDir();
  c.env["WAYLAND_DISPLAY"] = std::nullopt;
  c.env["WAYLAND_SOCKET"] = std::nullopt;
  Process p(c);
  const std::string noDisplay =
      "LOG idle monitor: cannot connect to Wayland display \"wayland-0\": No such file or "
      "directory\n";
  ASSERT_TRUE(p.WaitForErr(noDisplay.substr(4))) << p.Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));
  ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
  ASSERT_TRUE(comp.Start()) << comp.Error();
  environment("org.freedesktop.DBus.Properties.Set",
              "<@as ['HOME=" + dir.Path() + "', 'WAYLAND_DISPLAY=" + comp.Display() + "']>");
  const std::string listening = "LOG idle monitor: listening (ext-idle-notify, 600s)\n";
  ASSERT_TRUE(p.WaitForErr(listening.substr(4))) << p.Err();
  ASSERT_TRUE(Eventually([&] { return comp.Command("list") == "ext:600000:active"; }));
  ASSERT_EQ("ok", comp.Command("idle"));
  EXPECT_EQ(kOff, pty.ReadHex(4));

  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode) << o.err;
  // The first line's place among the start-up lines is not fixed.
  std::string log = MaskLogPrefix(o.err);
  ASSERT_EQ(1, Count(log, noDisplay));
  log.erase(log.find(noDisplay), noDisplay.size());
  EXPECT_EQ(Startup() + listening +
                "LOG idle monitor: idle\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG received terminated, shutting down\n",
            log);
}

// The relay's frame for a channel and state (the checksum is the sum of the
// first three bytes), as Pty::ReadHex shows it.
std::string Frame(int channel, bool on) {
  return fmt::format("A0 {:02X} {:02X} {:02X}", channel, on ? 1 : 0, 0xA0 + channel + (on ? 1 : 0));
}

// `log` without any of `line`.
std::string WithoutAll(std::string log, const std::string& line) {
  for (size_t pos; (pos = log.find(line)) != std::string::npos;) log.erase(pos, line.size());
  return log;
}

// SIGHUP reads the file again: the new colour and relay channel are used
// from the next switch on (the reload itself switches nothing), and the
// changed method starts the logind watcher beside the screen saver's,
// whose watcher is started again.
TEST_F(DaemonTest, ReloadUsesTheNewSettingsFromTheNextSwitch) {
  StartBuses();
  const std::string config = Config("screensaver");
  Process p(Daemon(config));
  ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
  ASSERT_TRUE(p.WaitForErr(kSaverListening.substr(4))) << p.Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));

  dir.Write("config.toml",
            "[openrgb]\ncolour = \"00FF00\"\ncolor = \"00ff00\"\n[relay]\ndevice = \"" +
                pty.Path() + "\"\nchannel = 2\n[monitor]\nmethod = \"all\"\n");
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForErr(kLogindListening.substr(4))) << p.Err();
  ASSERT_TRUE(p.WaitForErr(kSaverListening.substr(4), 10s, 2)) << p.Err();
  // Nothing switched, nothing run: the new controller probes within its
  // first switch.
  EXPECT_EQ((std::vector<std::string>{"--list-devices", "FFFFFF"}), Colors());
  // Each event comes once its switch has started `openrgb`, so that none is
  // cut short before its run.
  ScreenSaver(true);
  EXPECT_EQ(Frame(2, false), pty.ReadHex(4));
  ASSERT_TRUE(Eventually([&] { return Colors().size() == 4; })) << p.Err();
  ScreenSaver(false);
  EXPECT_EQ(Frame(2, true), pty.ReadHex(4));
  ASSERT_TRUE(Eventually([&] { return Colors().size() == 5; })) << p.Err();
  PrepareForSleep(true);
  EXPECT_EQ(Frame(2, false), pty.ReadHex(4));
  ASSERT_TRUE(Eventually([&] { return Colors().size() == 6; })) << p.Err();

  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode) << o.err;
  const std::string log = MaskLogPrefix(o.err);
  EXPECT_EQ(2, Count(log, kSaverListening));
  EXPECT_EQ(1, Count(log, kLogindListening));
  EXPECT_EQ(Startup() + "LOG reloading configuration from " + config +
                "\n"
                "LOG config: " +
                config +
                ":2: unknown key openrgb.colour (ignored; did you mean openrgb.color?)\n"
                "LOG relay: configured on " +
                pty.Path() +
                " channel 2\n"
                "LOG screensaver monitor: screen locked/blanked\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG openrgb: connected via CLI\n"
                "LOG screensaver monitor: screen unlocked/unblanked\n"
                "LOG display ON \u2014 enabling LEDs\n"
                "LOG logind monitor: system preparing to sleep\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG received terminated, shutting down\n",
            WithoutCutShort(WithoutAll(WithoutAll(log, kSaverListening), kLogindListening)));
  EXPECT_EQ((std::vector<std::string>{"--list-devices", "FFFFFF", "--list-devices", "000000",
                                      "00FF00", "000000"}),
            Colors());
}

// A file that no longer loads gives its error; the settings in use stay
// (the watcher goes on, nothing is built again) and the daemon still follows
// events.
TEST_F(DaemonTest, ReloadOfABrokenFileKeepsTheSettings) {
  StartBuses();
  const std::string config = Config("screensaver");
  Process p(Daemon(config));
  ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
  ASSERT_TRUE(p.WaitForErr(kSaverListening.substr(4))) << p.Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));

  dir.Write("config.toml", "[relay]\nchannel = 2\n[monitor\n");
  p.Signal(SIGHUP);
  const std::string failed =
      "failed to reload config: parse config: toml: line 3 (last key \"monitor\"): expected ']' "
      "after the table name, found newline (keeping the settings in use)\n";
  ASSERT_TRUE(p.WaitForErr(failed)) << p.Err();
  // A value that cannot be used: the file's warnings come first, as at start.
  dir.Write("config.toml", "[relay]\nchanel = 3\nchannel = \"three\"\n");
  p.Signal(SIGHUP);
  const std::string warned =
      "config: " + config + ":2: unknown key relay.chanel (ignored; did you mean relay.channel?)\n";
  const std::string failedAgain =
      "failed to reload config: parse config: toml: line 3 (last key \"relay.channel\"): "
      "incompatible types: TOML value has type string; destination has type integer (keeping "
      "the settings in use)\n";
  ASSERT_TRUE(p.WaitForErr(failedAgain)) << p.Err();
  ScreenSaver(true);
  EXPECT_EQ(kOff, pty.ReadHex(4));
  ASSERT_TRUE(Eventually([&] { return Colors().size() == 3; })) << p.Err();
  ScreenSaver(false);
  EXPECT_EQ(kOn, pty.ReadHex(4));
  ASSERT_TRUE(Eventually([&] { return Colors().size() == 4; })) << p.Err();

  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode) << o.err;
  const std::string log = MaskLogPrefix(o.err);
  EXPECT_EQ(1, Count(log, kSaverListening));
  EXPECT_EQ(Startup() + "LOG reloading configuration from " + config + "\nLOG " + failed +
                "LOG reloading configuration from " + config + "\nLOG " + warned + "LOG " +
                failedAgain +
                "LOG screensaver monitor: screen locked/blanked\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG screensaver monitor: screen unlocked/unblanked\n"
                "LOG display ON \u2014 enabling LEDs\n"
                "LOG received terminated, shutting down\n",
            WithoutCutShort(WithoutListening(log)));
  EXPECT_EQ((std::vector<std::string>{"--list-devices", "FFFFFF", "000000", "FFFFFF"}), Colors());
}

// Two SIGHUPs in a row give one reload or two (one that comes while the
// other still waits is dropped; that reload reads the file as it is then),
// each one whole; the daemon then follows events with the new settings and
// still ends on SIGTERM.
TEST_F(DaemonTest, ReloadTwiceQuickly) {
  StartBuses();
  const std::string config = Config("screensaver");
  Process p(Daemon(config));
  ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
  ASSERT_TRUE(p.WaitForErr(kSaverListening.substr(4))) << p.Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));

  dir.Write("config.toml",
            "[relay]\ndevice = \"" + pty.Path() + "\"\nchannel = 3\n[monitor]\nmethod = \"all\"\n");
  p.Signal(SIGHUP);
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForErr(kLogindListening.substr(4))) << p.Err();
  PrepareForSleep(true);
  EXPECT_EQ(Frame(3, false), pty.ReadHex(4));
  PrepareForSleep(false);
  EXPECT_EQ(Frame(3, true), pty.ReadHex(4));

  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode) << o.err;
  const std::string log = MaskLogPrefix(o.err);
  // The monitor starts again once: a second reload changes no [monitor]
  // setting.
  EXPECT_EQ(2, Count(log, kSaverListening));
  EXPECT_EQ(1, Count(log, kLogindListening));
  // The wake may cut the sleep's switch-off short.
  std::string rest =
      WithoutCutShort(WithoutAll(WithoutAll(log, kSaverListening), kLogindListening));
  ASSERT_TRUE(rest.starts_with(Startup())) << rest;
  rest.erase(0, Startup().size());
  // A second reload may be taken before or after the events that wait with
  // it; its lines are counted apart.
  const std::string reloading = "LOG reloading configuration from " + config + "\n";
  const std::string connected = "LOG openrgb: connected via CLI\n";
  const std::string configured = "LOG relay: configured on " + pty.Path() + " channel 3\n";
  const int reloads = Count(rest, reloading);
  EXPECT_TRUE(reloads == 1 || reloads == 2) << log;
  // Each new controller probes within its first switch: the sleep's, or the
  // wake's when the second reload came between them.
  const int probes = Count(rest, connected);
  EXPECT_TRUE(probes >= 1 && probes <= reloads) << log;
  EXPECT_EQ(reloads, Count(rest, configured)) << log;
  EXPECT_EQ(
      "LOG logind monitor: system preparing to sleep\n"
      "LOG display OFF \u2014 disabling LEDs\n"
      "LOG logind monitor: system woke up\n"
      "LOG display ON \u2014 enabling LEDs\n"
      "LOG received terminated, shutting down\n",
      WithoutAll(WithoutAll(WithoutAll(rest, reloading), connected), configured));
}

// A SIGHUP during the start-up switch-on does not end the daemon: it cuts
// the switch-on short (the hanging `openrgb` is killed), the file is read,
// and the switch-on is tried again at once with the new settings.
TEST_F(DaemonTest, ReloadDuringStartupCutsItShort) {
  FakeOpenRGB slow;
  slow.Script({"exit 0", kUntilGo, "exit 0"});
  const std::string config = Config("none");
  Command cmd = Daemon(config);
  cmd.env["PATH"] = slow.Dir() + ":/usr/bin:/bin";
  Process p(cmd);
  ASSERT_TRUE(Eventually([&] { return slow.Calls().size() == 2; })) << p.Err();
  Config("none", "[openrgb]\ncolor = \"00FF00\"\n");
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForErr("openrgb: retry worked, LEDs enabled\n")) << p.Err();
  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode) << o.err;
  std::string startup = Startup();
  startup.insert(startup.find("LOG daemon running"),
                 "LOG openrgb: enabling LEDs at startup cut short by a newer event\n");
  EXPECT_EQ(NoWatcherWarning() + startup + "LOG reloading configuration from " + config + "\n" +
                NoWatcherWarning() + "LOG relay: configured on " + pty.Path() +
                " channel 1\n"
                "LOG openrgb: connected via CLI\n"
                "LOG openrgb: retry worked, LEDs enabled\n"
                "LOG received terminated, shutting down\n",
            MaskLogPrefix(o.err));
  std::vector<std::string> colors;
  for (const auto& call : slow.Calls()) colors.push_back(call.back());
  EXPECT_EQ((std::vector<std::string>{"--list-devices", "FFFFFF", "--list-devices", "00FF00"}),
            colors);
}

}  // namespace
}  // namespace testsupport
