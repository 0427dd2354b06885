// The built binary with transport = "sdk" against the stand-in OpenRGB
// server on loopback: the one-shot commands and the daemon, whole logs
// compared. No `openrgb` program is on PATH: the SDK transport needs none.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.hpp"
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
  ASSERT_EQ(4u, st.connections.size()) << "a probe and a switch per command";
  for (const sdk::Connection& conn : st.connections) EXPECT_EQ("lumenwatch", conn.clientName);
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
  // the start-up lines is not fixed.
  std::string log = MaskLogPrefix(o.err);
  const std::string listening = "LOG screensaver monitor: listening for ActiveChanged signals\n";
  ASSERT_NE(std::string::npos, log.find(listening));
  log.erase(log.find(listening), listening.size());
  EXPECT_EQ("LOG lumenwatch starting (relay=" + pty.Path() + ")\n" + Connected() +
                "LOG relay: configured on " + pty.Path() +
                " channel 1\n"
                "LOG startup \u2014 enabling LEDs\n"
                "LOG daemon running, waiting for display events\n"
                "LOG screensaver monitor: screen locked/blanked\n"
                "LOG display OFF \u2014 disabling LEDs\n"
                "LOG screensaver monitor: screen unlocked/unblanked\n"
                "LOG display ON \u2014 enabling LEDs\n"
                "LOG received terminated, shutting down\n",
            log);
  EXPECT_EQ(4u, server->Snapshot().connections.size());
}

}  // namespace
}  // namespace testsupport
