// Choosing devices by name, and both clients switching only the chosen ones:
// the SDK client against the stand-in OpenRGB server, the command-line
// client against the stand-in `openrgb` that lists and numbers devices as
// the program does. The devices left out must come through every switch,
// record and restore exactly as they were.
#include "controller/openrgb/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "controller/openrgb/client.hpp"
#include "controller/openrgb/looks.hpp"
#include "controller/openrgb/sdk.hpp"
#include "support/fake_openrgb.hpp"
#include "support/fake_openrgb_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace openrgb {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeOpenRGB;
using testsupport::FakeOpenRGBServer;
using testsupport::kUntouched;
using testsupport::LogCapture;
using testsupport::ScopedEnv;
using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;
using Ids = std::vector<uint32_t>;
using Calls = std::vector<std::vector<std::string>>;
namespace fake = testsupport::sdk;

TEST(SelectMatches, Globs) {
  struct Case {
    std::string pattern, name;
    bool match;
  } cases[] = {
      {"Keyboard", "Keyboard", true},
      {"keyBOARD", "Keyboard", true},
      {"Keyboard", "Keyboard 2", false},
      {"*keyboard*", "Corsair K70 Keyboard (USB)", true},
      {"*", "", true},
      {"*", "anything at all", true},
      {"", "", true},
      {"", "x", false},
      {"Fan ?", "fan 3", true},
      {"Fan ?", "Fan 10", false},
      {"Fan ??", "Fan 10", true},
      {"?", "", false},
      {"*strip", "Strip lamp", false},
      {"led*strip", "LED / strip", true},
      {".hidden*", ".hidden one", true},
      // Only '*' and '?' are special: brackets and backslashes stand for
      // themselves.
      {"Corsair [K70]", "Corsair [K70]", true},
      {"Corsair [K70]", "Corsair K", false},
      {"[ab]", "a", false},
      {"a\\*", "a\\bc", true},
      {"a\\*", "a*", false},
      {"50%", "50%", true},
      // Letter case is ASCII's: other letters must match as written.
      {"\xC3\x84RGB", "\xC3\x84rgb", true},
      {"\xC3\xA4rgb", "\xC3\x84rgb", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.match, Matches(k.pattern, k.name)) << k.pattern << " / " << k.name;
  }
}

// Patterns of many stars against long names cost no more than the lengths'
// product (no backtracking at every star).
TEST(SelectMatches, ManyStarsAgainstALongName) {
  const std::string name(10'000, 'a');
  std::string stars;
  for (int i = 0; i < 20; ++i) stars += "*a";
  EXPECT_FALSE(Matches(stars + "*b", name));
  EXPECT_TRUE(Matches(stars + "*", name));
  EXPECT_TRUE(Matches("*" + std::string(100, '?') + "*a", name));
  EXPECT_FALSE(Matches("a*", std::string("a\0b", 3))) << "a NUL matches nothing";
}

Selection Select(std::optional<Names> devices, Names exclude = {}) {
  Selection s;
  s.devices = std::move(devices);
  s.exclude = std::move(exclude);
  return s;
}

const Names kNames = {"Keyboard", "Light", "Strip", "Case fan"};

// The forms a selection takes, over four devices, as indices chosen.
struct Form {
  std::string name;
  Selection select;
  Ids chosen;
};

const std::vector<Form>& Forms() {
  static const std::vector<Form> forms = {
      {"devices only", Select(Names{"keyboard"}), {0}},
      {"exclude only", Select(std::nullopt, {"Light"}), {0, 2, 3}},
      {"both: devices first, then exclude", Select(Names{"*i*", "Keyboard"}, {"s?rip"}), {0, 1}},
      {"globs and letter case", Select(Names{"?TRIP", "CASE *"}), {2, 3}},
      {"every device", Select(Names{"*"}), {0, 1, 2, 3}},
  };
  return forms;
}

TEST(SelectChooser, FormsAndWarningsOncePerDeviceList) {
  for (const Form& f : Forms()) {
    SCOPED_TRACE(f.name);
    Chooser c(f.select);
    LogCapture log;
    EXPECT_EQ(f.chosen, c.Choose(kNames));
    EXPECT_EQ(Lines{}, log.Messages());
  }
  Chooser all;
  EXPECT_TRUE(all.Everything());
  EXPECT_FALSE(Chooser(Select(Names{})).Everything()) << "an empty devices list chooses none";

  Chooser c(Select(Names{"Keyboard", "Mouse*"}, {"Fan", "light"}));
  LogCapture log;
  EXPECT_EQ((Ids{0}), c.Choose(kNames));
  EXPECT_EQ((Ids{0}), c.Choose(kNames));
  EXPECT_EQ((Ids{0, 4}), c.Choose({"Keyboard", "Light", "Strip", "Case fan", "Mouse pad"}));
  EXPECT_EQ((Ids{}), c.Choose({}));
  EXPECT_EQ((Ids{}), c.Choose({}));
  EXPECT_EQ((Ids{}), c.Choose({"Light"}));
  EXPECT_EQ(
      (Lines{
          "warning: openrgb: [openrgb] devices pattern \"Mouse*\" matches no device (the server "
          "has \"Keyboard\", \"Light\", \"Strip\", \"Case fan\")",
          "warning: openrgb: [openrgb] exclude pattern \"Fan\" matches no device (the server has "
          "\"Keyboard\", \"Light\", \"Strip\", \"Case fan\")",
          "warning: openrgb: [openrgb] exclude pattern \"Fan\" matches no device (the server has "
          "\"Keyboard\", \"Light\", \"Strip\", \"Case fan\", \"Mouse pad\")",
          "warning: openrgb: [openrgb] devices patterns \"Keyboard\", \"Mouse*\" match no device "
          "(the server has none)",
          "warning: openrgb: [openrgb] exclude patterns \"Fan\", \"light\" match no device (the "
          "server has none)",
          "warning: openrgb: [openrgb] devices patterns \"Keyboard\", \"Mouse*\" match no device "
          "(the server has \"Light\")",
          "warning: openrgb: [openrgb] exclude pattern \"Fan\" matches no device (the server has "
          "\"Light\")",
          "warning: openrgb: [openrgb] devices and exclude leave out every device of the server "
          "(\"Light\"): nothing is switched"}),
      log.Messages());
}

// 10,000 patterns that match nothing against 1,000 names of 1,000
// characters: each pattern is matched against each name once, and the
// warnings are one line per key (five patterns, five names cut to 64
// bytes, and how many more) and the one that nothing is switched.
TEST(SelectChooser, ManyPatternsAgainstManyLongNamesGiveAFewBoundedLines) {
  Names names, patterns;
  for (int i = 0; i < 1000; ++i) {
    std::string n = fmt::format("Device {:04} ", i);
    names.push_back(n + std::string(1000 - n.size(), 'x'));
  }
  // Whole names, prefixes, suffixes and '?': the forms a devices list takes.
  const char* forms[] = {"Pattern {}", "Pattern {}*", "*Pattern {}", "Pat?ern {}*"};
  for (int i = 0; i < 10'000; ++i) patterns.push_back(fmt::format(fmt::runtime(forms[i % 4]), i));
  Chooser c(Select(patterns, {"Fan*", "*y*", "Light"}));
  LogCapture log;
  EXPECT_EQ(Ids{}, c.Choose(names));
  const std::string server = "(the server has \"Device 0000 " + std::string(52, 'x') +
                             "\"..., \"Device 0001 " + std::string(52, 'x') +
                             "\"..., \"Device 0002 " + std::string(52, 'x') +
                             "\"..., \"Device 0003 " + std::string(52, 'x') +
                             "\"..., \"Device 0004 " + std::string(52, 'x') + "\"... and 995 more)";
  const Lines want = {
      "warning: openrgb: [openrgb] devices patterns \"Pattern 0\", \"Pattern 1*\", \"*Pattern "
      "2\", \"Pat?ern 3*\", \"Pattern 4\" and 9995 more match no device " +
          server,
      "warning: openrgb: [openrgb] exclude patterns \"Fan*\", \"*y*\", \"Light\" match no "
      "device " +
          server,
      "warning: openrgb: [openrgb] devices and exclude leave out every device of the server (" +
          server.substr(std::string("(the server has ").size()) + ": nothing is switched"};
  const Lines got = log.Messages();
  EXPECT_EQ(want, got);
  size_t bytes = 0;
  for (const std::string& line : got) bytes += line.size() + 1;
  EXPECT_LT(bytes, 64u * 1024);
}

// --- The SDK client ---

Options Fast(Selection select) {
  Options o;
  o.retryDelay = milliseconds(10);
  o.select = std::move(select);
  return o;
}

// Four devices with looks of their own: a keyboard with a per-LED pattern, a
// light in a scene mode, a strip in an effect, a fan lit in one colour.
std::vector<fake::Device> Four() {
  fake::Device keyboard = fake::DirectDevice("Keyboard", 6);
  for (uint32_t i = 0; i < 6; ++i) keyboard.colors[i] = fake::Rgb(uint8_t(40 * i), 200, 7);
  fake::Device fan = fake::DirectDevice("Case fan", 3);
  fan.colors.assign(3, fake::Rgb(0, 0, 255));
  return {keyboard, fake::SceneDevice("Light", 1), fake::StaticDevice("Strip", 4), fan};
}

fake::Options Serving(std::vector<fake::Device> devices) {
  fake::Options o;
  o.devices = std::move(devices);
  return o;
}

SdkClient MustConnect(const FakeOpenRGBServer& s, const Options& o, const OnLook& look = {}) {
  auto c = ConnectSDK(s.Host(), s.Port(), o, look);
  if (!c) ADD_FAILURE() << c.error().Message();
  return std::move(*c);
}

// Each device's controller block, as the server's records and as the
// hardware show it, for comparing byte for byte.
std::vector<std::vector<uint8_t>> Blocks(const std::vector<fake::Device>& devices) {
  std::vector<std::vector<uint8_t>> out;
  for (const fake::Device& d : devices) out.push_back(fake::SerializeController(d, 5));
  return out;
}

// Checks that only the devices `chosen` differ from `before` and that no
// request that changes a device named another.
void ExpectOnlyChosenTouched(const FakeOpenRGBServer& server, const fake::State& before,
                             const Ids& chosen) {
  fake::State now = server.Snapshot();
  ASSERT_EQ(before.hardware.size(), now.hardware.size());
  const auto was = Blocks(before.hardware), is = Blocks(now.hardware);
  const auto wasKept = Blocks(before.devices), isKept = Blocks(now.devices);
  for (uint32_t i = 0; i < now.hardware.size(); ++i) {
    if (std::ranges::find(chosen, i) != chosen.end()) continue;
    EXPECT_EQ(was[i], is[i]) << "device " << i << " shows what it showed";
    EXPECT_EQ(wasKept[i], isKept[i]) << "device " << i << " is held as it was";
  }
  for (const fake::Request& r : now.requests) {
    if (r.id >= fake::kResizeZone || r.id == fake::kRequestLoadProfile) {
      EXPECT_NE(chosen.end(), std::ranges::find(chosen, r.deviceIndex))
          << "request " << r.id << " for device " << r.deviceIndex;
    }
  }
}

// Each form switches the chosen devices exactly as a switch of every device
// would, and leaves the others as they were.
TEST(SdkSelectTest, Forms) {
  FakeOpenRGBServer reference(Serving(Four()));
  {
    SdkClient all = MustConnect(reference, Fast({}));
    ASSERT_TRUE(all.SetAllOn(255, 128, 0));
  }
  const std::vector<fake::Device> switched = reference.Snapshot().hardware;
  for (const Form& f : Forms()) {
    SCOPED_TRACE(f.name);
    FakeOpenRGBServer server(Serving(Four()));
    SdkClient c = MustConnect(server, Fast(f.select));
    const fake::State before = server.Snapshot();
    LogCapture log;
    ASSERT_TRUE(c.SetAllOn(255, 128, 0));
    EXPECT_EQ(Lines{}, log.Messages());
    ExpectOnlyChosenTouched(server, before, f.chosen);
    const std::vector<fake::Device> now = server.Snapshot().hardware;
    for (uint32_t i : f.chosen) EXPECT_EQ(switched[i], now[i]) << "device " << i;
  }
}

// A pattern that matches nothing is told once per device list; a device that
// comes later is switched from then on; with every device left out nothing is
// sent, and the switch still succeeds.
TEST(SdkSelectTest, UnmatchedPatternsAndADeviceThatComesLater) {
  FakeOpenRGBServer server(Serving(Four()));
  SdkClient c = MustConnect(server, Fast(Select(Names{"Keyboard", "mouse"})));
  LogCapture log;
  fake::State before = server.Snapshot();
  ASSERT_TRUE(c.SetAllOff());
  ASSERT_TRUE(c.SetAllOn(1, 2, 3));
  ExpectOnlyChosenTouched(server, before, {0});
  EXPECT_EQ(Lines{"warning: openrgb: [openrgb] devices pattern \"mouse\" matches no device (the "
                  "server has \"Keyboard\", \"Light\", \"Strip\", \"Case fan\")"},
            log.Messages());

  std::vector<fake::Device> more = server.Snapshot().devices;
  more.push_back(fake::DirectDevice("Mouse", 2));
  server.SetDevices(more, false);
  server.ClearRequests();
  before = server.Snapshot();
  ASSERT_TRUE(c.SetAllOn(1, 2, 3));
  ExpectOnlyChosenTouched(server, before, {0, 4});
  EXPECT_EQ((std::vector<uint32_t>{fake::Rgb(1, 2, 3), fake::Rgb(1, 2, 3)}),
            server.Snapshot().hardware[4].colors);
  EXPECT_EQ(1u, log.Messages().size()) << "every pattern matches now";

  FakeOpenRGBServer other(Serving(Four()));
  SdkClient none = MustConnect(other, Fast(Select(std::nullopt, {"*"})));
  LogCapture noneLog;
  before = other.Snapshot();
  ASSERT_TRUE(none.SetAllOff());
  ASSERT_TRUE(none.SetAllOff());
  ExpectOnlyChosenTouched(other, before, {});
  EXPECT_EQ(Lines{"warning: openrgb: [openrgb] devices and exclude leave out every device of the "
                  "server (\"Keyboard\", \"Light\", \"Strip\", \"Case fan\"): nothing is "
                  "switched"},
            noneLog.Messages());
}

// Only the chosen devices' looks are recorded and put back; the others keep
// theirs through the switch-off and the switch-on.
TEST(SdkSelectTest, Restore) {
  testsupport::TempDir tmp;
  const std::string file = tmp.Path() + "/looks";
  FakeOpenRGBServer server(Serving(Four()));
  OnLook look;
  look.restore = true;
  look.looksFile = file;
  SdkClient c = MustConnect(server, Fast(Select(Names{"Keyboard", "Light"})), look);
  const fake::State before = server.Snapshot();
  LogCapture log;
  ASSERT_TRUE(c.SetAllOff());
  auto recorded = looks::Load(file);
  ASSERT_TRUE(recorded) << recorded.error().Message();
  Names names;
  for (const looks::Look& l : *recorded) names.push_back(l.name);
  EXPECT_EQ((Names{"Keyboard", "Light"}), names);
  ExpectOnlyChosenTouched(server, before, {0, 1});
  EXPECT_NE(Blocks(before.hardware)[0], Blocks(server.Snapshot().hardware)[0]);

  ASSERT_TRUE(c.SetOn());
  const fake::State after = server.Snapshot();
  ExpectOnlyChosenTouched(server, before, {0, 1});
  EXPECT_EQ(before.hardware[0].colors, after.hardware[0].colors) << "the keyboard's pattern";
  EXPECT_EQ(before.hardware[1].activeMode, after.hardware[1].activeMode) << "the light's scene";
  EXPECT_EQ(before.hardware[1].modes[1], after.hardware[1].modes[1]);
  EXPECT_EQ(Lines{}, log.Messages());
}

// Loading a profile changes every device the server has: refused while a
// device is left out, before anything is sent; loaded when the selection
// leaves none out, or not needed when every chosen device has its look back.
TEST(SdkSelectTest, Profile) {
  fake::Options o = Serving(Four());
  std::vector<fake::Device> saved = Four();
  for (fake::Device& d : saved) d.activeMode = 0;
  saved[0].colors.assign(6, fake::Rgb(9, 9, 9));
  o.profiles = {{"Evening", saved}};
  struct Case {
    std::string name;
    Selection select;
    bool restoreFirst;
    std::string error;  // "" for success
  } cases[] = {
      {"a device left out", Select(Names{"keyboard", "strip"}), false,
       "profile \"Evening\" would also change the devices that [openrgb] devices and exclude "
       "leave out (\"Light\", \"Case fan\"): OpenRGB loads a profile onto every device it has, so "
       "a profile needs every device chosen"},
      {"none left out", Select(std::nullopt, {"Mouse"}), false, ""},
      {"looks put back instead", Select(Names{"keyboard"}), true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir tmp;
    FakeOpenRGBServer server(o);
    OnLook look;
    look.profile = "Evening";
    look.restore = k.restoreFirst;
    look.looksFile = tmp.Path() + "/looks";
    SdkClient c = MustConnect(server, Fast(k.select), look);
    if (k.restoreFirst) {
      ASSERT_TRUE(c.SetAllOff());
    }
    server.ClearRequests();
    const fake::State before = server.Snapshot();
    LogCapture log;
    auto r = c.SetOn();
    const fake::State st = server.Snapshot();
    if (!k.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(server.Host() + ":" + std::to_string(server.Port()) + ": " + k.error,
                r.error().Message());
      EXPECT_EQ(Lines{}, log.Messages()) << "not retried";
      ExpectOnlyChosenTouched(server, before, {});
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    if (k.restoreFirst) {
      ExpectOnlyChosenTouched(server, before, {0});
      EXPECT_EQ(Four()[0].colors, st.hardware[0].colors);
    } else {
      EXPECT_EQ(saved, st.hardware);
    }
  }
}

// --- The command-line client ---

class CliSelectTest : public ::testing::Test {
 protected:
  FakeOpenRGB fake;
  ScopedEnv path{"PATH", fake.Dir() + ":/usr/bin:/bin"};
  const std::string server = "localhost:6742";

  Client MustConnect(Selection select, const OnLook& look = {}) {
    auto c = Connect("localhost", 6742, Fast(std::move(select)), look);
    if (!c) ADD_FAILURE() << c.error().Message();
    return std::move(*c);
  }
  std::vector<std::string> Listing() const { return {"--client", server, "--list-devices"}; }
  std::vector<std::string> Switch(const Ids& ids, const std::string& color) const {
    std::vector<std::string> args = {"--client", server};
    for (uint32_t i : ids) {
      args.insert(args.end(),
                  {"--device", std::to_string(i), "--mode", "static", "--color", color});
    }
    return args;
  }
  // The looks of the stand-in's devices when `ids` have `look` and the rest
  // are untouched.
  static Names LooksWith(size_t n, const Ids& ids, const std::string& look) {
    Names out(n, kUntouched);
    for (uint32_t i : ids) out[i] = look;
    return out;
  }
};

// The first switch takes the probe's listing; later ones list again. Each
// gives the chosen devices by number, every other device stays as it was.
TEST_F(CliSelectTest, Forms) {
  for (const Form& f : Forms()) {
    SCOPED_TRACE(f.name);
    FakeOpenRGB stand;
    ScopedEnv onPath{"PATH", stand.Dir() + ":/usr/bin:/bin"};
    stand.Devices(kNames);
    Client c = MustConnect(f.select);
    LogCapture log;
    ASSERT_TRUE(c.SetAllOff());
    EXPECT_EQ(LooksWith(4, f.chosen, "static 000000\n"), stand.Looks());
    ASSERT_TRUE(c.SetAllOn(255, 128, 0));
    EXPECT_EQ(LooksWith(4, f.chosen, "static FF8000\n"), stand.Looks());
    EXPECT_EQ((Calls{Listing(), Switch(f.chosen, "000000"), Listing(), Switch(f.chosen, "FF8000")}),
              stand.Calls());
    EXPECT_EQ(Lines{}, log.Messages());
  }
}

TEST_F(CliSelectTest, UnmatchedPatternsAndADeviceThatComesLater) {
  fake.Devices(kNames);
  Client c = MustConnect(Select(Names{"Keyboard", "mouse"}));
  LogCapture log;
  ASSERT_TRUE(c.SetAllOff());
  ASSERT_TRUE(c.SetAllOff());
  const std::string warning =
      "warning: openrgb: [openrgb] devices pattern \"mouse\" matches no device (the server has "
      "\"Keyboard\", \"Light\", \"Strip\", \"Case fan\")";
  EXPECT_EQ(Lines{warning}, log.Messages());
  Names more = kNames;
  more.push_back("Mouse");
  fake.Devices(more);
  ASSERT_TRUE(c.SetAllOn(1, 2, 3));
  EXPECT_EQ(LooksWith(5, {0, 4}, "static 010203\n"), fake.Looks());
  EXPECT_EQ(Switch({0, 4}, "010203"), fake.Calls().back());
  EXPECT_EQ(Lines{warning}, log.Messages()) << "every pattern matches now";
}

TEST_F(CliSelectTest, EveryDeviceLeftOutRunsNoSwitch) {
  fake.Devices(kNames);
  Client c = MustConnect(Select(std::nullopt, {"*"}));
  LogCapture log;
  ASSERT_TRUE(c.SetAllOff());
  ASSERT_TRUE(c.SetOn());
  EXPECT_EQ((Calls{Listing(), Listing()}), fake.Calls()) << "the probe, one listing";
  EXPECT_EQ(Names(4, kUntouched), fake.Looks());
  EXPECT_EQ(Lines{"warning: openrgb: [openrgb] devices and exclude leave out every device of the "
                  "server (\"Keyboard\", \"Light\", \"Strip\", \"Case fan\"): nothing is "
                  "switched"},
            log.Messages());
}

// A listing that cannot be had or read fails the try, which is retried like
// any command; nothing is switched on a guess.
TEST_F(CliSelectTest, ListingThatCannotBeRead) {
  struct Case {
    std::string name;
    std::string listing;  // the action of every listing after the probe
    std::string error;
  } cases[] = {
      {"the program fails", "echo 'Connection attempt failed'; exit 1",
       "openrgb [--list-devices]: exit status 1\nConnection attempt failed\n"},
      {"numbers out of order", "printf '0: Keyboard\\n  Type: Keyboard\\n\\n2: Strip\\n'",
       "openrgb [--list-devices]: line 4 of the listing numbers a device 2 where 1 was due\n"
       "0: Keyboard\n  Type: Keyboard\n\n2: Strip\n"},
      {"cut short at 64 KiB",
       "i=0; while [ $i -lt 5000 ]; do echo \"$i: Device $i\"; i=$((i + 1)); done",
       "openrgb [--list-devices]: the listing is cut short at 64 KiB\n0: Device 0\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeOpenRGB stand;
    ScopedEnv onPath{"PATH", stand.Dir() + ":/usr/bin:/bin"};
    stand.Devices(kNames);
    Client c = MustConnect(Select(Names{"Keyboard"}));
    ASSERT_TRUE(c.SetAllOff());  // the probe's listing
    stand.Script({k.listing});
    LogCapture log;
    auto r = c.SetAllOn(255, 255, 255);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(k.error)) << r.error().Message();
    EXPECT_EQ(3u, log.Messages().size()) << "retried";
    const Calls calls = stand.Calls();
    EXPECT_EQ((Calls(4, Listing())), Calls(calls.begin() + 2, calls.end()));
    EXPECT_EQ(LooksWith(4, {0}, "static 000000\n"), stand.Looks());
  }
}

// The program numbers devices afresh at each run: a list that shrank between
// the listing and the switch makes it refuse the number, and the try after
// lists again.
TEST_F(CliSelectTest, DeviceListChangedBetweenListingAndSwitch) {
  fake.Devices(kNames);
  Client c = MustConnect(Select(Names{"case fan"}));
  ASSERT_TRUE(c.SetAllOff());
  fake.Script({testsupport::kActsLikeOpenRGB,
               "printf 'Case fan\\n' > $d/devices; " + std::string(testsupport::kActsLikeOpenRGB)});
  LogCapture log;
  ASSERT_TRUE(c.SetAllOn(255, 255, 255));
  EXPECT_EQ(Lines{"openrgb command failed (attempt 1/4), retrying in 10ms: openrgb [--device 3 "
                  "--mode static --color FFFFFF]: exit status 255\nError: Invalid device ID: 3\n"
                  "OpenRGB 1.0rc3, for controlling RGB lighting.\n"
                  "Usage: OpenRGB (--device [--mode] [--color])..."},
            log.Messages());
  const Calls calls = fake.Calls();
  EXPECT_EQ((Calls{Listing(), Switch({3}, "FFFFFF"), Listing(), Switch({0}, "FFFFFF")}),
            Calls(calls.begin() + 2, calls.end()));
  EXPECT_EQ("static FFFFFF\n", fake.Looks()[0]);
}

TEST_F(CliSelectTest, Profile) {
  OnLook look;
  look.profile = "Evening";
  {
    fake.Devices(kNames);
    Client c = MustConnect(Select(Names{"Keyboard"}), look);
    LogCapture log;
    auto r = c.SetOn();
    ASSERT_FALSE(r);
    EXPECT_EQ(
        "profile \"Evening\" would also change the devices that [openrgb] devices and exclude "
        "leave out (\"Light\", \"Strip\", \"Case fan\"): OpenRGB loads a profile onto every "
        "device it has, so a profile needs every device chosen",
        r.error().Message());
    EXPECT_EQ(Lines{}, log.Messages()) << "not retried";
    EXPECT_EQ(Calls{Listing()}, fake.Calls());
    EXPECT_EQ(Names(4, kUntouched), fake.Looks());
  }
  FakeOpenRGB stand;
  ScopedEnv onPath{"PATH", stand.Dir() + ":/usr/bin:/bin"};
  stand.Devices(kNames);
  Client c = MustConnect(Select(std::nullopt, {"Mouse"}), look);
  ASSERT_TRUE(c.SetOn());
  EXPECT_EQ((Calls{Listing(), {"--client", server, "--profile", "Evening"}}), stand.Calls());
  EXPECT_EQ(Names(4, "profile Evening\n"), stand.Looks());
}

// Without a selection nothing is listed before a command, and the stand-in
// switches every device, as the program does.
TEST_F(CliSelectTest, NoSelectionListsNothing) {
  fake.Devices(kNames);
  Client c = MustConnect({});
  ASSERT_TRUE(c.SetAllOff());
  EXPECT_EQ((Calls{Listing(), testsupport::ColorArgs(server, "000000")}), fake.Calls());
  EXPECT_EQ(Names(4, "static 000000\n"), fake.Looks());
}

TEST(DeviceListing, Read) {
  const std::string real =
      "Connection attempt failed\n"
      "0: Corsair K70: RGB\n  Type:           Keyboard\n  Modes: [Direct] Static\n\n"
      "1: 2: odd name\n  Type:           LED Strip\n  LEDs: 'LED 1' 'LED 2'\n\n";
  auto names = ParseDeviceListing(real);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ((Names{"Corsair K70: RGB", "2: odd name"}), *names);
  EXPECT_EQ(Names{}, *ParseDeviceListing(""));
  EXPECT_EQ(Names{""}, *ParseDeviceListing("0: "));
  EXPECT_EQ("line 1 of the listing numbers a device 1 where 0 was due",
            ParseDeviceListing("1: A\n").error().Message());
  EXPECT_EQ("line 2 of the listing numbers a device 00 where 1 was due",
            ParseDeviceListing("0: A\n00: B\n").error().Message());
  EXPECT_EQ("the listing is cut short at 64 KiB",
            ParseDeviceListing("0: A\n1: B\u2026 (5 more bytes)").error().Message());
}

}  // namespace
}  // namespace openrgb
