#include "controller/controller.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/cancel.hpp"
#include "support/e2e.hpp"
#include "support/eventually.hpp"
#include "support/fake_openrgb.hpp"
#include "support/fake_openrgb_server.hpp"
#include "support/log_capture.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"

namespace controller {
namespace {

using std::chrono::milliseconds;
using testsupport::ColorArgs;
using testsupport::FakeOpenRGB;
using testsupport::LogCapture;
using testsupport::ProbeArgs;
using testsupport::ScopedEnv;
using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

const openrgb::Options kFast{milliseconds(10), milliseconds(10000)};
const std::string kServer = "localhost:6742";

// The relay board as a pseudo-terminal, the OpenRGB server as the stand-in
// `openrgb` alone on PATH (with /bin for its tools).
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty_.Path().empty());
    tty = pty_.Path();
    cfg.OpenRGB = {"localhost", 6742, true};
    cfg.Relay = {tty, 1, 9600, true};
  }

  // The bytes that reached the board: up to `n`, or whatever comes within a
  // short while when n is 0.
  Bytes Wire(size_t n = 0) { return n == 0 ? pty_.Pending() : pty_.Read(n); }

  FakeOpenRGB fake;
  ScopedEnv path{"PATH", fake.Dir() + ":/usr/bin:/bin"};
  config::Config cfg;
  std::string tty;

 private:
  testsupport::Pty pty_;
};

const Bytes kOn1{0xA0, 0x01, 0x01, 0xA2};
const Bytes kOff1{0xA0, 0x01, 0x00, 0xA1};

// Every combination of enabled outputs: what New logs and finds, what each
// switch sends to the board and the stand-in, and that construction and
// Close switch nothing.
TEST_F(ControllerTest, OutputCombinations) {
  struct Switch {
    bool on;
    Bytes wire;  // what reaches the board (empty: nothing)
  };
  struct Case {
    std::string name;
    bool openrgb, relay;
    int64_t channel;
    Lines log;
    std::vector<Switch> switches;
    Calls calls;  // every run of the stand-in, after the last switch
  };
  const Case cases[] = {
      {"both outputs",
       true,
       true,
       1,
       Lines{"openrgb: connected via CLI", "relay: configured on " + tty + " channel 1"},
       {{true, kOn1}, {false, kOff1}},
       Calls{ProbeArgs(kServer), ColorArgs(kServer, "FFFFFF"), ColorArgs(kServer, "000000")}},
      {"openrgb only",
       true,
       false,
       1,
       Lines{"openrgb: connected via CLI"},
       {{false, {}}},
       Calls{ProbeArgs(kServer), ColorArgs(kServer, "000000")}},
      // The channel is logged whole and sent as its low 8 bits.
      {"relay only",
       false,
       true,
       256,
       Lines{"relay: configured on " + tty + " channel 256"},
       {{true, Bytes{0xA0, 0x00, 0x01, 0xA1}}},
       Calls{}},
      {"both disabled", false, false, 1, Lines{}, {{true, {}}, {false, {}}}, Calls{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenRGB own;  // a stand-in of the row's own, so its calls start from none
    ScopedEnv ownPath("PATH", own.Dir() + ":/usr/bin:/bin");
    cfg.OpenRGB.Enabled = c.openrgb;
    cfg.Relay.Enabled = c.relay;
    cfg.Relay.Channel = c.channel;
    LogCapture log;
    Controller ctl = New(cfg, kFast);
    EXPECT_EQ(c.openrgb, ctl.HasOpenRGB());
    // The relay shows in the frames the switches below write, or do not.
    EXPECT_EQ(c.openrgb ? Calls{ProbeArgs(kServer)} : Calls{}, own.Calls());
    EXPECT_EQ(Bytes{}, Wire()) << "nothing is switched at construction";

    for (const Switch& sw : c.switches) {
      EXPECT_TRUE(ctl.SetLEDs(sw.on)) << "on=" << sw.on;
      if (!sw.wire.empty()) {
        EXPECT_EQ(sw.wire, Wire(sw.wire.size())) << "on=" << sw.on;
      }
    }
    EXPECT_EQ(c.calls, own.Calls());

    ctl.Close();
    EXPECT_EQ(c.calls, own.Calls()) << "Close runs nothing";
    EXPECT_EQ(Bytes{}, Wire()) << "Close switches nothing";
    EXPECT_EQ(c.log, log.Messages()) << "switches that work log nothing";
  }
}

TEST_F(ControllerTest, BothOutputsFailing) {
  cfg.Relay.Device = fake.Dir() + "/ttyUSB9";
  fake.Script({"exit 0", "echo 'no such device'; exit 2"});
  Controller c = New(cfg, kFast);
  LogCapture log;
  auto r = c.SetLEDs(true);
  ASSERT_FALSE(r);
  const std::string dev = cfg.Relay.Device;
  EXPECT_EQ(
      "[openrgb: openrgb [--mode static --color FFFFFF]: exit status 2\nno such device\n "
      "relay: relay open " +
          dev + ": open " + dev + ": No such file or directory]",
      r.error().Message());
  EXPECT_EQ(nullptr, r.error().Cause()) << "the joined error wraps nothing";
  EXPECT_EQ(0, r.error().Errno());
  EXPECT_EQ(3u, log.Messages().size()) << "three retry lines, nothing else";
  EXPECT_TRUE(c.HasOpenRGB()) << "a failing command keeps the client";
}

TEST_F(ControllerTest, UnsupportedSpeedAndOpenRGBDisabled) {
  cfg.OpenRGB.Enabled = false;
  cfg.Relay.Baud = 4800;
  LogCapture log;
  Controller c = New(cfg, kFast);
  auto r = c.SetLEDs(false);
  ASSERT_FALSE(r);
  EXPECT_EQ("[relay: relay serial config: unsupported baud rate: 4800]", r.error().Message());
  EXPECT_EQ(Lines{"relay: configured on " + tty + " channel 1"}, log.Messages());
  EXPECT_EQ(Bytes{}, Wire());
}

TEST_F(ControllerTest, OpenRGBNotInPath) {
  ScopedEnv noPath("PATH", "/nonexistent");
  LogCapture log;
  Controller c = New(cfg, kFast);
  EXPECT_FALSE(c.HasOpenRGB());
  auto first = c.SetLEDs(true);
  EXPECT_EQ(kOn1, Wire(4)) << "the relay still switches";
  // Each switch searches PATH again.
  auto second = c.SetLEDs(false);
  EXPECT_EQ(kOff1, Wire(4));
  const std::string notFound =
      "openrgb not found in PATH: exec: \"openrgb\": executable file not found in $PATH";
  EXPECT_EQ((Lines{"warning: openrgb unavailable: " + notFound,
                   "relay: configured on " + tty + " channel 1"}),
            log.Messages());
  ASSERT_FALSE(first);
  EXPECT_EQ("[openrgb: " + notFound + "]", first.error().Message());
  ASSERT_FALSE(second);
  EXPECT_EQ("[openrgb: " + notFound + "]", second.error().Message());
  EXPECT_EQ(Calls{}, fake.Calls());
}

TEST_F(ControllerTest, ServerDownAtStartAndUpLater) {
  cfg.Relay.Enabled = false;
  const std::string refused = "echo 'Connection refused'; exit 1";
  fake.Script({refused, refused, refused, refused, refused, "exit 0"});
  LogCapture startLog;
  Controller c = New(cfg, kFast);
  // (The log keeps no newline at the end of a message.)
  const std::string probeErr =
      "openrgb client connect to localhost:6742 failed: exit status 1\nConnection refused";
  EXPECT_EQ(Lines{"warning: openrgb unavailable: " + probeErr}, startLog.Messages());
  EXPECT_FALSE(c.HasOpenRGB());

  LogCapture log;
  // Still down: the probe gets the tries and pauses of any command, and the
  // last one's error comes back as it is.
  auto down = c.SetLEDs(true);
  ASSERT_FALSE(down);
  EXPECT_EQ("[openrgb: " + probeErr + "\n]", down.error().Message());
  EXPECT_EQ((Lines{"openrgb command failed (attempt 1/4), retrying in 10ms: " + probeErr,
                   "openrgb command failed (attempt 2/4), retrying in 10ms: " + probeErr,
                   "openrgb command failed (attempt 3/4), retrying in 10ms: " + probeErr}),
            log.Messages());
  // Up: one probe, the colour command, and the client kept for good.
  EXPECT_TRUE(c.SetLEDs(true));
  EXPECT_TRUE(c.HasOpenRGB());
  EXPECT_TRUE(c.SetLEDs(false));
  EXPECT_EQ(3u, log.Messages().size()) << "no connected line, no more retry lines";
  Calls expected(6, ProbeArgs(kServer));
  expected.push_back(ColorArgs(kServer, "FFFFFF"));
  expected.push_back(ColorArgs(kServer, "000000"));
  EXPECT_EQ(expected, fake.Calls());
}

TEST_F(ControllerTest, FailingCommandKeepsTheClient) {
  Controller c = New(cfg, kFast);
  fake.Script({"exit 1", "exit 1", "exit 1", "exit 1", "exit 0"});
  LogCapture log;
  auto r = c.SetLEDs(false);
  ASSERT_FALSE(r);
  EXPECT_EQ("[openrgb: openrgb [--mode static --color 000000]: exit status 1\n]",
            r.error().Message());
  EXPECT_EQ(kOff1, Wire(4)) << "the relay switches after the OpenRGB step";
  EXPECT_TRUE(c.SetLEDs(true));
  EXPECT_EQ(kOn1, Wire(4));
  Calls expected{ProbeArgs(kServer)};
  for (int i = 0; i < 4; ++i) expected.push_back(ColorArgs(kServer, "000000"));
  expected.push_back(ColorArgs(kServer, "FFFFFF"));  // no second probe
  EXPECT_EQ(expected, fake.Calls());
  EXPECT_EQ(3u, log.Messages().size());
}

// The relay does not wait for OpenRGB: its frame is out while the colour
// command still runs (it lasts until the test lets it go).
TEST_F(ControllerTest, RelaySwitchesWhileOpenRGBStillRuns) {
  Controller c = New(cfg, kFast);
  fake.Script(
      {"i=0; while [ ! -e \"$d/go\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done"});
  std::optional<base::Result<void>> r;
  std::thread sw([&] { r = c.SetLEDs(false); });
  EXPECT_EQ(kOff1, Wire(4));
  std::ofstream(fake.Dir() + "/go").close();
  sw.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ((Calls{ProbeArgs(kServer), ColorArgs(kServer, "000000")}), fake.Calls());
}

// With the probe in the first switch, New sets up the relay alone; a stop
// request cuts the OpenRGB step short (a hanging run is ended) while the
// relay switches, and the next switch, which waits for that step to be
// over, works as usual.
TEST_F(ControllerTest, StopRequestCutsTheOpenRGBStepShort) {
  LogCapture log;
  Controller c =
      New(cfg, openrgb::Options{milliseconds(10), milliseconds(60000)}, Probe::kInFirstSwitch);
  EXPECT_EQ(Lines{"relay: configured on " + tty + " channel 1"}, log.Lines());
  EXPECT_FALSE(c.HasOpenRGB());
  fake.Script({"exit 0", "exec sleep 60", "exit 0"});
  std::stop_source stop;
  std::thread event([&] {
    EXPECT_TRUE(testsupport::Eventually([&] { return fake.Calls().size() == 2; }));
    stop.request_stop();
  });
  openrgb::Budget b;
  b.stop = stop.get_token();
  SwitchResult r = c.Switch(false, {.budget = b});
  event.join();
  EXPECT_EQ(kOff1, Wire(4));
  ASSERT_TRUE(r.openrgb);
  EXPECT_TRUE(base::IsCancelled(*r.openrgb)) << r.openrgb->Message();
  EXPECT_FALSE(r.relay);
  EXPECT_TRUE(c.SetLEDs(true));
  EXPECT_EQ(kOn1, Wire(4));
  c.Close();
  EXPECT_EQ((Calls{ProbeArgs(kServer), ColorArgs(kServer, "000000"), ColorArgs(kServer, "FFFFFF")}),
            fake.Calls());
  EXPECT_EQ((Lines{"relay: configured on " + tty + " channel 1", "openrgb: connected via CLI"}),
            log.Messages());
}

// With a deadline the OpenRGB step stops there: no pause that would pass it
// (the real 3 s pause), a run's own limit (15 s) cut to what is left; the
// error says that it ran out of time, and the relay switched all the same.
TEST_F(ControllerTest, DeadlineStopsTheTriesAndPauses) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds left;  // from the start of the switch to its deadline
    std::string error;
    size_t runs;
  };
  const std::string off = "openrgb [--mode static --color 000000]: ";
  const Case cases[] = {
      {"failing fast", "echo refused; exit 1", milliseconds(300),
       "out of time after 1 try: " + off + "exit status 1\nrefused\n", 1},
      {"hanging", "exec sleep 60", milliseconds(300),
       "out of time after 1 try: " + off + "signal: killed\n", 1},
      {"deadline already passed", "exit 0", milliseconds(-1), "out of time before the first try",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenRGB own;
    ScopedEnv ownPath("PATH", own.Dir() + ":/usr/bin:/bin");
    Controller ctl = New(cfg, openrgb::Options{});
    own.Script({c.script});
    LogCapture log;
    openrgb::Budget budget{std::chrono::steady_clock::now() + c.left};
    SwitchResult r = ctl.Switch(false, {.budget = budget});
    ASSERT_TRUE(r.openrgb.has_value());
    EXPECT_EQ(c.error, r.openrgb->Message());
    EXPECT_FALSE(r.relay.has_value());
    EXPECT_EQ(kOff1, Wire(4));
    EXPECT_EQ(Lines{}, log.Messages()) << "no retry line: no pause was taken";
    EXPECT_EQ(1 + c.runs, own.Calls().size());
  }
}

TEST_F(ControllerTest, ReadsTheConfigurationItWasGiven) {
  // The controller refers to the caller's Config rather than a copy.
  cfg.OpenRGB.Enabled = false;
  Controller c = New(cfg, kFast);
  cfg.Relay.Enabled = false;
  EXPECT_TRUE(c.SetLEDs(true));
  EXPECT_EQ(Bytes{}, Wire());
}

// The configuration's devices and exclude patterns reach the client: only
// the chosen devices are switched, by number.
TEST_F(ControllerTest, ConfiguredDeviceSelection) {
  cfg.Relay.Enabled = false;
  cfg.OpenRGB.Devices = std::vector<std::string>{"*board", "fan*"};
  cfg.OpenRGB.Exclude = std::vector<std::string>{"fan 2"};
  fake.Devices({"Keyboard", "Fan 1", "Fan 2", "Strip"});
  Controller c = New(cfg, kFast);
  EXPECT_TRUE(c.SetLEDs(false));
  EXPECT_EQ((Calls{testsupport::ProbeArgs(kServer),
                   {"--client", kServer, "--device", "0", "--mode", "static", "--color", "000000",
                    "--device", "1", "--mode", "static", "--color", "000000"}}),
            fake.Calls());
  EXPECT_EQ((std::vector<std::string>{"static 000000\n", "static 000000\n", testsupport::kUntouched,
                                      testsupport::kUntouched}),
            fake.Looks());
}

TEST(ControllerDefaultsTest, DefaultOptionsUseTheRealPause) {
  // New(cfg) is the form the program uses: the real pause and time limit.
  config::Config cfg;
  cfg.OpenRGB.Enabled = false;
  cfg.Relay.Enabled = false;
  LogCapture log;
  Controller c = New(cfg);
  EXPECT_TRUE(c.SetLEDs(true));
  EXPECT_EQ(Lines{}, log.Messages());
  EXPECT_EQ(std::chrono::milliseconds(3000), openrgb::Options{}.retryDelay);
  EXPECT_EQ(std::chrono::milliseconds(15000), openrgb::Options{}.runTimeout);
}

// The SDK transport: the stand-in OpenRGB server on loopback instead of the
// `openrgb` program (which stays on PATH and must not be run).
class ControllerSdkTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    cfg.OpenRGB = {server.Host(), server.Port(), true, config::OpenRGBTransport::kSdk};
  }
  static testsupport::sdk::Options Devices() {
    testsupport::sdk::Options o;
    o.devices = {testsupport::sdk::StaticDevice("Strip", 10),
                 testsupport::sdk::DirectDevice("Fan", 12)};
    return o;
  }
  std::string Addr() const { return server.Host() + ":" + std::to_string(server.Port()); }
  // Whether every device shows `color` (the Static strip in its Static mode).
  bool Shows(uint32_t color) const {
    auto d = server.Devices();
    return d[0].activeMode == 1 && d[0].modes[1].colors == std::vector<uint32_t>{color} &&
           d[1].colors == std::vector<uint32_t>(12, color);
  }

  const openrgb::Options fastSdk = [] {
    openrgb::Options o = kFast;
    o.exchangeTimeout = milliseconds(300);
    return o;
  }();
  testsupport::FakeOpenRGBServer server{Devices()};
};

TEST_F(ControllerSdkTest, ProbesThenSwitchesBothOutputs) {
  LogCapture log;
  Controller c = New(cfg, fastSdk);
  EXPECT_EQ((Lines{"openrgb: connected to " + Addr() + " (protocol 5, 2 devices)",
                   "relay: configured on " + tty + " channel 1"}),
            log.Messages());
  EXPECT_TRUE(c.HasOpenRGB());
  EXPECT_TRUE(c.SetLEDs(true));
  EXPECT_TRUE(Shows(0xFFFFFF));
  EXPECT_EQ(kOn1, Wire(4));
  EXPECT_TRUE(c.SetLEDs(false));
  EXPECT_TRUE(Shows(0));
  EXPECT_EQ(kOff1, Wire(4));
  EXPECT_EQ(3u, server.Snapshot().connections.size());
  EXPECT_EQ(Calls{}, fake.Calls()) << "the openrgb program is not used";
}

// With looks restored: a switch-off stopped before it began OpenRGB (the
// daemon's next event waited already), or one that failed before it sent anything, changes
// nothing on the devices and records nothing; the switch-ons after it leave
// the devices that are not off as they are, rather than painting the colour
// over their own looks.
TEST_F(ControllerSdkTest, SwitchOnAfterASwitchOffThatChangedNothingLeavesTheLooks) {
  testsupport::TempDir state;
  ScopedEnv xdg("XDG_STATE_HOME", state.Path());
  cfg.OpenRGB.Restore = true;
  std::vector<testsupport::sdk::Device> looked = Devices().devices;
  looked[1].colors.assign(12, 0x123456);
  for (bool began : {false, true}) {
    SCOPED_TRACE(began ? "answered with a bad header" : "never began");
    server.SetDevices(looked, false);
    Controller c = New(cfg, fastSdk);
    if (began) {
      server.AddFault(testsupport::sdk::BadMagic(
          testsupport::sdk::Every(testsupport::sdk::kRequestControllerCount)));
      openrgb::Budget once;
      once.tries = 1;
      EXPECT_TRUE(c.Switch(false, {.budget = once}).openrgb);
      server.ClearFaults();
    } else {
      std::stop_source waiting;
      waiting.request_stop();
      openrgb::Budget cut;
      cut.stop = waiting.get_token();
      SwitchResult r = c.Switch(false, {.budget = cut});
      ASSERT_TRUE(r.openrgb);
      EXPECT_TRUE(base::IsCancelled(*r.openrgb));
    }
    EXPECT_EQ(kOff1, Wire(4));
    // So do the switch-ons after it (an unlock that reaches the daemon twice).
    LogCapture log;
    for (int on = 0; on < 2; ++on) {
      EXPECT_TRUE(c.SetLEDs(true));
      EXPECT_EQ(kOn1, Wire(4));
      EXPECT_EQ(looked, server.Devices()) << "each device keeps its own look";
    }
    EXPECT_EQ(Lines{}, log.Messages());
  }
}

TEST_F(ControllerSdkTest, ConfiguredDeviceSelection) {
  cfg.OpenRGB.Exclude = std::vector<std::string>{"STRIP"};
  const auto before = server.Devices();
  Controller c = New(cfg, fastSdk);
  EXPECT_TRUE(c.SetLEDs(true));
  const auto now = server.Devices();
  EXPECT_EQ(before[0], now[0]) << "the strip is left out";
  EXPECT_EQ(std::vector<uint32_t>(12, 0xFFFFFF), now[1].colors);
}

TEST_F(ControllerSdkTest, ProbeFailsAtStartThenConnectsOnFirstUse) {
  testsupport::sdk::Fault f;
  f.kind = testsupport::sdk::Fault::Kind::NoReply;
  f.match.id = testsupport::sdk::kRequestControllerCount;
  f.match.nth = 1;
  server.AddFault(f);
  LogCapture startLog;
  Controller c = New(cfg, fastSdk);
  EXPECT_EQ((Lines{"warning: openrgb unavailable: " + Addr() + ": no answer within 300ms",
                   "relay: configured on " + tty + " channel 1"}),
            startLog.Messages());
  EXPECT_FALSE(c.HasOpenRGB());
  LogCapture log;
  EXPECT_TRUE(c.SetLEDs(true));
  EXPECT_TRUE(c.HasOpenRGB());
  EXPECT_TRUE(Shows(0xFFFFFF));
  EXPECT_EQ(kOn1, Wire(4));
  EXPECT_EQ(Lines{}, log.Messages()) << "no connected line on first use";
}

// How the client's errors read once SetLEDs has joined them: "openrgb: "
// once, then the client's own message, which names the address.
TEST_F(ControllerSdkTest, ErrorsAsTheCallerSeesThem) {
  cfg.Relay.Device = fake.Dir() + "/ttyUSB9";
  Controller c = New(cfg, fastSdk);
  testsupport::sdk::Fault f;
  f.kind = testsupport::sdk::Fault::Kind::NoReply;
  f.match.id = testsupport::sdk::kRequestControllerData;
  server.AddFault(f);
  LogCapture log;
  auto r = c.SetLEDs(false);
  ASSERT_FALSE(r);
  const std::string err = Addr() + ": controller 0: no answer within 300ms";
  EXPECT_EQ("[openrgb: " + err + " relay: relay open " + fake.Dir() + "/ttyUSB9: open " +
                fake.Dir() + "/ttyUSB9: No such file or directory]",
            r.error().Message());
  EXPECT_EQ((Lines{"openrgb command failed (attempt 1/4), retrying in 10ms: " + err,
                   "openrgb command failed (attempt 2/4), retrying in 10ms: " + err,
                   "openrgb command failed (attempt 3/4), retrying in 10ms: " + err}),
            log.Messages());
  EXPECT_TRUE(c.HasOpenRGB()) << "a failing switch keeps the client";
}

// The same deadline with the SDK transport: a server refused or silent after
// start ends the OpenRGB step there with the error naming it; the exchange's
// own limit (5 s) is cut to what is left.
TEST_F(ControllerSdkTest, DeadlineStopsTheTriesAndPauses) {
  struct Case {
    std::string name;
    bool refused;       // the server goes away after the probe
    std::string error;  // {time}: the cut limit depends on when the try began
  };
  const Case cases[] = {
      {"refused after start", true, "out of time after 1 try: connect ADDR: Connection refused"},
      {"silent after start", false, "out of time after 1 try: ADDR: no answer within {time}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = std::make_unique<testsupport::FakeOpenRGBServer>(Devices());
    cfg.OpenRGB.Port = own->Port();
    const std::string addr = own->Host() + ":" + std::to_string(own->Port());
    Controller ctl = New(cfg, openrgb::Options{});
    ASSERT_TRUE(ctl.HasOpenRGB());
    if (c.refused) {
      own.reset();
    } else {
      own->AddFault(testsupport::sdk::NoReply(testsupport::sdk::Match{}));
    }
    LogCapture log;
    SwitchResult r =
        ctl.Switch(false, {.budget = {std::chrono::steady_clock::now() + milliseconds(300)}});
    ASSERT_TRUE(r.openrgb.has_value());
    std::string pattern = c.error;
    pattern.replace(pattern.find("ADDR"), 4, addr);
    EXPECT_TRUE(testsupport::MatchesWithDurations(r.openrgb->Message(), pattern))
        << r.openrgb->Message();
    EXPECT_FALSE(r.relay.has_value());
    EXPECT_EQ(kOff1, Wire(4));
    EXPECT_EQ(Lines{}, log.Messages());
  }
}

TEST_F(ControllerSdkTest, PortOutOfRangeAtEverySwitch) {
  cfg.OpenRGB.Port = 70000;
  cfg.Relay.Enabled = false;
  LogCapture log;
  Controller c = New(cfg, fastSdk);
  for (int i = 0; i < 2; ++i) {
    auto r = c.SetLEDs(true);
    ASSERT_FALSE(r);
    EXPECT_EQ("[openrgb: port 70000 is outside 1-65535]", r.error().Message());
  }
  EXPECT_EQ(Lines{"warning: openrgb unavailable: port 70000 is outside 1-65535"}, log.Messages());
  EXPECT_EQ(0u, server.Snapshot().connections.size());
}

TEST(ControllerDefaultsTest, SdkExchangeTimeoutIsFiveSeconds) {
  EXPECT_EQ(std::chrono::milliseconds(5000), openrgb::Options{}.exchangeTimeout);
}

}  // namespace
}  // namespace controller
