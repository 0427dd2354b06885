// The SDK client against the stand-in OpenRGB server on loopback: what every
// kind of device ends up showing at every protocol version, the requests that
// got it there, and each fault of the server as one clear error, retried.
#include "controller/openrgb/sdk.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/cancel.hpp"
#include "base/fd.hpp"
#include "base/io.hpp"
#include "controller/openrgb/looks.hpp"
#include "controller/openrgb/resolve.hpp"
#include "controller/openrgb/sdk_protocol.hpp"
#include "support/eventually.hpp"
#include "support/fake_openrgb_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_wait.hpp"

namespace openrgb {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeOpenRGBServer;
using testsupport::LogCapture;
using Lines = std::vector<std::string>;
using Ids = std::vector<uint32_t>;
namespace fake = testsupport::sdk;

const uint32_t kWhite = fake::Rgb(255, 255, 255);
const uint32_t kBlack = 0;

// Short pauses; the whole exchange still has the real 5 s unless a case
// waits for it to run out.
Options Fast(milliseconds exchange = milliseconds(5000)) {
  Options o;
  o.retryDelay = milliseconds(10);
  o.exchangeTimeout = exchange;
  return o;
}

fake::Options Serving(std::vector<fake::Device> devices, int protocol = fake::kMaxProtocol) {
  fake::Options o;
  o.protocol = protocol;
  o.devices = std::move(devices);
  return o;
}

// The three kinds the client must tell apart, and one whose "Static" mode
// has a brightness.
std::vector<fake::Device> ThreeKinds() {
  return {fake::StaticDevice("Strip", 100), fake::DirectDevice("Fan", 120),
          fake::BrightnessDevice("Keyboard", 80)};
}

std::string Addr(const FakeOpenRGBServer& s) {
  return (s.Host().find(':') != std::string::npos ? "[" + s.Host() + "]" : s.Host()) + ":" +
         std::to_string(s.Port());
}

SdkClient MustConnect(const FakeOpenRGBServer& s, const Options& o = Fast()) {
  auto c = ConnectSDK(s.Host(), s.Port(), o);
  if (!c) ADD_FAILURE() << c.error().Message();
  return std::move(*c);
}

// The ids of the requests on one connection, in order.
Ids IdsOf(const fake::State& st, int connection) {
  Ids ids;
  for (const fake::Request& r : st.requests) {
    if (r.connection == connection) ids.push_back(r.id);
  }
  return ids;
}

// What ThreeKinds() shows after a switch to `color` at protocol `v`.
std::vector<fake::Device> Switched(uint32_t color, int v) {
  std::vector<fake::Device> d = ThreeKinds();
  d[0].activeMode = 1;  // "Static", mode-specific: its one colour
  d[0].modes[1].colors = {color};
  d[1].activeMode = 0;  // "Direct", per-LED: every LED
  d[1].colors.assign(d[1].colors.size(), color);
  d[2].activeMode = 1;  // "Static" before "Direct"; brightness to its maximum
  d[2].modes[1].colors = {color};
  if (v >= 3) d[2].modes[1].brightness = d[2].modes[1].brightnessMax;
  return d;
}

TEST(SdkClientTest, OnAndOffAtEveryProtocolVersion) {
  for (int v = 0; v <= 5; ++v) {
    SCOPED_TRACE("protocol " + std::to_string(v));
    FakeOpenRGBServer server(Serving(ThreeKinds(), v));
    LogCapture log;
    SdkClient c = MustConnect(server);
    EXPECT_EQ(Addr(server), c.Server());
    EXPECT_EQ(static_cast<uint32_t>(v), c.Protocol());
    EXPECT_EQ(3u, c.Devices());

    ASSERT_TRUE(c.SetAllOn(255, 255, 255));
    EXPECT_EQ(Switched(kWhite, v), server.Devices());
    ASSERT_TRUE(c.SetAllOff());
    EXPECT_EQ(Switched(kBlack, v), server.Devices());

    // Closed after each switch (the stand-in notes it once it sees ours go).
    EXPECT_TRUE(server.WaitFor([](const fake::State& st) {
      return std::none_of(st.connections.begin(), st.connections.end(),
                          [](const fake::Connection& c) { return c.open; });
    }));
    fake::State st = server.Snapshot();
    ASSERT_EQ(3u, st.connections.size()) << "the probe, then one connection per switch";
    // Version, name, count; the probe ends there. A switch reads every
    // controller, sets each, has the count as its confirmation and reads
    // back each device it changed.
    EXPECT_EQ((Ids{40, 50, 0}), IdsOf(st, 0));
    const Ids aSwitch = {40, 50, 0, 1, 1, 1, 1101, 1101, 1050, 1101, 0, 1, 1, 1};
    EXPECT_EQ(aSwitch, IdsOf(st, 1));
    EXPECT_EQ(aSwitch, IdsOf(st, 2));
    for (const fake::Connection& conn : st.connections) {
      EXPECT_EQ("lumenwatch", conn.clientName);
      EXPECT_EQ(v, conn.protocol) << "the server parses modes at the version it recorded";
    }
    for (const fake::Request& r : st.requests) {
      if (r.id == fake::kRequestControllerData) {
        EXPECT_EQ(v == 0 ? 0u : 4u, r.payload.size()) << "the layout asked for";
      }
    }
    EXPECT_EQ(std::vector<std::string>{}, st.anomalies);
    EXPECT_FALSE(st.crashed);
    EXPECT_EQ(Lines{}, log.Messages());
  }
}

// With keepProbe (the one-shot commands) the probe's greeted connection
// serves the first switch; a later switch connects anew. A count that may be
// stale (a change announced during the probe's greeting) or a change
// announced while the connection waited sends the switch to a new one.
TEST(SdkClientTest, KeptProbeServesTheFirstSwitch) {
  const Ids aSwitch = {40, 50, 0, 1, 1, 1, 1101, 1101, 1050, 1101, 0, 1, 1, 1};
  struct Case {
    std::string name;
    std::optional<fake::Fault> duringProbe;
    bool changeAfterProbe;
    std::vector<Ids> connections;  // the ids on each, after a switch on and off
  };
  const Case cases[] = {
      {"kept", std::nullopt, false, {aSwitch, aSwitch}},
      {"change during the probe",
       fake::Notify(fake::Nth(fake::kRequestControllerCount, 1)),
       false,
       {{40, 50, 0}, aSwitch, aSwitch}},
      {"change while kept", std::nullopt, true, {{40, 50, 0, 1, 1, 1}, aSwitch, aSwitch}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenRGBServer server(Serving(ThreeKinds()));
    if (c.duringProbe) server.AddFault(*c.duringProbe);
    Options o = Fast();
    o.keepProbe = true;
    LogCapture log;
    SdkClient client = MustConnect(server, o);
    EXPECT_EQ(3u, client.Devices());
    if (c.changeAfterProbe) server.SetDevices(ThreeKinds(), /*notify=*/true);
    ASSERT_TRUE(client.SetAllOn(255, 255, 255));
    EXPECT_EQ(Switched(kWhite, 5), server.Devices());
    ASSERT_TRUE(client.SetAllOff());
    EXPECT_EQ(Switched(kBlack, 5), server.Devices());
    fake::State st = server.Snapshot();
    ASSERT_EQ(c.connections.size(), st.connections.size());
    for (size_t i = 0; i < c.connections.size(); ++i) {
      EXPECT_EQ(c.connections[i], IdsOf(st, static_cast<int>(i))) << "connection " << i;
    }
    EXPECT_EQ(Lines{}, log.Messages());
  }
}

TEST(SdkClientTest, ModeChoice) {
  // A "static" mode in any letter case wins, wherever it is; else "Direct";
  // else the first per-LED mode. The colour goes where that mode takes it.
  auto mode = [](std::string name, uint32_t colorMode) {
    fake::Mode m;
    m.name = std::move(name);
    m.colorMode = colorMode;
    if (colorMode == fake::kColorModeModeSpecific) {
      m.flags = fake::kModeHasModeSpecificColor;
      m.colorsMin = 1;
      m.colorsMax = 4;
      m.colors = {1, 2};
    }
    return m;
  };
  const uint32_t kPerLED = fake::kColorModePerLed, kSpecific = fake::kColorModeModeSpecific,
                 kNone = fake::kColorModeNone;
  struct Case {
    const char* name;
    std::vector<fake::Mode> modes;
    int32_t want;
    std::vector<uint32_t> modeColors;  // of the chosen mode afterwards
    bool leds;                         // every LED set
  };
  const Case cases[] = {
      {"STATIC last",
       {mode("Direct", kPerLED), mode("Wave", kNone), mode("STATIC", kSpecific)},
       2,
       {kWhite, kWhite},
       false},
      {"static per-LED", {mode("Wave", kNone), mode("static", kPerLED)}, 1, {}, true},
      {"static without colours", {mode("Static", kNone), mode("Direct", kPerLED)}, 0, {}, false},
      {"Direct after another per-LED mode",
       {mode("Wave", kNone), mode("Custom", kPerLED), mode("Direct", kPerLED)},
       2,
       {},
       true},
      {"first per-LED mode",
       {mode("Wave", kNone), mode("Custom", kPerLED), mode("Music", kPerLED)},
       1,
       {},
       true},
      {"\"Direct\" that is not per-LED is no per-LED mode",
       {mode("Direct", kSpecific), mode("Custom", kPerLED)},
       1,
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Device d = fake::DirectDevice("Dev", 4);
    d.modes = c.modes;
    FakeOpenRGBServer server(Serving({d}));
    SdkClient client = MustConnect(server);
    ASSERT_TRUE(client.SetAllOn(255, 255, 255));
    fake::Device got = server.Devices()[0];
    EXPECT_EQ(c.want, got.activeMode);
    if (!c.modeColors.empty()) {
      EXPECT_EQ(c.modeColors, got.modes[c.want].colors);
    }
    EXPECT_EQ(std::vector<uint32_t>(4, c.leds ? kWhite : 0), got.colors);
  }
}

TEST(SdkClientTest, DeviceWithoutAUsableModeIsSkippedAndNamed) {
  FakeOpenRGBServer server(
      Serving({fake::StaticDevice("Strip", 10), fake::EffectsOnlyDevice("Hub", 10),
               fake::DirectDevice("Fan", 10)}));
  SdkClient c = MustConnect(server);
  LogCapture log;
  auto r = c.SetAllOn(255, 255, 255);
  ASSERT_FALSE(r);
  EXPECT_EQ(Addr(server) + ": controller 1 \"Hub\": no \"static\" or per-LED mode",
            r.error().Message());
  std::vector<fake::Device> d = server.Devices();
  EXPECT_EQ(std::vector<uint32_t>{kWhite}, d[0].modes[1].colors) << "the others are switched";
  EXPECT_EQ(std::vector<uint32_t>(10, kWhite), d[2].colors);
  EXPECT_EQ(fake::EffectsOnlyDevice("Hub", 10), d[1]) << "nothing sent to it";
  fake::State st = server.Snapshot();
  EXPECT_EQ(2u, st.connections.size()) << "a device that cannot change is not tried again";
  EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1, 1101, 1101, 1050, 0, 1, 1}), IdsOf(st, 1));
  EXPECT_EQ(Lines{}, log.Messages());
}

// A mode that asks for more colours than a request can carry (its count is 16
// bits) is refused, not sent with a count that wrapped.
TEST(SdkClientTest, ModeWantingMoreColoursThanARequestCarriesIsRefused) {
  fake::Device strip = fake::StaticDevice("Strip", 10);
  strip.modes[1].colorsMin = 70000;
  strip.modes[1].colorsMax = 70000;
  FakeOpenRGBServer server(Serving({strip}));
  SdkClient c = MustConnect(server);
  auto r = c.SetAllOn(255, 255, 255);
  ASSERT_FALSE(r);
  EXPECT_EQ(Addr(server) + ": controller 0 \"Strip\": mode \"Static\" takes 70000-70000 colours",
            r.error().Message());
  EXPECT_EQ(strip, server.Devices()[0]) << "nothing sent to it";
}

TEST(SdkClientTest, SuccessOnlyOnceTheServerConfirms) {
  FakeOpenRGBServer server(Serving(ThreeKinds()));
  SdkClient c = MustConnect(server);
  // The confirmation's payload is held back: the switch cannot end before.
  fake::Fault hold;
  hold.kind = fake::Fault::Kind::HoldPayload;
  hold.match.id = fake::kRequestControllerCount;
  hold.match.nth = 2;  // the switch's greeting is the first
  server.AddFault(hold);
  auto done = std::async(std::launch::async, [&] { return c.SetAllOn(255, 255, 255); });
  ASSERT_TRUE(server.WaitFor([](const fake::State& st) {
    return st.requests.size() == 3 + 11;  // the probe and the whole switch
  }));
  EXPECT_EQ(std::future_status::timeout, done.wait_for(milliseconds(0)));
  EXPECT_EQ(Switched(kWhite, 5), server.Devices()) << "everything before it was handled";
  server.ReleaseHeld();
  EXPECT_TRUE(done.get());
}

TEST(SdkClientTest, ListChangeReadsTheListAgain) {
  FakeOpenRGBServer server(Serving(ThreeKinds()));
  SdkClient c = MustConnect(server);
  // While the second controller is being read, the list shrinks to two
  // devices, the Direct one first.
  fake::Fault notify;
  notify.kind = fake::Fault::Kind::Notify;
  notify.match.id = fake::kRequestControllerData;
  notify.match.deviceIndex = 1;
  notify.match.nth = 1;
  notify.devices =
      std::vector<fake::Device>{fake::DirectDevice("Fan", 20), fake::StaticDevice("Strip", 30)};
  server.AddFault(notify);
  LogCapture log;
  ASSERT_TRUE(c.SetAllOn(255, 255, 255));
  std::vector<fake::Device> d = server.Devices();
  ASSERT_EQ(2u, d.size());
  EXPECT_EQ(std::vector<uint32_t>(20, kWhite), d[0].colors);
  EXPECT_EQ(std::vector<uint32_t>{kWhite}, d[1].modes[1].colors);
  fake::State st = server.Snapshot();
  ASSERT_EQ(3u, st.connections.size());
  EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1}), IdsOf(st, 1)) << "nothing set from a stale list";
  EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1101, 1050, 1101, 0, 1, 1}), IdsOf(st, 2))
      << "mode before colours for each device";
  EXPECT_EQ(Lines{}, log.Messages()) << "a changed list is no failure";
}

// Each fault as the error the caller gets after four tries and the three
// retry lines before it.
TEST(SdkClientTest, FaultsAreClearErrorsAndRetried) {
  using Kind = fake::Fault::Kind;
  const size_t block0 = fake::SerializeController(ThreeKinds()[0], 5).size();
  const size_t block1 = fake::SerializeController(ThreeKinds()[1], 5).size();
  const size_t block2 = fake::SerializeController(ThreeKinds()[2], 5).size();
  auto fault = [](Kind kind, uint32_t id, std::optional<uint32_t> device, uint32_t value = 0) {
    fake::Fault f;
    f.kind = kind;
    f.match.id = id;
    f.match.deviceIndex = device;
    f.value = value;
    return f;
  };
  auto corrupt = [&](fake::BlockField field) {
    fake::Fault f = fault(Kind::CorruptBlock, 1, 1);
    f.field = field;
    return f;
  };
  // The count requests that confirm the four tries (every second one: each
  // try greets first).
  std::vector<fake::Fault> noConfirmation;
  for (unsigned nth : {2, 4, 6, 8}) {
    noConfirmation.push_back(fault(Kind::NoReply, 0, std::nullopt));
    noConfirmation.back().match.nth = nth;
  }
  struct Case {
    const char* name;
    std::vector<fake::Fault> faults;
    std::string want;  // after the address
    int connections = 4;
  };
  const Case cases[] = {
      {"silent after the version",
       {fault(Kind::NoReply, 0, std::nullopt)},
       "no answer within 300ms"},
      {"no controller data", {fault(Kind::NoReply, 1, 2)}, "controller 2: no answer within 300ms"},
      {"no confirmation", noConfirmation, "confirmation: no answer within 300ms"},
      {"cut in the header",
       {fault(Kind::Cut, 1, 0, 9)},
       "controller 0: connection closed after 9 of 16 header bytes"},
      {"cut in the payload",
       {fault(Kind::Cut, 1, 0, 16 + 20)},
       "controller 0: connection closed after 20 of " + std::to_string(block0) + " payload bytes"},
      {"cut right after the header",
       {fault(Kind::Cut, 0, std::nullopt, 16)},
       "connection closed after 0 of 4 payload bytes"},
      {"wrong magic",
       {fault(Kind::BadMagic, 1, 0)},
       "controller 0: wrong magic \"ORGX\" (want \"ORGB\")"},
      {"4 GiB payload",
       {fault(Kind::PayloadSize, 1, 1, 0xFFFFFFFF)},
       "controller 1: packet 1 announces 4294967295 bytes, more than the 4 MiB limit"},
      {"payload size past what is sent",
       {fault(Kind::PayloadSize, 1, 0, 100000)},
       // Controller 0's block and the two replies after it, headers included.
       "controller 0: only " + std::to_string(block0 + 16 + block1 + 16 + block2) +
           " of 100000 payload bytes within 300ms"},
      {"trailing bytes",
       {fault(Kind::Trailing, 1, 2, 3)},
       "controller 2: 3 bytes after the end of the block"},
      {"wrong device index",
       {fault(Kind::DeviceIndex, 1, 1, 7)},
       "controller 1: reply for controller 7 (want 1)"},
      {"bad version answer",
       {fault(Kind::Trailing, 40, std::nullopt, 1)},
       "protocol version: payload of 5 bytes where 4 were expected"},
      {"block size",
       {corrupt(fake::BlockField::BlockSize)},
       "controller 1: block size " + std::to_string(block1 + 1) + " does not match the payload's " +
           std::to_string(block1) + " bytes"},
      {"name length",
       {corrupt(fake::BlockField::NameLength)},
       "controller 1: truncated device description"},
      {"mode count", {corrupt(fake::BlockField::ModeCount)}, "controller 1: truncated mode list"},
      {"mode colour count",
       {corrupt(fake::BlockField::ModeColorCount)},
       "controller 1: truncated mode list"},
      {"zone count", {corrupt(fake::BlockField::ZoneCount)}, "controller 1: truncated zone list"},
      {"segment count",
       {corrupt(fake::BlockField::SegmentCount)},
       "controller 1: truncated zone list"},
      {"LED count", {corrupt(fake::BlockField::LedCount)}, "controller 1: truncated LED list"},
      {"colour count",
       {corrupt(fake::BlockField::ColorCount)},
       "controller 1: truncated colour list"},
      {"alternate names",
       {corrupt(fake::BlockField::AlternateNames)},
       "controller 1: truncated LED alternate names"},
      {"device list changing all the time",
       {fault(Kind::Notify, 1, 0)},
       "the device list changed during each of 3 tries",
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenRGBServer server(Serving(ThreeKinds()));
    SdkClient client = MustConnect(server, Fast(milliseconds(300)));
    for (const fake::Fault& f : c.faults) server.AddFault(f);
    LogCapture log;
    auto r = client.SetAllOn(255, 255, 255);
    ASSERT_FALSE(r);
    const std::string err = Addr(server) + ": " + c.want;
    EXPECT_EQ(err, r.error().Message());
    const std::string head = "openrgb command failed (attempt ";
    EXPECT_EQ(
        (Lines{head + "1/4), retrying in 10ms: " + err, head + "2/4), retrying in 10ms: " + err,
               head + "3/4), retrying in 10ms: " + err}),
        log.Messages());
    EXPECT_EQ(1u + c.connections, server.Snapshot().connections.size());
    EXPECT_FALSE(server.Crashed());
  }
}

// What a forked child wrote into the pipe whose reading end is `fd` (closed
// here) until it ended, and how it ended, once it is reaped.
std::string ChildOutput(int fd, pid_t pid, int* status) {
  auto out = base::ReadAll(fd, "the child's pipe", size_t{1} << 20, "1 MiB");
  ::close(fd);
  ::waitpid(pid, status, 0);
  return out ? *out : out.error().Message();
}

// The sanitizers' shadow memory needs far more address space than a small
// limit leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimited = false;
#else
constexpr bool kAddressSpaceLimited = true;
#endif

// Runs `body` in a child process whose address space is limited to
// `limit` bytes (in this process when the sanitizers are built in) and gives
// what it returned, or how it failed: a client that keeps what a hostile
// server sends runs into std::bad_alloc.
std::string InLimitedAddressSpace(size_t limit, const std::function<std::string()>& body) {
  if (!kAddressSpaceLimited) return body();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Nothing may reach GoogleTest here: the child would go on running tests.
    std::string out;
    try {
      rlimit as{limit, limit};
      out = ::setrlimit(RLIMIT_AS, &as) == 0 ? body()
                                             : "setrlimit: " + std::string(std::strerror(errno));
    } catch (const std::exception& e) {
      out = std::string("threw ") + e.what();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  std::string out = ChildOutput(fds[0], pid, &status);
  if (WIFSIGNALED(status)) out += "killed by signal " + std::to_string(WTERMSIG(status));
  return out;
}

// A hostile server (the host may be another machine) that claims a huge
// count and streams controller blocks, sends a block without end, sends one
// byte a second, or announces a changed device list without pause: each
// switch ends with an error that names the server and what it claimed,
// within the exchange's limit (the bounds stop it first, or the deadline
// does while data keeps arriving), and in 256 MiB of address space.
TEST(SdkClientTest, HostileServerIsBounded) {
  // A block of 1.3 MB whose controller takes about 3 MB in memory: the
  // limit of 32 MiB is passed at controller `last`.
  const fake::Device wall = fake::DirectDevice("Wall", 65535);
  const std::vector<uint8_t> wallBlock = fake::SerializeController(wall, 5);
  auto parsed = sdk::ParseController(wallBlock, 5);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const size_t last = (32u << 20) / sdk::Footprint(*parsed);
  const fake::Match count = fake::Every(fake::kRequestControllerCount);
  struct Case {
    const char* name;
    std::vector<fake::Device> devices;
    std::vector<fake::Fault> faults;
    milliseconds limit;
    std::string want;  // after the address
  };
  const Case cases[] = {
      {"0xFFFFFFFF controllers, blocks streamed",
       {wall},
       {fake::ClaimCount(count, 0xFFFFFFFF), fake::Stream(count, fake::kRequestControllerData)},
       milliseconds(5000),
       "the server claims 4294967295 controllers, more than the limit of 4096"},
      {"4096 controllers of 1.3 MB, streamed",
       {wall},
       {fake::ClaimCount(count, 4096), fake::Stream(count, fake::kRequestControllerData)},
       milliseconds(5000),
       "controller " + std::to_string(last) + ": controllers 0-" + std::to_string(last) +
           " of the 4096 claimed take more than the limit of 32 MiB"},
      {"endless block",
       {wall},
       {fake::Endless(fake::Every(fake::kRequestControllerData), 0xFFFFFFFF)},
       milliseconds(5000),
       "controller 0: packet 1 announces 4294967295 bytes, more than the 4 MiB limit"},
      {"endless block of 4 MiB",
       {wall},
       {fake::Endless(fake::Every(fake::kRequestControllerData), 4u << 20)},
       milliseconds(5000),
       "controller 0: block size " + std::to_string(wallBlock.size()) +
           " does not match the payload's 4194304 bytes"},
      {"one byte a second",
       ThreeKinds(),
       {fake::Trickle(fake::Match{}, std::chrono::seconds(1))},
       milliseconds(500),
       "no answer within 500ms"},
      {"device list changed without pause",
       ThreeKinds(),
       {fake::Stream(fake::Every(fake::kRequestProtocolVersion), fake::kDeviceListUpdated)},
       milliseconds(300),
       "no answer within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenRGBServer server(Serving(c.devices));
    SdkClient client = MustConnect(server, Fast(c.limit));
    for (const fake::Fault& f : c.faults) server.AddFault(f);
    std::string got = InLimitedAddressSpace(256u << 20, [&] {
      auto r = client.SetAllOff(Budget{std::nullopt, 1});
      return r ? std::string("switched") : r.error().Message();
    });
    EXPECT_EQ(Addr(server) + ": " + c.want, got);
  }
}

// A fault that clears up: the next try switches everything.
TEST(SdkClientTest, FailsOnceThenSucceeds) {
  FakeOpenRGBServer server(Serving(ThreeKinds()));
  SdkClient c = MustConnect(server, Fast(milliseconds(300)));
  fake::Fault f;
  f.kind = fake::Fault::Kind::BadMagic;
  f.match.id = fake::kRequestControllerData;
  f.match.nth = 1;
  server.AddFault(f);
  LogCapture log;
  ASSERT_TRUE(c.SetAllOff());
  EXPECT_EQ(Lines{"openrgb command failed (attempt 1/4), retrying in 10ms: " + Addr(server) +
                  ": controller 0: wrong magic \"ORGX\" (want \"ORGB\")"},
            log.Messages());
  EXPECT_EQ(Switched(kBlack, 5), server.Devices());
}

TEST(SdkClientTest, ServerGoneAfterTheProbe) {
  auto server = std::make_unique<FakeOpenRGBServer>(Serving(ThreeKinds()));
  SdkClient c = MustConnect(*server);
  const std::string err = "connect " + Addr(*server) + ": Connection refused";
  server.reset();
  LogCapture log;
  auto r = c.SetAllOn(255, 255, 255);
  ASSERT_FALSE(r);
  EXPECT_EQ(err, r.error().Message());
  EXPECT_EQ(3u, log.Messages().size());
}

// A stop request cuts a switch short wherever it waits: for a silent
// server's answer (with a minute left of the exchange's limit), and in the
// pause after a refused connection. No other try follows; the probe gives way
// the same way.
TEST(SdkClientTest, StopRequestCutsTheSwitchShort) {
  auto server = std::make_unique<FakeOpenRGBServer>(Serving(ThreeKinds()));
  Options slow = Fast(milliseconds(60000));
  slow.retryDelay = milliseconds(60000);
  SdkClient c = MustConnect(*server, slow);
  const std::string addr = Addr(*server);
  server->AddFault(fake::NoReply(fake::Match{}));
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "pause after a refused connection" : "silent server");
    if (refused) server.reset();
    LogCapture log;
    std::stop_source stop;
    std::thread stopper([&] {
      if (refused) {
        EXPECT_TRUE(log.WaitForLines(1));  // the first try failed: the pause is on
      } else {
        EXPECT_TRUE(server->WaitFor([](const fake::State& st) {
          return st.connections.size() == 2 && !st.requests.empty() &&
                 st.requests.back().connection == 1;
        }));
      }
      stop.request_stop();
    });
    Budget b;
    b.stop = stop.get_token();
    auto r = c.SetAllOn(255, 255, 255, b);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsCancelled(r.error())) << r.error().Message();
    const std::string refusedErr = "connect " + addr + ": Connection refused";
    EXPECT_EQ(refused ? "cut short after 1 try: " + refusedErr : addr + ": cut short",
              r.error().Message());
    EXPECT_EQ(refused
                  ? Lines{"openrgb command failed (attempt 1/4), retrying in 1m0s: " + refusedErr}
                  : Lines{},
              log.Messages());
    if (!refused) {
      EXPECT_EQ(2u, server->Snapshot().connections.size()) << "tried again";
    }
  }
  std::stop_source stopped;
  stopped.request_stop();
  Budget b;
  b.stop = stopped.get_token();
  FakeOpenRGBServer up(Serving(ThreeKinds()));
  auto probe = ConnectSDK(up.Host(), up.Port(), slow, OnLook{}, b);
  ASSERT_FALSE(probe);
  EXPECT_EQ("cut short", probe.error().Message());
  EXPECT_EQ(0u, up.Snapshot().connections.size());
}

TEST(SdkClientTest, ProbeErrors) {
  fake::Options silent;
  silent.silent = true;
  FakeOpenRGBServer quiet(silent);
  fake::Options v6 = Serving({});
  v6.ipv6 = true;
  std::optional<FakeOpenRGBServer> gone(std::in_place, v6);
  const uint16_t gonePort = gone->Port();
  gone.reset();
  // The machine's own resolver decides how a name that does not exist fails;
  // where it cannot answer quickly the lookup runs into the time limit instead
  // (covered by NameLookupEndsAtTheTimeLimit), so that case is left out.
  addrinfo* ai = nullptr;
  const auto lookupStart = std::chrono::steady_clock::now();
  const int rc = ::getaddrinfo("no-such-host.invalid", "6742", nullptr, &ai);
  const bool resolverAnswers = std::chrono::steady_clock::now() - lookupStart < milliseconds(100);
  if (ai != nullptr) ::freeaddrinfo(ai);
  ASSERT_NE(0, rc);

  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {quiet.Host(), quiet.Port(), Addr(quiet) + ": no answer within 300ms"},
      {"::1", gonePort, "connect [::1]:" + std::to_string(gonePort) + ": Connection refused"},
      {"127.0.0.1", 0, "port 0 is outside 1-65535"},
      {"127.0.0.1", 65536, "port 65536 is outside 1-65535"},
      {"::1", -6742, "port -6742 is outside 1-65535"},
      {"no-such-host.invalid", 6742,
       std::string("resolve no-such-host.invalid: ") + ::gai_strerror(rc)},
  };
  for (const Case& c : cases) {
    if (c.host == "no-such-host.invalid" && !resolverAnswers) continue;
    LogCapture log;
    auto r = ConnectSDK(c.host, c.port, Fast(milliseconds(300)));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(c.want, r.error().Message());
    EXPECT_EQ(Lines{}, log.Messages()) << "the probe never logs";
  }
}

// What WithSilentResolver gives: what the body returned ("ran: ..."), or
// why the namespaces could not be set up here (a privilege this process
// lacks), for the test to skip with.
struct Resolved {
  std::string ran;
  std::string skipped;
};

// Runs `body` in a child process with a mount and a network namespace of its
// own: /etc/resolv.conf there names a resolver on the child's own loopback
// that takes every query and never answers; /etc/hosts and
// /etc/nsswitch.conf are replaced when `hosts` and `nsswitch` are given.
// Without a user namespace (where they are turned off), making the
// namespaces needs CAP_SYS_ADMIN, bringing their loopback up CAP_NET_ADMIN
// and the resolver's port CAP_NET_BIND_SERVICE: where one of those steps is
// refused, the result says which.
Resolved WithSilentResolver(const std::function<std::string()>& body, const std::string& hosts = "",
                            const std::string& nsswitch = "") {
  testsupport::TempDir dir;
  const std::string conf =
      dir.Write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  const std::string hostsFile = hosts.empty() ? "" : dir.Write("hosts", hosts);
  const std::string nsswitchFile = nsswitch.empty() ? "" : dir.Write("nsswitch.conf", nsswitch);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe: " + std::string(std::strerror(errno)), ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = [&]() -> std::string {
      auto refused = [](const std::string& step) {
        return "skip: " + step + ": " + std::strerror(errno);
      };
      // In a user namespace of its own the child holds every capability
      // over the namespaces it makes, also where it has none outside (not
      // root, a container); where none can be made, it needs them outside.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0 &&
          ::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return refused("make a mount and a network namespace");
      }
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return refused("make the mounts private");
      }
      for (auto [from, to] :
           {std::pair{conf, "/etc/resolv.conf"}, std::pair{hostsFile, "/etc/hosts"},
            std::pair{nsswitchFile, "/etc/nsswitch.conf"}}) {
        if (!from.empty() && ::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0) {
          return refused(std::string("mount a file of the test's on ") + to);
        }
      }
      base::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!s) return "socket: " + std::string(std::strerror(errno));
      ifreq lo{};
      std::strcpy(lo.ifr_name, "lo");
      lo.ifr_flags = IFF_UP;
      if (::ioctl(s.Get(), SIOCSIFFLAGS, &lo) != 0) {
        return refused("bring lo up in the new network namespace");
      }
      sockaddr_in dns{};
      dns.sin_family = AF_INET;
      dns.sin_port = htons(53);
      dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) {
        return refused("bind the silent resolver to 127.0.0.1:53");
      }
      return "ran: " + body();
    }();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  std::string out = ChildOutput(fds[0], pid, &status);
  if (out.starts_with("skip: ")) return {"", out.substr(6)};
  if (out.empty())
    return {"the child gave nothing (wait status " + std::to_string(status) + ")", ""};
  return {out, ""};
}

// A host name whose resolver never answers: the lookup counts against the
// exchange's time limit like the connect and every read (the probe opens its
// connection as every switch does).
TEST(SdkClientTest, NameLookupEndsAtTheTimeLimit) {
  Resolved got = WithSilentResolver([] {
    auto probe = ConnectSDK("lights.example", 6742, Fast(milliseconds(300)));
    return probe ? std::string("connected") : probe.error().Message();
  });
  if (!got.skipped.empty()) GTEST_SKIP() << got.skipped;
  EXPECT_EQ("ran: resolve lights.example: no answer within 300ms", got.ran);
}

// A name the hosts file lists, where the name service switch asks the file
// first, is read on the caller's thread and never waits for the resolver;
// where DNS comes first it goes to the resolver on a thread, as any name.
TEST(SdkClientTest, HostsFileNameWithoutAThread) {
  struct Case {
    std::string nsswitch;
    std::string want;
  };
  const Case cases[] = {
      {"hosts: files dns\n", "ran: connect 127.0.0.1:6742: Connection refused, 0 threads"},
      {"hosts: dns files\n", "ran: resolve lights.example: no answer within 300ms, 1 threads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nsswitch);
    Resolved got = WithSilentResolver(
        [] {
          uint64_t before = LookupThreadsStarted();
          auto probe = ConnectSDK("lights.example", 6742, Fast(milliseconds(300)));
          return (probe ? std::string("connected") : probe.error().Message()) + ", " +
                 std::to_string(LookupThreadsStarted() - before) + " threads";
        },
        "127.0.0.1 localhost\n127.0.0.1 lights.example\n", c.nsswitch);
    if (!got.skipped.empty()) GTEST_SKIP() << got.skipped;
    EXPECT_EQ(c.want, got.ran);
  }
}

// A name with several addresses, none of which takes the connection: the
// error names each address tried, in the order tried, with its own cause.
TEST(SdkClientTest, FailedConnectNamesEveryAddress) {
  Resolved got = WithSilentResolver(
      [] {
        auto probe = ConnectSDK("lights.example", 6742, Fast(milliseconds(300)));
        return probe ? std::string("connected") : probe.error().Message();
      },
      "127.0.0.1 localhost\n::1 lights.example\n127.0.0.1 lights.example\n", "hosts: files\n");
  if (!got.skipped.empty()) GTEST_SKIP() << got.skipped;
  EXPECT_EQ("ran: connect [::1]:6742: Connection refused; 127.0.0.1:6742: Connection refused",
            got.ran);
}

TEST(SdkClientTest, IPv6AndNoDescriptorLeft) {
  fake::Options o = Serving(ThreeKinds());
  o.ipv6 = true;
  FakeOpenRGBServer server(o);
  auto openFds = [] {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d) != nullptr) ++n;
      ::closedir(d);
    }
    return n;
  };
  const int before = openFds();
  SdkClient c = MustConnect(server);
  EXPECT_EQ("[::1]:" + std::to_string(server.Port()), c.Server());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.SetAllOn(255, 255, 255));
  EXPECT_EQ(Switched(kWhite, 5), server.Devices());
  // The stand-in, in this process too, closes its ends once it sees ours go.
  EXPECT_TRUE(testsupport::Eventually([&] { return openFds() == before; }))
      << openFds() << " descriptors open, " << before << " before";
}

// Devices with looks of their own: a keyboard with a per-LED pattern, a light
// in a scene mode at 40 % brightness, a strip in an effect with a speed.
std::vector<fake::Device> Looked() {
  fake::Device keyboard = fake::DirectDevice("Keyboard", 6);
  for (uint32_t i = 0; i < 6; ++i) {
    keyboard.colors[i] = fake::Rgb(uint8_t(40 * i), uint8_t(255 - 40 * i), uint8_t(7 * i));
  }
  keyboard.type = fake::kDeviceKeyboard;
  return {keyboard, fake::SceneDevice("Light", 1), fake::StaticDevice("Strip", 4)};
}

// What a device looks like once its look `was` came back after the switch-off
// left it as `off`: the active mode and its block again, and a per-LED mode's
// colours; the mode the switch-off used keeps the black it was given.
fake::Device Back(const fake::Device& was, fake::Device off) {
  off.activeMode = was.activeMode;
  const fake::Mode& m = was.modes[size_t(was.activeMode)];
  off.modes[size_t(was.activeMode)] = m;
  if (m.colorMode == fake::kColorModePerLed) off.colors = was.colors;
  return off;
}

std::vector<fake::Device> Back(const std::vector<fake::Device>& was,
                               const std::vector<fake::Device>& off) {
  std::vector<fake::Device> out;
  for (size_t i = 0; i < was.size(); ++i) out.push_back(Back(was[i], off[i]));
  return out;
}

OnLook Restoring(const std::string& file, const std::string& profile = "") {
  OnLook look;
  look.restore = true;
  look.looksFile = file;
  look.profile = profile;
  return look;
}

SdkClient MustConnectWith(const FakeOpenRGBServer& s, const OnLook& look,
                          const Options& o = Fast()) {
  auto c = ConnectSDK(s.Host(), s.Port(), o, look);
  if (!c) ADD_FAILURE() << c.error().Message();
  return std::move(*c);
}

// One or two switch-offs, then a switch-on: every look back, read from the
// hardware (what 1101 and 1050 applied), and the record used up.
TEST(SdkLooksTest, PutBackAfterOneOrTwoSwitchOffs) {
  testsupport::TempDir tmp;
  const std::string file = tmp.Path() + "/state/lumenwatch/looks";
  FakeOpenRGBServer server(Serving(Looked()));
  SdkClient c = MustConnectWith(server, Restoring(file));
  LogCapture log;
  for (int offs : {1, 2}) {
    SCOPED_TRACE(std::to_string(offs) + " switch-offs");
    server.SetDevices(Looked(), false);
    server.ClearRequests();
    ASSERT_TRUE(c.SetAllOff());
    const std::string recorded = testsupport::ReadFile(file);
    if (offs == 2) {
      ASSERT_TRUE(c.SetAllOff());
      EXPECT_EQ(recorded, testsupport::ReadFile(file)) << "the second keeps the look";
    }
    fake::State off = server.Snapshot();
    // Recording costs no request: a switch-off as without looks.
    EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1, 1101, 1050, 1101, 1101, 0, 1, 1, 1}),
              IdsOf(off, off.requests.front().connection));
    ASSERT_TRUE(c.SetOn());
    fake::State on = server.Snapshot();
    EXPECT_EQ(Back(Looked(), off.hardware), on.hardware);
    EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1, 1101, 1050, 1101, 1101, 0, 1, 1, 1}),
              IdsOf(on, on.requests.back().connection));
    // The looks stay, marked as put back: the next switch-ons (an unlock
    // reported twice) leave every device as it is.
    auto kept = looks::Load(file);
    ASSERT_TRUE(kept) << kept.error().Message();
    ASSERT_EQ(3u, kept->size());
    for (const looks::Look& l : *kept) EXPECT_TRUE(l.putBack) << l.name;
    for (int again = 0; again < 2; ++again) {
      ASSERT_TRUE(c.SetOn());
      fake::State st = server.Snapshot();
      EXPECT_EQ(on.hardware, st.hardware);
      EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1, 0}), IdsOf(st, st.requests.back().connection));
    }
  }
  EXPECT_EQ(Lines{}, log.Messages());
}

// A switch-off whose try sent the off look and then failed (the confirmation
// never came), or whose round started again (the device list changed in the
// middle): the next try or round finds the devices black and keeps the looks
// recorded before, and the switch-on puts every one of them back.
TEST(SdkLooksTest, RetriedSwitchOffKeepsTheLooks) {
  struct Case {
    std::string name;
    fake::Fault fault;  // on the switch-off's confirmation (the second count request)
    Lines log;
  } cases[] = {
      {"no confirmation", fake::NoReply(fake::Nth(0, 2)), {}},
      {"device list changed", fake::Notify(fake::Nth(0, 2)), {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir tmp;
    const std::string file = tmp.Path() + "/looks";
    fake::Options o = Serving(Looked());
    FakeOpenRGBServer server(o);
    SdkClient c = MustConnectWith(server, Restoring(file), Fast(milliseconds(300)));
    server.AddFault(k.fault);
    LogCapture log;
    ASSERT_TRUE(c.SetAllOff());
    const std::vector<fake::Device> off = server.Snapshot().hardware;
    EXPECT_EQ(std::vector<uint32_t>(6, 0), off[0].colors);
    ASSERT_TRUE(c.SetOn());
    EXPECT_EQ(Back(Looked(), off), server.Snapshot().hardware);
    Lines got = log.Messages();
    if (k.name == "no confirmation") {
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ("openrgb command failed (attempt 1/4), retrying in 10ms: " + Addr(server) +
                    ": confirmation: no answer within 300ms",
                got[0]);
    } else {
      EXPECT_EQ(k.log, got);
    }
  }
}

// A record changed on disk to values the device does not take (a mode block
// the real server would accept and be left without a usable mode by): that
// device is switched on as one without a record, with a line that says why,
// and the crafted block never goes out.
TEST(SdkLooksTest, CraftedRecordIsNotSent) {
  testsupport::TempDir tmp;
  const std::string file = tmp.Path() + "/looks";
  FakeOpenRGBServer server(Serving(Looked()));
  SdkClient c = MustConnectWith(server, Restoring(file));
  ASSERT_TRUE(c.SetAllOff());
  std::string text = testsupport::ReadFile(file);
  const std::string ocean = "mode 1 \"Ocean\" 7 83 1 200 0 100 1 2 150 40 1 2\n";
  ASSERT_NE(std::string::npos, text.find(ocean)) << text;
  text.replace(text.find(ocean), ocean.size(),
               "mode 1 \"Ocean\" -2147483648 83 1 200 0 100 1 2 4294967295 4294967295 4294967295 "
               "3\n");
  tmp.Write("looks", text, 0600);
  const std::vector<fake::Device> off = server.Snapshot().hardware;
  server.ClearRequests();
  LogCapture log;
  ASSERT_TRUE(c.SetOn());
  EXPECT_EQ(Lines{"openrgb: no look to put back for \"Light\" (mode \"Ocean\": its value is 7 now, "
                  "not -2147483648): switched on with color FFFFFF"},
            log.Messages());
  fake::State st = server.Snapshot();
  EXPECT_EQ(Back(Looked()[0], off[0]), st.hardware[0]);
  EXPECT_EQ(2, st.hardware[1].activeMode) << "its Static mode, with the colour";
  EXPECT_EQ(std::vector<uint32_t>{kWhite}, st.hardware[1].modes[2].colors);
  EXPECT_EQ(Looked()[1].modes[1], st.hardware[1].modes[1]) << "Ocean as it was";
}

// Between the switch-off and the switch-on a device went, came or changed
// size: the others come back, the new or changed one gets the colour, named
// in one line; the look of one that went stays for its return.
TEST(SdkLooksTest, DevicesChangedBetweenOffAndOn) {
  struct Case {
    std::string name;
    std::function<void(std::vector<fake::Device>&)> change;
    std::vector<std::string> restored;  // device names
    std::string fallback;               // the device switched on with the colour
    std::string line;
    std::string left;  // the looks left in the file, by device, "*" when put back
  } cases[] = {
      {"gone",
       [](auto& d) { d.erase(d.begin() + 1); },
       {"Keyboard", "Strip"},
       "",
       "",
       "Keyboard* Light Strip*"},
      {"added",
       [](auto& d) { d.push_back(fake::DirectDevice("Fan", 3)); },
       {"Keyboard", "Light", "Strip"},
       "Fan",
       "openrgb: no look to put back for \"Fan\" (none recorded): switched on with color FFA000",
       "Keyboard* Light* Strip*"},
      {"resized",
       [](auto& d) {
         d[0].zones[0].ledsCount = d[0].zones[0].ledsMax = 8;
         d[0].colors.assign(8, 0);
       },
       {"Light", "Strip"},
       "Keyboard",
       "openrgb: no look to put back for \"Keyboard\" (its zones changed): switched on with color "
       "FFA000",
       "Light* Strip*"},
      {"mode changed",
       [](auto& d) { d[1].modes[1].speedMax = 100; },
       {"Keyboard", "Strip"},
       "Light",
       "openrgb: no look to put back for \"Light\" (mode \"Ocean\": its speed maximum is 100 now, "
       "not 200): switched on with color FFA000",
       "Keyboard* Strip*"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir tmp;
    const std::string file = tmp.Path() + "/looks";
    FakeOpenRGBServer server(Serving(Looked()));
    OnLook look = Restoring(file);
    look.r = 0xFF;
    look.g = 0xA0;
    look.b = 0;
    SdkClient c = MustConnectWith(server, look);
    ASSERT_TRUE(c.SetAllOff());
    std::vector<fake::Device> off = server.Snapshot().hardware;
    k.change(off);
    server.SetDevices(off, false);
    LogCapture log;
    ASSERT_TRUE(c.SetOn());
    EXPECT_EQ(k.line.empty() ? Lines{} : Lines{k.line}, log.Messages());
    fake::State st = server.Snapshot();
    for (size_t i = 0; i < st.hardware.size(); ++i) {
      const fake::Device& h = st.hardware[i];
      SCOPED_TRACE(h.name);
      if (h.name == k.fallback) {
        const uint32_t color = fake::Rgb(0xFF, 0xA0, 0);
        if (h.name == "Light") {  // its "Static" mode, with the colour
          EXPECT_EQ(2, h.activeMode);
          EXPECT_EQ(std::vector<uint32_t>{color}, h.modes[2].colors);
        } else {
          EXPECT_EQ(0, h.activeMode);
          EXPECT_EQ(std::vector<uint32_t>(h.colors.size(), color), h.colors);
        }
        continue;
      }
      ASSERT_NE(k.restored.end(), std::ranges::find(k.restored, h.name));
      for (const fake::Device& was : Looked()) {
        if (was.name == h.name) {
          EXPECT_EQ(Back(was, off[i]), h);
        }
      }
    }
    auto left = looks::Load(file);
    ASSERT_TRUE(left) << left.error().Message();
    std::string names;
    for (const looks::Look& l : *left) {
      names += (names.empty() ? "" : " ") + l.name + (l.putBack ? "*" : "");
    }
    EXPECT_EQ(k.left, names);
  }
}

// A looks file that cannot be used: reported once with its path and reason,
// and the switch-on falls back to the colour; one that cannot be written
// still lets the switch-off through, as a success.
TEST(SdkLooksTest, LooksFileThatCannotBeUsed) {
  const std::vector<uint32_t> white{kWhite};
  struct Case {
    std::string name;
    std::string content;  // written over the file after the switch-off
    std::function<std::string(const std::string&)> off, on;  // the log, given the file
  } cases[] = {
      {"damaged", "lights: yes\n", [](const std::string&) { return ""; },
       [](const std::string& f) {
         return "warning: openrgb: recorded looks not used: " + f +
                ": line 1: not a looks file (want \"lumenwatch-looks\" and a version); the file is "
                "removed\n";
       }},
      {"from a later version", "lumenwatch-looks 3\nsomething new\n",
       [](const std::string&) { return ""; },
       [](const std::string& f) {
         return "warning: openrgb: recorded looks not used: " + f +
                ": format version 3 is newer than this program reads (2); the file is removed\n";
       }},
      {"unwritable", "",
       [](const std::string& f) {
         return "warning: openrgb: cannot record the looks: create folder " +
                f.substr(0, f.rfind('/')) + ": Not a directory\n";
       },
       [](const std::string&) { return ""; }},
      // Made writable by others after the switch-off: neither used nor written.
      {"writable by others", "", [](const std::string&) { return ""; },
       [](const std::string& f) {
         return "warning: openrgb: recorded looks not used: " + f +
                ": writable by others (mode 0664)\n";
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir tmp;
    const std::string file = k.name == "unwritable" ? tmp.Write("state", "") + "/lumenwatch/looks"
                                                    : tmp.Path() + "/looks";
    FakeOpenRGBServer server(Serving(Looked()));
    SdkClient c = MustConnectWith(server, Restoring(file));
    {
      LogCapture log;
      ASSERT_TRUE(c.SetAllOff());
      std::string got;
      for (const std::string& m : log.Messages()) got += m + "\n";
      EXPECT_EQ(k.off(file), got);
    }
    if (!k.content.empty()) tmp.Write("looks", k.content);
    if (k.name == "writable by others") {
      ASSERT_EQ(0, ::chmod(file.c_str(), 0664));
    }
    LogCapture log;
    ASSERT_TRUE(c.SetOn());
    ASSERT_TRUE(c.SetAllOff());
    ASSERT_TRUE(c.SetOn());
    std::string got;
    for (const std::string& m : log.Messages()) got += m + "\n";
    // Once only: the second switch-on finds the file the first one left.
    std::string without =
        "openrgb: no look to put back for \"Keyboard\" (none recorded), \"Light\" (none "
        "recorded), \"Strip\" (none recorded): switched on with color FFFFFF\n";
    std::string second = k.name == "unwritable" ? k.off(file) + without : "";
    if (k.name == "writable by others") {
      second = "warning: openrgb: cannot record the looks: " + file +
               ": writable by others (mode 0664)\n" + k.on(file) + without;
    }
    EXPECT_EQ(k.on(file) + without + second, got);
    fake::State st = server.Snapshot();
    EXPECT_EQ(std::vector<uint32_t>(6, kWhite), st.hardware[0].colors);
    EXPECT_EQ(2, st.hardware[1].activeMode);
    EXPECT_EQ(white, st.hardware[1].modes[2].colors);
  }
}

// A small tmpfs (64 KiB) mounted on `at`, an empty folder, in a user and
// mount namespace of a child process that holds it while this lives; this
// process reaches it through the child's /proc/PID/root. It needs no
// privilege where user namespaces are open to every user.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& at) {
    const std::string uidMap = fmt::format("{0} {0} 1\n", ::geteuid());
    const std::string gidMap = fmt::format("{0} {0} 1\n", ::getegid());
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of this process but the pipe: the mount's holder keeps no
      // socket, file or other child's pipe open.
      if (ready[1] > 3) ::close_range(3, unsigned(ready[1]) - 1, 0);
      ::close_range(unsigned(ready[1]) + 1, ~0U, 0);
      auto put = [](const char* path, const std::string& text) {
        int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
      };
      std::string out = "ok";
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        out = std::string("unshare: ") + std::strerror(errno);
      } else if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uidMap) ||
                 !put("/proc/self/gid_map", gidMap)) {
        out = std::string("map the user: ") + std::strerror(errno);
      } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        out = std::string("mount: ") + std::strerror(errno);
      }
      (void)!::write(ready[1], out.data(), out.size());
      if (out != "ok") ::_exit(1);
      for (;;) ::pause();  // until the SIGKILL
    }
    ::close(ready[1]);
    char buf[256];
    ssize_t n;
    while ((n = ::read(ready[0], buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    const std::string got(buf, n > 0 ? size_t(n) : 0);
    if (pid_ < 0) {
      why_ = std::string("fork: ") + std::strerror(errno);
    } else if (got != "ok") {
      why_ = got.empty() ? "the child ended" : got;
    } else {
      path_ = "/proc/" + std::to_string(pid_) + "/root" + at;
    }
  }
  ~SmallTmpfs() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  // The mount as this process reaches it; "" when it could not be made.
  const std::string& Path() const { return path_; }
  // Why it could not be made.
  const std::string& Why() const { return why_; }
  // Fills it up to its last byte: true once a write failed for want of space.
  bool Fill() const {
    base::Fd fd(::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return false;
    const std::string block(4096, 'x');
    for (;;) {
      if (::write(fd.Get(), block.data(), block.size()) < 0) return errno == ENOSPC;
    }
  }

 private:
  pid_t pid_ = -1;
  std::string path_, why_;
};

// What makes a switch-off's record fail: `make` before it, `undo` (when
// given) after it.
struct RecordFault {
  std::function<void()> make, undo;
  std::string warning;  // the switch-off's line
};

// A switch-off whose record fails still goes out, and the file keeps the
// earlier record, marked as put back by the switch-on before: the next
// switch-on (a lock's end, or the daemon's start) puts it back on every
// device, each of which shows the off look, and none is left dark; the one
// after leaves them as they are. Each pass has a file of its own (`fileOf`).
void FailedRecordThenSwitchOn(const std::function<std::string(int pass)>& fileOf,
                              const std::function<RecordFault(const std::string& file)>& fault) {
  for (int pass = 0; pass < 2; ++pass) {
    const bool atStart = pass == 1;
    SCOPED_TRACE(atStart ? "the daemon's start" : "a switch-on");
    const std::string file = fileOf(pass);
    FakeOpenRGBServer server(Serving(Looked()));
    SdkClient c = MustConnectWith(server, Restoring(file), Fast(milliseconds(1000)));
    ASSERT_TRUE(c.SetAllOff());
    ASSERT_TRUE(c.SetOn());
    const std::string putBack = testsupport::ReadFile(file);
    RecordFault f = fault(file);
    if (f.make) f.make();
    {
      LogCapture log;
      ASSERT_TRUE(c.SetAllOff());
      EXPECT_EQ(Lines{f.warning}, log.Messages());
    }
    if (f.undo) f.undo();
    EXPECT_EQ(putBack, testsupport::ReadFile(file)) << "the earlier record stays";
    const std::vector<fake::Device> off = server.Snapshot().hardware;
    EXPECT_EQ(std::vector<uint32_t>(6, kBlack), off[0].colors);
    LogCapture log;
    ASSERT_TRUE(c.SetOn(atStart));
    EXPECT_EQ(Lines{}, log.Messages());
    EXPECT_EQ(Back(Looked(), off), server.Snapshot().hardware);
    ASSERT_TRUE(c.SetOn());
    fake::State st = server.Snapshot();
    EXPECT_EQ(Back(Looked(), off), st.hardware);
    EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1, 0}), IdsOf(st, st.requests.back().connection));
  }
}

// The disk full: the new record is not written (its temporary file goes).
TEST(SdkLooksTest, NoSpaceForTheRecord) {
  testsupport::TempDir tmp;
  std::vector<std::unique_ptr<SmallTmpfs>> disks;
  for (int pass = 0; pass < 2; ++pass) {
    const std::string at = tmp.Path() + "/" + std::to_string(pass);
    ASSERT_EQ(0, ::mkdir(at.c_str(), 0700));
    disks.push_back(std::make_unique<SmallTmpfs>(at));
    if (disks.back()->Path().empty()) {
      GTEST_SKIP() << "no tmpfs of our own in a user and mount namespace here: "
                   << disks.back()->Why();
    }
  }
  FailedRecordThenSwitchOn(
      [&](int pass) { return disks[size_t(pass)]->Path() + "/looks"; },
      [&](const std::string& file) {
        const SmallTmpfs& disk = *disks[file.find(disks[0]->Path()) == 0 ? 0 : 1];
        const std::string dir = file.substr(0, file.rfind('/'));
        return RecordFault{
            [&disk] { ASSERT_TRUE(disk.Fill()); },
            [dir] {
              const std::string tmpFile = dir + "/looks.tmp." + std::to_string(::getpid());
              struct stat st;
              EXPECT_NE(0, ::stat(tmpFile.c_str(), &st)) << "no temporary file";
            },
            "warning: openrgb: cannot record the looks: write " + dir + "/looks.tmp." +
                std::to_string(::getpid()) + ": No space left on device"};
      });
}

// The folder's lock held by another process through the switch-off.
TEST(SdkLooksTest, LockHeldThroughTheRecord) {
  testsupport::TempDir tmp;
  std::optional<looks::File> holder;
  FailedRecordThenSwitchOn(
      [&](int pass) { return tmp.Path() + "/" + std::to_string(pass) + "/looks"; },
      [&](const std::string& file) {
        return RecordFault{[&holder, file] {
                             auto f = looks::File::Open(file, false, milliseconds(0));
                             ASSERT_TRUE(f) << f.error().Message();
                             holder.emplace(std::move(*f));
                           },
                           [&holder] { holder.reset(); },
                           "warning: openrgb: cannot record the looks: lock " +
                               file.substr(0, file.rfind('/')) +
                               ": held by another process for 500ms"};
      });
}

// The looks file another user's through the switch-off.
TEST(SdkLooksTest, AnotherUsersFileThroughTheRecord) {
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  testsupport::TempDir tmp;
  const std::string probe = tmp.Write("probe", "");
  if (::chown(probe.c_str(), other, other) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here (chown: " << std::strerror(errno)
                 << ")";
  }
  FailedRecordThenSwitchOn(
      [&](int pass) { return tmp.Path() + "/" + std::to_string(pass) + "/looks"; },
      [&](const std::string& file) {
        return RecordFault{[=] { ASSERT_EQ(0, ::chown(file.c_str(), other, other)); },
                           [=] { ASSERT_EQ(0, ::chown(file.c_str(), ::geteuid(), ::getegid())); },
                           fmt::format("warning: openrgb: cannot record the looks: {}: owned by "
                                       "user {}, not by this user ({})",
                                       file, other, ::geteuid())};
      });
}

// Another process holds the looks folder's lock through a switch-on. A newer
// event ends the wait at once (an hour of it left), before any connection;
// at the wait's end the devices in the off look get the colour, and one that
// is not (lit by another client meanwhile) is left as it is: the record may
// hold its look.
TEST(SdkLooksTest, LockHeldThroughASwitchOn) {
  testsupport::TempDir tmp;
  const std::string file = tmp.Path() + "/looks";
  FakeOpenRGBServer server(Serving(Looked()));
  SdkClient c = MustConnectWith(server, Restoring(file), Fast(milliseconds(1000)));
  ASSERT_TRUE(c.SetAllOff());
  std::vector<fake::Device> shown = server.Snapshot().hardware;
  shown[2] = Looked()[2];
  server.SetDevices(shown, false);
  auto holder = looks::File::Open(file, false, milliseconds(0));
  ASSERT_TRUE(holder) << holder.error().Message();
  {
    Options slow = Fast(milliseconds(7'200'000));
    SdkClient waiting = MustConnectWith(server, Restoring(file), slow);
    const size_t connections = server.Snapshot().connections.size();
    std::stop_source stop;
    const pid_t self = testsupport::ThisThreadId();
    std::thread stopper([&] {
      EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::SleepsInFutex(self); }));
      stop.request_stop();
    });
    Budget b;
    b.stop = stop.get_token();
    LogCapture log;
    auto r = waiting.SetOn(false, b);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsCancelled(r.error()));
    EXPECT_EQ("lock " + tmp.Path() + ": cut short", r.error().Message());
    EXPECT_EQ(Lines{}, log.Messages());
    EXPECT_EQ(connections, server.Snapshot().connections.size()) << "no connection";
    EXPECT_EQ(shown, server.Snapshot().hardware);
  }
  LogCapture log;
  ASSERT_TRUE(c.SetOn());
  EXPECT_EQ((Lines{"warning: openrgb: recorded looks not used: lock " + tmp.Path() +
                       ": held by another process for 500ms",
                   "openrgb: no look to put back for \"Keyboard\" (none recorded), \"Light\" "
                   "(none recorded): switched on with color FFFFFF"}),
            log.Messages());
  fake::State st = server.Snapshot();
  EXPECT_EQ(std::vector<uint32_t>(6, kWhite), st.hardware[0].colors);
  EXPECT_EQ(2, st.hardware[1].activeMode);
  EXPECT_EQ(std::vector<uint32_t>{kWhite}, st.hardware[1].modes[2].colors);
  EXPECT_EQ(Looked()[2], st.hardware[2]);
}

// At the daemon's start: recorded looks come back and a device without one
// that is not in the off look is left as it is; with nothing to put back the
// devices are read and nothing is sent to them.
TEST(SdkLooksTest, AtStart) {
  testsupport::TempDir tmp;
  const std::string file = tmp.Path() + "/looks";
  FakeOpenRGBServer server(Serving(Looked()));
  SdkClient c = MustConnectWith(server, Restoring(file));
  auto onlyRead = [&] {
    fake::State st = server.Snapshot();
    EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1, 0}), IdsOf(st, st.requests.back().connection));
    EXPECT_EQ(Looked(), st.hardware);
  };
  {
    LogCapture log;
    ASSERT_TRUE(c.SetOn(/*atStart=*/true));
    EXPECT_EQ(Lines{"openrgb: no looks recorded in " + file + ": the devices are left as they are"},
              log.Messages());
    onlyRead();
  }
  {
    tmp.Write("looks", "lumenwatch-looks 1\ndevice\n");
    LogCapture log;
    ASSERT_TRUE(c.SetOn(/*atStart=*/true));
    EXPECT_EQ((Lines{"warning: openrgb: recorded looks not used: " + file +
                         ": line 2: want \"device\" with name, location and serial in quotes; the "
                         "file is removed",
                     "openrgb: no looks to put back: the devices are left as they are"}),
              log.Messages());
    onlyRead();
    struct stat st;
    EXPECT_NE(0, ::stat(file.c_str(), &st));
  }
  ASSERT_TRUE(c.SetAllOff());
  std::vector<fake::Device> off = server.Snapshot().hardware;
  off.push_back(fake::DirectDevice("Fan", 3));
  off.back().colors = {1, 2, 3};
  server.SetDevices(off, false);
  LogCapture log;
  ASSERT_TRUE(c.SetOn(/*atStart=*/true));
  EXPECT_EQ(Lines{"openrgb: no look to put back for \"Fan\" (none recorded): left as they are "
                  "(not switched off)"},
            log.Messages());
  std::vector<fake::Device> want = Back(Looked(), off);
  want.push_back(off.back());
  EXPECT_EQ(want, server.Snapshot().hardware);
  // A restart after that: every look is back already, nothing is sent.
  server.ClearRequests();
  LogCapture again;
  ASSERT_TRUE(c.SetOn(/*atStart=*/true));
  EXPECT_EQ(Lines{"openrgb: every look recorded in " + file +
                  " is back already: the devices are left as they are"},
            again.Messages());
  fake::State st = server.Snapshot();
  EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1, 1, 0}), IdsOf(st, st.requests.back().connection));
  EXPECT_EQ(want, st.hardware);
}

// Switching on with a profile: listed, loaded, and, since the server never
// applies a loaded profile's modes, every device's active mode (and a per-LED
// mode's colours) sent after reading them again.
TEST(SdkLooksTest, Profile) {
  std::vector<fake::Device> saved = Looked();
  saved[0].colors.assign(6, fake::Rgb(0, 0, 255));
  saved[1].activeMode = 2;
  saved[1].modes[2].colors = {fake::Rgb(0, 255, 0)};
  saved[2].activeMode = 2;
  fake::Options o = Serving(Looked());
  o.profiles = {{"Evening", saved}, {"Work", Looked()}};
  struct Case {
    std::string name;
    int protocol;
    std::string profile;
    bool restore;
    std::string error;  // after the address; "" for success
    Lines log;
  } cases[] = {
      {"loaded", 5, "Evening", false, "", {}},
      {"loaded at protocol 2, for devices without looks",
       2,
       "Evening",
       true,
       "",
       {"openrgb: no look to put back for \"Keyboard\" (none recorded), \"Light\" (none "
        "recorded), \"Strip\" (none recorded): switched on with profile \"Evening\""}},
      {"missing",
       5,
       "Night",
       false,
       "no profile \"Night\" on the server (it has \"Evening\", \"Work\")",
       {}},
      {"version-1 server",
       1,
       "Evening",
       false,
       "the server speaks protocol 1, which has no profiles (OpenRGB 0.6 and later have them): "
       "cannot load profile \"Evening\"",
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir tmp;
    o.protocol = k.protocol;
    FakeOpenRGBServer server(o);
    OnLook look = Restoring(tmp.Path() + "/looks", k.profile);
    look.restore = k.restore;
    SdkClient c = MustConnectWith(server, look);
    LogCapture log;
    auto r = c.SetOn();
    EXPECT_EQ(k.log, log.Messages()) << "no retry either";
    fake::State st = server.Snapshot();
    if (!k.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(Addr(server) + ": " + k.error, r.error().Message());
      EXPECT_EQ(Looked(), st.hardware);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(saved, st.hardware);
    EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1, 150, 152, 1, 1, 1, 1101, 1050, 1101, 1101, 0, 1, 1, 1}),
              IdsOf(st, st.requests.back().connection));
  }
}

// A profile loaded for a device without a record reaches the server's copy of
// every device it names: those whose looks were put back before are sent what
// they showed, so they stay as they are.
TEST(SdkLooksTest, ProfileLeavesLooksPutBackAlone) {
  std::vector<fake::Device> saved = Looked();
  saved[0].colors.assign(6, fake::Rgb(0, 0, 255));
  fake::Options o = Serving(Looked());
  o.profiles = {{"Evening", saved}};
  FakeOpenRGBServer server(o);
  testsupport::TempDir tmp;
  SdkClient c = MustConnectWith(server, Restoring(tmp.Path() + "/looks", "Evening"));
  ASSERT_TRUE(c.SetAllOff());
  ASSERT_TRUE(c.SetOn());
  std::vector<fake::Device> shown = server.Snapshot().hardware;
  shown.push_back(fake::DirectDevice("Fan", 3));
  server.SetDevices(shown, false);
  LogCapture log;
  ASSERT_TRUE(c.SetOn());
  EXPECT_EQ(Lines{"openrgb: no look to put back for \"Fan\" (none recorded): switched on with "
                  "profile \"Evening\""},
            log.Messages());
  // What each device shows: its active mode with that mode's block and its
  // LEDs' colours (the server's copy of the other modes holds the profile's).
  const std::vector<fake::Device> now = server.Snapshot().hardware;
  ASSERT_EQ(shown.size(), now.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(shown[i].name);
    ASSERT_EQ(shown[i].activeMode, now[i].activeMode);
    EXPECT_EQ(shown[i].modes[size_t(shown[i].activeMode)], now[i].modes[size_t(now[i].activeMode)]);
    EXPECT_EQ(shown[i].colors, now[i].colors);
  }
  EXPECT_NE(saved[0].colors, now[0].colors) << "the profile's blue did not stay on the keyboard";
}

// The configured colour, on every kind of device.
TEST(SdkLooksTest, ConfiguredColour) {
  FakeOpenRGBServer server(Serving(ThreeKinds()));
  OnLook look;
  look.r = 0x12;
  look.g = 0xAB;
  look.b = 0xEF;
  SdkClient c = MustConnectWith(server, look);
  ASSERT_TRUE(c.SetOn());
  EXPECT_EQ(Switched(fake::Rgb(0x12, 0xAB, 0xEF), 5), server.Devices());
}

// Packets the client did not ask for are read whole and passed over, with one
// line per exchange: OpenRGB master's PROFILE_LIST_UPDATED (160, with a
// payload) between the replies of a switch, and an id nobody knows in place
// of the reply (which then never comes).
TEST(SdkClientTest, UnaskedPacketsArePassedOver) {
  {
    FakeOpenRGBServer server(Serving(ThreeKinds()));
    SdkClient client = MustConnect(server);
    server.AddFault(fake::Unasked(fake::Nth(fake::kRequestControllerData, 2), 160));
    server.AddFault(fake::Unasked(fake::Nth(fake::kRequestControllerCount, 2), 160));
    server.AddFault(fake::Unasked(fake::Nth(fake::kRequestControllerData, 3), 7));
    LogCapture log;
    ASSERT_TRUE(client.SetAllOn(255, 255, 255));
    EXPECT_EQ(Switched(kWhite, 5), server.Devices());
    EXPECT_EQ((Lines{"openrgb: " + Addr(server) +
                     ": passed over 3 packets the client did not ask for (ids 160, 7)"}),
              log.Messages());
    // A switch without them says nothing.
    ASSERT_TRUE(client.SetAllOff());
    EXPECT_EQ(1u, log.Messages().size());
  }
  {
    FakeOpenRGBServer server(Serving(ThreeKinds()));
    SdkClient client = MustConnect(server, Fast(milliseconds(300)));
    server.AddFault(fake::WrongPacketId(fake::Every(fake::kRequestControllerCount), 2));
    Budget once;
    once.tries = 1;
    LogCapture log;
    auto r = client.SetAllOn(255, 255, 255, once);
    ASSERT_FALSE(r);
    EXPECT_EQ(Addr(server) + ": no answer within 300ms", r.error().Message());
    EXPECT_EQ((Lines{"openrgb: " + Addr(server) +
                     ": passed over 1 packet the client did not ask for (id 2)"}),
              log.Messages());
  }
}

// After the confirmation the client reads back each device it changed. An
// update the server holds back until the device's next packet (OpenRGB
// master's per-device thread that missed its wake-up) is sent once more and
// the switch ends with every device right; one never applied fails the
// switch, naming the device, and the retries take over.
TEST(SdkClientTest, SwitchIsReadBack) {
  {
    FakeOpenRGBServer server(Serving(ThreeKinds()));
    SdkClient client = MustConnect(server);
    server.AddFault(fake::Stall(fake::ForDevice(fake::kUpdateLeds, 1, 1)));
    LogCapture log;
    ASSERT_TRUE(client.SetAllOn(255, 255, 255));
    EXPECT_EQ(Switched(kWhite, 5), server.Devices());
    EXPECT_EQ(Switched(kWhite, 5)[1], server.Snapshot().hardware[1]);
    fake::State st = server.Snapshot();
    EXPECT_EQ((Ids{40, 50, 0, 1, 1, 1, 1101, 1101, 1050, 1101, 0, 1, 1, 1, 1101, 1050, 1}),
              IdsOf(st, st.requests.back().connection))
        << "the Fan's update again, then its read";
    EXPECT_EQ(Lines{}, log.Messages());
  }
  {
    FakeOpenRGBServer server(Serving(ThreeKinds()));
    SdkClient client = MustConnect(server);
    server.AddFault(fake::Drop(fake::ForDevice(fake::kUpdateLeds, 1)));
    LogCapture log;
    auto r = client.SetAllOn(255, 255, 255);
    ASSERT_FALSE(r);
    const std::string err = Addr(server) +
                            ": controller 1 \"Fan\" does not show the update sent twice (read "
                            "back 7 times)";
    EXPECT_EQ(err, r.error().Message());
    const std::string head = "openrgb command failed (attempt ";
    EXPECT_EQ(
        (Lines{head + "1/4), retrying in 10ms: " + err, head + "2/4), retrying in 10ms: " + err,
               head + "3/4), retrying in 10ms: " + err}),
        log.Messages());
    std::vector<fake::Device> d = server.Devices();
    EXPECT_EQ(Switched(kWhite, 5)[0], d[0]) << "the others are switched";
    EXPECT_EQ(Switched(kWhite, 5)[2], d[2]);
    EXPECT_EQ(ThreeKinds()[1].colors, d[1].colors);
  }
}

}  // namespace
}  // namespace openrgb
