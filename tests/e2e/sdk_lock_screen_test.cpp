// The lock screen's look end to end: the built daemon with transport "sdk"
// and looks restored against the stand-in OpenRGB server, dbusmock's logind
// on a private system bus, the relay on a pty and, for idle at the lock
// screen, the stand-in compositor. Each device shows its own look dimmed
// while locked (or the colour scaled where its mode cannot be dimmed), goes
// off after locked_for, at idle and at a sleep, shows the dimmed look again
// at the activity and at a wake while the session is locked, and is exactly
// back in its own look at the unlock; the relay stays off throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "support/compositor.hpp"
#include "support/e2e.hpp"
#include "support/eventually.hpp"
#include "support/fake_openrgb_server.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {
namespace {

constexpr char kOn[] = "A0 01 01 A2";
constexpr char kOff[] = "A0 01 00 A1";
constexpr char kLockedLine[] = "display LOCKED \u2014 LEDs to the lock screen's look\n";
const std::string kSessionPath = "/org/freedesktop/login1/session/c1";

// Fan: per-LED; Light: a scene with mode colours and a brightness; Board: an
// effect without colours or brightness, which cannot be dimmed.
std::vector<sdk::Device> Looked() {
  sdk::Device fan = sdk::DirectDevice("Fan", 2);
  fan.colors = {sdk::Rgb(0x10, 0x20, 0x30), sdk::Rgb(0xA0, 0xB0, 0xC0)};
  return {fan, sdk::SceneDevice("Light", 1), sdk::StaticDevice("Board", 1)};
}

// The looks dimmed to 20 %: the fan's LEDs and the scene's colours and
// brightness scaled; the board in its Static mode with color FF8000 scaled.
bool Dimmed(const std::vector<sdk::Device>& d) {
  const sdk::Mode& ocean = d[1].modes[1];
  return d[0].activeMode == 0 &&
         d[0].colors == std::vector<uint32_t>{sdk::Rgb(3, 6, 10), sdk::Rgb(32, 35, 38)} &&
         d[1].activeMode == 1 &&
         ocean.colors == std::vector<uint32_t>{sdk::Rgb(0, 13, 26), sdk::Rgb(0, 40, 36)} &&
         ocean.brightness == 8 && ocean.speed == 150 && ocean.direction == 1 &&
         d[2].activeMode == 1 &&
         d[2].modes[1].colors == std::vector<uint32_t>{sdk::Rgb(0x33, 0x1A, 0)};
}

// Every device off: black in the mode a switch-off picks.
bool Off(const std::vector<sdk::Device>& d) {
  return d[0].colors == std::vector<uint32_t>(2, 0) && d[1].activeMode == 2 &&
         d[1].modes[2].colors == std::vector<uint32_t>{0} && d[2].activeMode == 1 &&
         d[2].modes[1].colors == std::vector<uint32_t>{0};
}

class SdkLockScreenTest : public ::testing::Test {
 protected:
  TempDir dir;
  Pty pty;
  FakeOpenRGBServer server{[] {
    sdk::Options o;
    o.devices = Looked();
    return o;
  }()};
  TestBus session{BusType::Session};
  TestBus system{BusType::System};
  std::optional<Child> logind;
  FakeCompositor comp;
  std::optional<Process> daemon;

  void SetUp() override {
    ASSERT_TRUE(session.Ok()) << session.Error();
    ASSERT_TRUE(system.Ok()) << system.Error();
    ASSERT_TRUE(comp.Ok()) << comp.Error();
    logind.emplace(StartDbusmock(system, {"--template", "logind"}));
    ASSERT_TRUE(WaitForName(system, "org.freedesktop.login1"));
    Mock("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
         {"c1", "seat0", "1000", "user", "true"});
    Mock("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddMethod",
         {"org.freedesktop.login1.Manager", "GetSession", "s", "o",
          "ret = '/org/freedesktop/login1/session/c1'"});
  }

  void Mock(const std::string& path, const std::string& method,
            const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"gdbus", "call", "--system", "-d",  "org.freedesktop.login1",
                                     "-o",    path,   "-m",       method};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = system.Run(argv);
    ASSERT_EQ(0, r.status) << r.output;
  }
  void Hint(bool locked) {
    Mock(kSessionPath, "org.freedesktop.login1.Session.SetLockedHint", {locked ? "true" : "false"});
  }
  void Sleep(bool sleeping) {
    RunResult r = DbusmockPrepareForSleep(system, sleeping);
    ASSERT_EQ(0, r.status) << r.output;
  }

  // The daemon with `locked` lines in [openrgb], listening and following
  // the session; the start-up switch-on has left the devices as they are.
  void Start(const std::string& locked, bool idle) {
    const std::string config =
        dir.Write("config.toml",
                  "[openrgb]\ntransport = \"sdk\"\nrestore = true\ncolor = \"FF8000\"\nhost = \"" +
                      server.Host() + "\"\nport = " + std::to_string(server.Port()) + "\n" +
                      locked + "[relay]\ndevice = \"" + pty.Path() +
                      "\"\n[monitor]\nidle_timeout = " + (idle ? "300" : "0") + "\n");
    Command cmd = Lumenwatch({"--config", config, "daemon"});
    cmd.env["PATH"] = dir.Path();
    cmd.env["XDG_STATE_HOME"] = dir.Path() + "/state";
    cmd.env["DBUS_SESSION_BUS_ADDRESS"] = session.Address();
    cmd.env["DBUS_SYSTEM_BUS_ADDRESS"] = system.Address();
    cmd.env["XDG_RUNTIME_DIR"] = comp.RuntimeDir();
    cmd.env["WAYLAND_DISPLAY"] = comp.Display();
    daemon.emplace(cmd);
    ASSERT_TRUE(daemon->WaitForErr("daemon running, waiting for display events\n")) << Err();
    if (idle) {
      ASSERT_TRUE(daemon->WaitForErr("idle monitor: listening (ext-idle-notify, 300s)\n")) << Err();
    }
    ASSERT_TRUE(Eventually([&] { return FollowsSession(system, kSessionPath); }));
    EXPECT_EQ(kOn, pty.ReadHex(4));
  }
  std::string Err() const { return daemon ? daemon->Err() : ""; }

  bool Hardware(bool (*shows)(const std::vector<sdk::Device>&)) {
    return server.WaitFor([&](const sdk::State& s) { return shows(s.hardware); });
  }
  // Every device exactly in its own look again: its mode, that mode's block
  // and every LED (other modes keep what a switch set in them).
  void Back() {
    const std::vector<sdk::Device> looked = Looked();
    auto own = [&](const std::vector<sdk::Device>& now) {
      for (size_t i = 0; i < looked.size(); ++i) {
        const sdk::Device& a = looked[i];
        const sdk::Device& b = now[i];
        if (a.activeMode != b.activeMode || a.colors != b.colors ||
            !(a.modes[static_cast<size_t>(a.activeMode)] ==
              b.modes[static_cast<size_t>(b.activeMode)])) {
          return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(server.WaitFor([&](const sdk::State& s) { return own(s.hardware); })) << Err();
  }
  void End() {
    daemon->Signal(SIGTERM);
    Outcome o = daemon->Wait();
    EXPECT_EQ(0, o.exitCode) << o.err;
  }
};

// locked_for counts from the lock and again from the wake; the sleep
// switches off, the wake (LockedHint still true) dims again.
TEST_F(SdkLockScreenTest, DimmedThenOffAfterLockedForAndAfterTheWake) {
  ASSERT_NO_FATAL_FAILURE(Start("locked = \"dim\"\ndim = 20\nlocked_for = 1\n", false));
  Hint(true);
  ASSERT_TRUE(daemon->WaitForErr(kLockedLine)) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  EXPECT_TRUE(Hardware(Dimmed)) << Err();
  ASSERT_TRUE(daemon->WaitForErr("locked for 1s \u2014 disabling LEDs\n")) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  EXPECT_TRUE(Hardware(Off)) << Err();

  Sleep(true);
  ASSERT_TRUE(daemon->WaitForErr("display OFF \u2014 disabling LEDs\n")) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  Sleep(false);
  ASSERT_TRUE(daemon->WaitForErr("logind monitor: system woke up (the session is locked)\n"))
      << Err();
  ASSERT_TRUE(daemon->WaitForErr(kLockedLine, 10s, 2)) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  EXPECT_TRUE(Hardware(Dimmed)) << Err();
  ASSERT_TRUE(daemon->WaitForErr("locked for 1s \u2014 disabling LEDs\n", 10s, 2)) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  EXPECT_TRUE(Hardware(Off)) << Err();

  Hint(false);
  ASSERT_TRUE(daemon->WaitForErr("display ON \u2014 enabling LEDs\n")) << Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));
  Back();
  End();
  const std::string err = Err();
  EXPECT_NE(std::string::npos,
            err.find("openrgb: \"Board\" (mode \"Rainbow Wave\" has no colours or brightness to "
                     "dim): the lock screen shows colour 331A00 instead\n"))
      << err;
  EXPECT_EQ(std::string::npos, err.find("no look to put back")) << err;
}

// Devices that come back while locked are dimmed too; idle at the lock
// screen switches off at once, the activity there dims again; the unlock
// puts every look back.
TEST_F(SdkLockScreenTest, IdleAndActivityAtTheLockScreen) {
  ASSERT_NO_FATAL_FAILURE(Start("locked = \"dim\"\nlocked_for = 0\n", true));
  Hint(true);
  ASSERT_TRUE(daemon->WaitForErr(kLockedLine)) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  EXPECT_TRUE(Hardware(Dimmed)) << Err();
  // Devices that come back while locked (the server re-created them in
  // their own looks) get the dimmed look over the kept connection.
  // Once the switch is over: its confirmation, then the read-back of each
  // device it changed, come last.
  ASSERT_TRUE(server.WaitFor([](const sdk::State& st) {
    const auto& r = st.requests;
    return r.size() >= 4 && r[r.size() - 4].id == sdk::kRequestControllerCount &&
           r.back().id == sdk::kRequestControllerData && r.back().deviceIndex == 2;
  }));
  server.Rescan(Looked());
  ASSERT_TRUE(daemon->WaitForErr("\"Fan\" given the lock screen's look")) << Err();
  EXPECT_TRUE(Hardware(Dimmed)) << Err();
  ASSERT_EQ("ok", comp.Command("idle"));
  ASSERT_TRUE(daemon->WaitForErr("idle monitor: idle at the lock screen\n")) << Err();
  ASSERT_TRUE(daemon->WaitForErr("display OFF \u2014 disabling LEDs\n")) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  EXPECT_TRUE(Hardware(Off)) << Err();
  ASSERT_EQ("ok", comp.Command("resume"));
  ASSERT_TRUE(daemon->WaitForErr("idle monitor: resumed at the lock screen\n")) << Err();
  ASSERT_TRUE(daemon->WaitForErr(kLockedLine, 10s, 2)) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  EXPECT_TRUE(Hardware(Dimmed)) << Err();
  Hint(false);
  ASSERT_TRUE(daemon->WaitForErr("display ON \u2014 enabling LEDs\n")) << Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));
  Back();
  End();
}

// The default, "off": the lock switches off as ever, idle at the lock screen
// switches nothing, and the wake while the session is locked keeps the
// lights off until the unlock.
TEST_F(SdkLockScreenTest, OffByDefaultAlsoAfterTheWake) {
  ASSERT_NO_FATAL_FAILURE(Start("", true));
  Hint(true);
  ASSERT_TRUE(daemon->WaitForErr("display OFF \u2014 disabling LEDs\n")) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  EXPECT_TRUE(Hardware(Off)) << Err();
  ASSERT_EQ("ok", comp.Command("idle"));
  ASSERT_TRUE(daemon->WaitForErr("idle monitor: idle (ignored: the session is locked)\n")) << Err();
  Sleep(true);
  ASSERT_TRUE(daemon->WaitForErr("display OFF \u2014 disabling LEDs\n", 10s, 2)) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  Sleep(false);
  ASSERT_TRUE(daemon->WaitForErr("display LOCKED \u2014 disabling LEDs\n")) << Err();
  EXPECT_EQ(kOff, pty.ReadHex(4));
  EXPECT_TRUE(Hardware(Off)) << Err();
  Hint(false);
  ASSERT_TRUE(daemon->WaitForErr("display ON \u2014 enabling LEDs\n")) << Err();
  EXPECT_EQ(kOn, pty.ReadHex(4));
  Back();
  End();
  EXPECT_EQ(std::string::npos, Err().find("LEDs to the lock screen's look")) << Err();
}

}  // namespace
}  // namespace testsupport
