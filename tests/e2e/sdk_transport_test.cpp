// The built binary with transport = "sdk" against the stand-in OpenRGB
// server on loopback: the one-shot commands and the daemon, whole logs
// compared. No `openrgb` program is on PATH: the SDK transport needs none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/e2e.hpp"
#include "support/eventually.hpp"
#include "support/fake_openrgb_server.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {
namespace {

class SdkTransportTest : public ::testing::Test {
 protected:
  TempDir dir;
  Pty pty;
  std::unique_ptr<FakeOpenRGBServer> server = Serve();

  static std::unique_ptr<FakeOpenRGBServer> Serve() {
    sdk::Options o;
    o.devices = {sdk::StaticDevice("Strip", 100), sdk::DirectDevice("Fan", 120),
                 sdk::BrightnessDevice("Keyboard", 80)};
    return std::make_unique<FakeOpenRGBServer>(o);
  }
  std::string Addr() const { return server->Host() + ":" + std::to_string(server->Port()); }

  // The one-shot commands start no watcher, so they need no [monitor] table.
  std::string Config(const std::string& method = "") {
    std::string monitor = method.empty() ? "" : "[monitor]\nmethod = \"" + method + "\"\n";
    return dir.Write("config.toml", "[openrgb]\ntransport = \"sdk\"\nhost = \"" + server->Host() +
                                        "\"\nport = " + std::to_string(server->Port()) +
                                        "\n[relay]\ndevice = \"" + pty.Path() + "\"\n" + monitor);
  }
  Command Cmd(std::vector<std::string> args) {
    Command c = Lumenwatch(std::move(args));
    c.env["PATH"] = dir.Path();  // no openrgb anywhere
    return c;
  }
  // Whether every device shows `color`: the Static strip and the keyboard in
  // their "Static" modes, every LED of the Direct fan.
  static bool Shows(const sdk::State& st, uint32_t color) {
    const auto& d = st.devices;
    return d[0].activeMode == 1 && d[0].modes[1].colors == std::vector<uint32_t>{color} &&
           d[1].colors == std::vector<uint32_t>(120, color) && d[2].activeMode == 1 &&
           d[2].modes[1].colors == std::vector<uint32_t>{color};
  }
  std::string Connected() const {
    return "LOG openrgb: connected to " + Addr() + " (protocol 5, 3 devices)\n";
  }
};

TEST_F(SdkTransportTest, OnAndOff) {
  const std::string config = Config();
  struct Case {
    std::string word;
    uint32_t color;
    std::string frame;
  };
  for (const Case& c : {Case{"on", 0xFFFFFF, "A0 01 01 A2"}, Case{"off", 0, "A0 01 00 A1"}}) {
    SCOPED_TRACE(c.word);
    Outcome o = RunToEnd(Cmd({"--config", config, c.word}));
    EXPECT_EQ("LEDs turned " + c.word + "\n", o.out);
    EXPECT_EQ(Connected() + "LOG relay: configured on " + pty.Path() + " channel 1\n",
              MaskLogPrefix(o.err));
    EXPECT_EQ(0, o.exitCode);
    EXPECT_TRUE(Shows(server->Snapshot(), c.color));
    EXPECT_EQ(c.frame, pty.ReadHex(4));
  }
  // Every connection closed (the stand-in notes it once it sees ours go).
  EXPECT_TRUE(server->WaitFor([](const sdk::State& st) {
    return std::none_of(st.connections.begin(), st.connections.end(),
                        [](const sdk::Connection& c) { return c.open; });
  }));
  sdk::State st = server->Snapshot();
  ASSERT_EQ(2u, st.connections.size())
      << "one connection per command: the probe's serves the switch";
  for (const sdk::Connection& conn : st.connections) EXPECT_EQ("lumenwatch", conn.clientName);
  for (int conn : {0, 1}) {
    SCOPED_TRACE(conn);
    std::vector<uint32_t> ids;
    for (const sdk::Request& r : st.requests) {
      if (r.connection == conn) ids.push_back(r.id);
    }
    EXPECT_EQ((std::vector<uint32_t>{40, 50, 0, 1, 1, 1, 1101, 1101, 1050, 1101, 0, 1, 1, 1}), ids)
        << "the greeting once, then the switch and its read-back";
  }
}

// The server is down: the probe's error is the warning; the switch tries to
// reach it as often as it would retry a failed switch (four tries, 3 s
// apart), and the last error is the switch's; the relay still switches and
// the command fails.
TEST_F(SdkTransportTest, ServerDownIsFatalAndTheRelayStillSwitches) {
  const std::string config = Config();
  const std::string refused = "connect " + Addr() + ": Connection refused";
  server.reset();
  Outcome o = RunToEnd(Cmd({"--config", config, "on"}));
  EXPECT_EQ("", o.out);
  std::string retries;
  for (int i = 1; i <= 3; ++i) {
    retries += "LOG openrgb command failed (attempt " + std::to_string(i) +
               "/4), retrying in 3s: " + refused + "\n";
  }
  EXPECT_EQ("LOG warning: openrgb unavailable: " + refused + "\nLOG relay: configured on " +
                pty.Path() + " channel 1\n" + retries +
                "LOG failed to set LEDs on: [openrgb: " + refused + "]\n",
            MaskLogPrefix(o.err));
  EXPECT_EQ(1, o.exitCode);
  EXPECT_EQ("A0 01 01 A2", pty.ReadHex(4));
}

TEST_F(SdkTransportTest, BadTransportStopsEveryCommand) {
  const std::string config = dir.Write("bad.toml", "[openrgb]\ntransport = \"tcp\"\n");
  Outcome o = RunToEnd(Cmd({"--config", config, "on"}));
  EXPECT_EQ("", o.out);
  EXPECT_EQ(
      "LOG failed to load config: parse config: toml: line 2 (last key \"openrgb.transport\"): "
      "unknown transport \"tcp\": want \"cli\" or \"sdk\"\n",
      MaskLogPrefix(o.err));
  EXPECT_EQ(1, o.exitCode);
  EXPECT_EQ(0u, server->Snapshot().connections.size());
}

TEST_F(SdkTransportTest, DaemonFollowsTheScreenSaver) {
  TestBus session(BusType::Session);
  ASSERT_TRUE(session.Ok()) << session.Error();
  Peer saver(session.Address());
  ASSERT_TRUE(saver.Ok());
  Command cmd = Cmd({"--config", Config("screensaver"), "daemon"});
  cmd.env["DBUS_SESSION_BUS_ADDRESS"] = session.Address();
  cmd.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent";
  Process p(cmd);
  ASSERT_TRUE(p.WaitForErr("screensaver monitor: listening for ActiveChanged signals\n"))
      << p.Err();
  // The start-up switch-on is over (the relay's frame may come first).
  ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
  EXPECT_EQ("A0 01 01 A2", pty.ReadHex(4));
  EXPECT_TRUE(Shows(server->Snapshot(), 0xFFFFFF));

  for (bool active : {true, false}) {
    ASSERT_TRUE(saver.Emit("", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                           "ActiveChanged", "b", active ? 1 : 0));
    EXPECT_EQ(active ? "A0 01 00 A1" : "A0 01 01 A2", pty.ReadHex(4));
    EXPECT_TRUE(server->WaitFor([&](const sdk::State& st) {
      return Shows(st, active ? 0 : 0xFFFFFF);
    })) << p.Err();
  }
  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ(0, o.exitCode);
  // The watcher's listening line comes from its own thread: its place among
  // the start-up lines is not fixed. The next event may come before the
  // server's confirmation has been read, cutting that wait short.
  std::string log = WithoutCutShort(MaskLogPrefix(o.err));
  const std::string listening = "LOG screensaver monitor: listening for ActiveChanged signals\n";
  ASSERT_NE(std::string::npos, log.find(listening));
  log.erase(log.find(listening), listening.size());
  EXPECT_EQ("LOG lumenwatch starting (relay=" + pty.Path() + ")\nLOG relay: configured on " +
                pty.Path() + " channel 1\nLOG startup \u2014 enabling LEDs\n" + Connected() +
                "LOG daemon running, waiting for display events\n"
                "LOG screensaver monitor: screen locked/blanked\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG screensaver monitor: screen unlocked/unblanked\n"
                "LOG display ON \u2014 enabling LEDs\n"
                "LOG received terminated, shutting down\n",
            log);
  // One connection kept for every switch: greeted once, the devices read
  // once, then each switch sends only its updates and the confirmation, and
  // reads back the devices it changed.
  sdk::State st = server->Snapshot();
  ASSERT_EQ(1u, st.connections.size());
  EXPECT_EQ("lumenwatch", st.connections[0].clientName);
  std::vector<uint32_t> ids;
  for (const sdk::Request& r : st.requests) ids.push_back(r.id);
  const std::vector<uint32_t> updates = {1101, 1101, 1050, 1101, 0, 1, 1, 1};
  std::vector<uint32_t> want = {40, 50, 0, 0, 1, 1, 1};
  for (int i = 0; i < 3; ++i) want.insert(want.end(), updates.begin(), updates.end());
  EXPECT_EQ(want, ids);
}

// Looks recorded by one process come back in another: a one-shot `off` then
// a one-shot `on`, and the daemon's start with and without recorded looks.
TEST_F(SdkTransportTest, LooksComeBackAcrossProcesses) {
  sdk::Device fan = sdk::DirectDevice("Fan", 2);
  fan.colors = {sdk::Rgb(0x10, 0x20, 0x30), sdk::Rgb(0xA0, 0xB0, 0xC0)};
  const std::vector<sdk::Device> looked = {fan, sdk::SceneDevice("Light", 1)};
  server->SetDevices(looked, false);
  const std::string config =
      dir.Write("looks.toml",
                "[openrgb]\ntransport = \"sdk\"\nrestore = true\ncolor = \"00ff00\"\nhost = \"" +
                    server->Host() + "\"\nport = " + std::to_string(server->Port()) +
                    "\n[relay]\nenabled = false\n[monitor]\nmethod = \"none\"\n");
  const std::string file = dir.Path() + "/state/lumenwatch/looks";
  auto recorded = [](const std::string& state) {
    return "lumenwatch-looks 2\n"
           "device \"Fan\" \"stand-in:Fan\" \"SN-Fan\"\n"
           "zones 2\n"
           "mode 0 \"Direct\" 65535 32 0 0 0 0 0 0 0 0 0 1\n"
           "modecolors\n"
           "colors 102030 A0B0C0\n"
           "state " +
           state +
           "\n"
           "end\n"
           "device \"Light\" \"stand-in:Light\" \"SN-Light\"\n"
           "zones 1\n"
           "mode 1 \"Ocean\" 7 83 1 200 0 100 1 2 150 40 1 2\n"
           "modecolors 004080 00C8B4\n"
           "colors\n"
           "state " +
           state +
           "\n"
           "end\n";
  };
  auto cmd = [&](const std::string& word) {
    Command c = Cmd({"--config", config, word});
    c.env["XDG_STATE_HOME"] = dir.Path() + "/state";
    c.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    c.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent";
    return c;
  };
  const std::string connected =
      "LOG openrgb: connected to " + Addr() + " (protocol 5, 2 devices)\n";
  // No watcher: the daemon only starts.
  const std::string warned = "LOG config: " + config +
                             ":10: monitor.method \"none\" watches nothing: the methods are "
                             "\"all\", \"screensaver\", \"logind\" and \"idle\"\n";
  const std::string daemonLog =
      "LOG lumenwatch starting (relay=/dev/ttyUSB0)\nLOG startup \u2014 enabling LEDs\n" +
      connected;

  // The daemon's start with nothing recorded leaves the devices alone.
  auto startDaemon = [&](const std::string& line) {
    Process p(cmd("daemon"));
    ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
    p.Signal(SIGTERM);
    Outcome o = p.Wait();
    std::string log = MaskLogPrefix(o.err);
    EXPECT_NE(std::string::npos, log.find(daemonLog + line)) << log;
  };
  startDaemon("LOG openrgb: no looks recorded in " + file + ": the devices are left as they are\n");
  EXPECT_EQ(looked, server->Snapshot().hardware);

  for (std::string starter : {"on", "daemon"}) {
    SCOPED_TRACE(starter);
    Outcome off = RunToEnd(cmd("off"));
    EXPECT_EQ("LEDs turned off\n", off.out);
    EXPECT_EQ(warned + connected, MaskLogPrefix(off.err));
    EXPECT_EQ(recorded("recorded"), ReadFile(file));
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat((dir.Path() + "/state/lumenwatch").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    std::vector<sdk::Device> black = server->Snapshot().hardware;
    EXPECT_EQ(std::vector<uint32_t>(2, 0), black[0].colors);

    std::vector<sdk::Device> want = looked;
    want[1].modes[2].colors = {0};  // the mode the switch-off used keeps its black
    // Two one-shot `on` in a row, or the daemon's start and then a one-shot
    // `on`: the second leaves each device in the look the first put back.
    for (int again = 0; again < 2; ++again) {
      if (starter == "on" || again == 1) {
        Outcome on = RunToEnd(cmd("on"));
        EXPECT_EQ("LEDs turned on\n", on.out);
        EXPECT_EQ(warned + connected, MaskLogPrefix(on.err));
        EXPECT_EQ(0, on.exitCode);
      } else {
        startDaemon("LOG daemon running");
      }
      EXPECT_EQ(want, server->Snapshot().hardware);
      EXPECT_EQ(recorded("put-back"), ReadFile(file));
    }
  }
}

// A one-shot `off` killed once its off look went out (the server never
// confirms it): the looks were on disk before that, and the next `on` puts
// them back.
TEST_F(SdkTransportTest, LooksOnDiskBeforeTheLightsGoOff) {
  sdk::Device fan = sdk::DirectDevice("Fan", 2);
  fan.colors = {sdk::Rgb(0x10, 0x20, 0x30), sdk::Rgb(0xA0, 0xB0, 0xC0)};
  server->SetDevices({fan}, false);
  server->AddFault(sdk::NoReply(sdk::Nth(0, 2)));  // the switch's confirmation
  const std::string config =
      dir.Write("looks.toml", "[openrgb]\ntransport = \"sdk\"\nrestore = true\nhost = \"" +
                                  server->Host() + "\"\nport = " + std::to_string(server->Port()) +
                                  "\n[relay]\nenabled = false\n");
  auto cmd = [&](const std::string& word) {
    Command c = Cmd({"--config", config, word});
    c.env["XDG_STATE_HOME"] = dir.Path() + "/state";
    return c;
  };
  Process off(cmd("off"));
  ASSERT_TRUE(server->WaitFor([](const sdk::State& st) {
    return std::count_if(st.requests.begin(), st.requests.end(),
                         [](const sdk::Request& r) { return r.id == sdk::kUpdateLeds; }) == 1 &&
           std::count_if(st.requests.begin(), st.requests.end(),
                         [](const sdk::Request& r) { return r.id == 0; }) == 2;
  }));
  off.Signal(SIGKILL);
  (void)off.Wait();
  EXPECT_EQ(std::vector<uint32_t>(2, 0), server->Snapshot().hardware[0].colors);
  Outcome on = RunToEnd(cmd("on"));
  EXPECT_EQ(0, on.exitCode) << on.err;
  EXPECT_EQ(fan, server->Snapshot().hardware[0]);
}

// A one-shot command interrupted (SIGINT, as Ctrl-C sends it) while the
// server still owes it the controllers: the switch is cut short, the
// connection drained, and the command then ends by the signal; the server
// (in its SIGPIPE mode, as OpenRGB 0.9 and 1.0rc3 started from a shell)
// lives, and the next command switches.
TEST_F(SdkTransportTest, InterruptedOneShotLeavesTheServerAlive) {
  sdk::Options o;
  o.devices = {sdk::StaticDevice("Strip", 100), sdk::DirectDevice("Fan", 120),
               sdk::BrightnessDevice("Keyboard", 80)};
  o.sigpipe = true;
  o.faults = {sdk::HoldPayload(sdk::Nth(sdk::kRequestControllerData, 1))};
  server = std::make_unique<FakeOpenRGBServer>(o);
  const std::string config = Config();
  Process on(Cmd({"--config", config, "on"}));
  ASSERT_TRUE(server->WaitFor([](const sdk::State& st) {
    return std::any_of(st.requests.begin(), st.requests.end(),
                       [](const sdk::Request& r) { return r.id == sdk::kRequestControllerData; });
  }));
  on.Signal(SIGINT);
  server->ReleaseHeld();
  Outcome out = on.Wait();
  EXPECT_EQ(SIGINT, out.signal) << out.err;
  EXPECT_EQ("", out.out);
  EXPECT_FALSE(server->KilledBySigpipe()) << out.err;
  Outcome again = RunToEnd(Cmd({"--config", config, "on"}));
  EXPECT_EQ(0, again.exitCode) << again.err;
  EXPECT_TRUE(Shows(server->Snapshot(), 0xFFFFFF));
  EXPECT_FALSE(server->KilledBySigpipe());
}

// An unlock on GNOME or KDE reaches the daemon twice (the screen saver's
// ActiveChanged(false) and the session's Unlock or LockedHint(false)), in
// either order, and so does the lock; a sleep during the lock adds a third
// switch each way. With restore on, every sequence ends with each device in
// the look it had before the lock: the first switch-on puts it back, the
// later ones leave it as it is.
class SdkUnlockTest : public SdkTransportTest {
 protected:
  TestBus session{BusType::Session};
  TestBus system{BusType::System};
  std::optional<Child> logind;
  std::unique_ptr<Peer> saver;
  const std::string sessionPath = "/org/freedesktop/login1/session/c1";

  void SetUp() override {
    ASSERT_TRUE(session.Ok()) << session.Error();
    ASSERT_TRUE(system.Ok()) << system.Error();
    logind.emplace(StartDbusmock(system, {"--template", "logind"}));
    ASSERT_TRUE(WaitForName(system, "org.freedesktop.login1"));
    saver = std::make_unique<Peer>(session.Address());
    ASSERT_TRUE(saver->Ok());
    // The user's session is c1, as GetSession("auto") says.
    RunResult r = DbusmockAddUserSession(system);
    ASSERT_EQ(0, r.status) << r.output;
  }

  void Mock(const std::string& path, const std::string& method,
            const std::vector<std::string>& args) {
    RunResult r = DbusmockLogindCall(system, path, method, args);
    ASSERT_EQ(0, r.status) << r.output;
  }

  // One event as the daemon sees it.
  void Send(const std::string& what) {
    if (what == "saver on" || what == "saver off") {
      ASSERT_TRUE(saver->Emit("", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                              "ActiveChanged", "b", what == "saver on" ? 1 : 0));
    } else if (what == "Lock" || what == "Unlock") {
      Mock(sessionPath, "org.freedesktop.login1.Session." + what, {});
    } else if (what == "hint on" || what == "hint off") {
      Mock(sessionPath, "org.freedesktop.login1.Session.SetLockedHint",
           {what == "hint on" ? "true" : "false"});
    } else {
      RunResult r = DbusmockPrepareForSleep(system, what == "sleep");
      ASSERT_EQ(0, r.status) << r.output;
    }
  }
};

TEST_F(SdkUnlockTest, EverySequenceEndsWithEachDeviceInItsLook) {
  sdk::Device fan = sdk::DirectDevice("Fan", 2);
  fan.colors = {sdk::Rgb(0x10, 0x20, 0x30), sdk::Rgb(0xA0, 0xB0, 0xC0)};
  const std::vector<sdk::Device> looked = {fan, sdk::SceneDevice("Light", 1)};
  std::vector<sdk::Device> back = looked;
  back[1].modes[2].colors = {0};  // the mode the switch-off used keeps its black
  const std::string config =
      dir.Write("unlock.toml", "[openrgb]\ntransport = \"sdk\"\nrestore = true\nhost = \"" +
                                   server->Host() + "\"\nport = " + std::to_string(server->Port()) +
                                   "\n[relay]\nenabled = false\n");
  using Steps = std::vector<std::vector<std::string>>;  // each group sent with the gap between
  struct Case {
    std::string name;
    Steps lock, unlock;
    std::vector<std::string> sleep;  // between lock and unlock
  };
  std::vector<Case> cases;
  for (auto [desktop, on, off] :
       {std::tuple{"GNOME", "Lock", "Unlock"}, std::tuple{"KDE", "hint on", "hint off"}}) {
    for (bool saverFirstLock : {true, false}) {
      for (bool saverFirstUnlock : {true, false}) {
        std::vector<std::string> lock = {"saver on", on};
        std::vector<std::string> unlock = {"saver off", off};
        if (!saverFirstLock) std::swap(lock[0], lock[1]);
        if (!saverFirstUnlock) std::swap(unlock[0], unlock[1]);
        cases.push_back({std::string(desktop) + ": " + lock[0] + ", " + lock[1] + "; " + unlock[0] +
                             ", " + unlock[1],
                         {lock},
                         {unlock},
                         {}});
      }
    }
  }
  cases.push_back({"lock, sleep, wake, unlock",
                   {{"saver on", "Lock"}},
                   {{"saver off", "Unlock"}},
                   {"sleep", "wake"}});
  for (std::chrono::milliseconds gap :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(100)}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name + ", gap " + std::to_string(gap.count()) + " ms");
      server->SetDevices(looked, false);
      ::unlink((dir.Path() + "/state/lumenwatch/looks").c_str());
      Command cmd = Cmd({"--config", config, "daemon"});
      cmd.env["XDG_STATE_HOME"] = dir.Path() + "/state";
      cmd.env["DBUS_SESSION_BUS_ADDRESS"] = session.Address();
      cmd.env["DBUS_SYSTEM_BUS_ADDRESS"] = system.Address();
      Process p(cmd);
      ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
      ASSERT_TRUE(p.WaitForErr("screensaver monitor: listening for ActiveChanged signals\n"))
          << p.Err();
      // The session's rules are in once the bus shows its PropertiesChanged rule.
      ASSERT_TRUE(Eventually([&] { return FollowsSession(system, sessionPath); }));
      int switches = 0;
      auto group = [&](const std::vector<std::string>& events) {
        for (size_t i = 0; i < events.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(gap);  // the gap under test, not a wait
          Send(events[i]);
          ++switches;
        }
      };
      for (const auto& g : k.lock) group(g);
      ASSERT_TRUE(p.WaitForErr("display OFF \u2014 disabling LEDs\n", 10s, switches)) << p.Err();
      for (const std::string& e : k.sleep) {
        Send(e);
        ASSERT_TRUE(p.WaitForErr(e == "sleep" ? "display OFF \u2014 disabling LEDs\n"
                                              : "display ON \u2014 enabling LEDs\n",
                                 10s, e == "sleep" ? 3 : 1))
            << p.Err();
      }
      for (const auto& g : k.unlock) group(g);
      const int ons = static_cast<int>(k.unlock[0].size() + k.sleep.size() / 2);
      ASSERT_TRUE(p.WaitForErr("display ON \u2014 enabling LEDs\n", 10s, ons)) << p.Err();
      // The last event has been taken; the loop takes SIGTERM only once that
      // switch is over (a process signal cuts no switch), and a switch-on is
      // over once the server confirmed it. A switch cut short by the next
      // event may never have connected, so the connections are not counted.
      p.Signal(SIGTERM);
      Outcome o = p.Wait();
      EXPECT_EQ(0, o.exitCode);
      // Each device in its own look: put back after a switch-off that went
      // out, or never changed when every switch-off was cut short first.
      const std::vector<sdk::Device> now = server->Snapshot().hardware;
      EXPECT_TRUE(now == back || now == looked) << o.err;
      EXPECT_EQ(std::string::npos, o.err.find("no look to put back")) << o.err;
    }
  }
}

// OpenRGB 0.9 and 1.0rc3 started from a shell die of SIGPIPE when a client
// closes its connection with a reply owed. GNOME's lock (the screen saver's
// ActiveChanged(true), the session's Lock and LockedHint(true) at once) and
// unlock cut switches short in exactly that state, and so do 200
// ActiveChanged signals 0-10 ms apart: the server lives through all of them
// and the devices end as the last event wants.
TEST_F(SdkUnlockTest, ServerStartedFromAShellSurvivesCutShortSwitches) {
  sdk::Options o;
  o.devices = {sdk::StaticDevice("Strip", 100), sdk::DirectDevice("Fan", 120),
               sdk::BrightnessDevice("Keyboard", 80)};
  o.sigpipe = true;
  // Each controller a little slow to answer, so that the next event finds
  // the switch with replies owed.
  o.faults = {sdk::Delay(sdk::Every(sdk::kRequestControllerData), std::chrono::milliseconds(3))};
  server = std::make_unique<FakeOpenRGBServer>(o);
  const std::string config =
      dir.Write("dying.toml", "[openrgb]\ntransport = \"sdk\"\nhost = \"" + server->Host() +
                                  "\"\nport = " + std::to_string(server->Port()) +
                                  "\n[relay]\nenabled = false\n");
  auto start = [&] {
    Command cmd = Cmd({"--config", config, "daemon"});
    cmd.env["DBUS_SESSION_BUS_ADDRESS"] = session.Address();
    cmd.env["DBUS_SYSTEM_BUS_ADDRESS"] = system.Address();
    auto p = std::make_unique<Process>(cmd);
    EXPECT_TRUE(p->WaitForErr("daemon running, waiting for display events\n")) << p->Err();
    EXPECT_TRUE(p->WaitForErr("screensaver monitor: listening for ActiveChanged signals\n"))
        << p->Err();
    EXPECT_TRUE(Eventually([&] { return FollowsSession(system, sessionPath); }));
    return p;
  };
  const std::string off = "display OFF \u2014 disabling LEDs\n";
  const std::string on = "display ON \u2014 enabling LEDs\n";
  {
    SCOPED_TRACE("GNOME lock and unlock at gap 0");
    auto p = start();
    // The hint after Lock says what the daemon knows already: no switch.
    for (const char* e : {"saver on", "Lock", "hint on"}) Send(e);
    ASSERT_TRUE(p->WaitForErr(off, 10s, 2)) << p->Err();
    for (const char* e : {"saver off", "Unlock", "hint off"}) Send(e);
    ASSERT_TRUE(p->WaitForErr(on, 10s, 2)) << p->Err();
    // The loop takes SIGTERM once the last switch is over, and the daemon
    // ends once the connections it drains are closed.
    p->Signal(SIGTERM);
    Outcome out = p->Wait();
    EXPECT_EQ(0, out.exitCode) << out.err;
    EXPECT_FALSE(server->KilledBySigpipe()) << out.err;
    EXPECT_TRUE(Shows(server->Snapshot(), 0xFFFFFF)) << out.err;
  }
  {
    SCOPED_TRACE("200 ActiveChanged 0-10 ms apart");
    auto p = start();
    for (int i = 0; i < 200; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(i * 7 % 11));  // the gap
      Send(i % 2 == 0 ? "saver on" : "saver off");
    }
    ASSERT_TRUE(p->WaitForErr(on, 30s, 100)) << p->Err();
    p->Signal(SIGTERM);
    Outcome out = p->Wait();
    EXPECT_EQ(0, out.exitCode) << out.err;
    EXPECT_FALSE(server->KilledBySigpipe()) << out.err;
    EXPECT_TRUE(Shows(server->Snapshot(), 0xFFFFFF)) << out.err;
  }
}

}  // namespace
}  // namespace testsupport
