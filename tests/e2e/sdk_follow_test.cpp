// The built daemon with transport = "sdk" keeps one connection to the
// stand-in OpenRGB server and brings the devices that come, go, are
// re-created by a rescan or come back with a restarted server to the state
// it wants, with the screen locked (lights off) and unlocked (lights on).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/e2e.hpp"
#include "support/fake_openrgb_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {
namespace {

constexpr uint32_t kGreen = sdk::Rgb(0, 0xFF, 0);

// A Direct device showing `color` on every LED.
sdk::Device Direct(const std::string& name, uint16_t leds, uint32_t color) {
  sdk::Device d = sdk::DirectDevice(name, leds);
  d.colors.assign(leds, color);
  return d;
}

// Whether `d` shows `color` as a switch gives it: every LED of a Direct
// device, the one colour of a Static device's "Static" mode.
// What each device shows: its active mode and its colours.
std::vector<std::tuple<int32_t, sdk::Mode, std::vector<uint32_t>>> LooksOf(
    const std::vector<sdk::Device>& list) {
  std::vector<std::tuple<int32_t, sdk::Mode, std::vector<uint32_t>>> out;
  for (const sdk::Device& d : list)
    out.emplace_back(d.activeMode, d.modes.at(size_t(d.activeMode)), d.colors);
  return out;
}

bool Shows(const sdk::Device& d, uint32_t color) {
  if (d.modes.size() == 1) return d.colors == std::vector<uint32_t>(d.colors.size(), color);
  return d.activeMode == 1 && d.modes[1].colors == std::vector<uint32_t>{color};
}

class SdkFollowTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestBus session{BusType::Session};
  std::unique_ptr<Peer> saver;
  std::unique_ptr<FakeOpenRGBServer> server;
  std::unique_ptr<Process> daemon;
  uint16_t port = 0;
  int offs = 0, ons = 0;  // display lines seen

  // The user's looks: the fan in its own colour, the strip in its rainbow.
  static std::vector<sdk::Device> UserLooks() {
    return {Direct("Fan", 3, sdk::Rgb(0x10, 0x20, 0x30)), sdk::StaticDevice("Strip", 2)};
  }
  // What the server gives the devices when it makes them again.
  static std::vector<sdk::Device> Defaults() {
    sdk::Device strip = sdk::StaticDevice("Strip", 2);
    strip.activeMode = 2;  // "Breathing"
    return {Direct("Fan", 3, sdk::Rgb(0xFF, 0x80, 0x00)), strip};
  }

  void Serve(std::vector<sdk::Device> devices) {
    sdk::Options o;
    o.port = port;
    o.devices = std::move(devices);
    server = std::make_unique<FakeOpenRGBServer>(o);
    port = server->Port();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }

  void Start(bool restore, const std::string& extra = "") {
    ASSERT_TRUE(session.Ok()) << session.Error();
    saver = std::make_unique<Peer>(session.Address());
    ASSERT_TRUE(saver->Ok());
    Serve(UserLooks());
    const std::string config = dir.Write(
        "config.toml", "[openrgb]\ntransport = \"sdk\"\ncolor = \"00ff00\"\nrestore = " +
                           std::string(restore ? "true" : "false") + "\nhost = \"127.0.0.1\"\n" +
                           "port = " + std::to_string(port) + "\n" + extra +
                           "[relay]\nenabled = false\n[monitor]\nmethod = \"screensaver\"\n");
    Command cmd = Lumenwatch({"--config", config, "daemon"});
    cmd.env["PATH"] = dir.Path();
    cmd.env["XDG_STATE_HOME"] = dir.Path() + "/state";
    cmd.env["DBUS_SESSION_BUS_ADDRESS"] = session.Address();
    cmd.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent";
    daemon = std::make_unique<Process>(cmd);
    ASSERT_TRUE(daemon->WaitForErr("screensaver monitor: listening for ActiveChanged signals\n"))
        << daemon->Err();
    ASSERT_TRUE(daemon->WaitForErr("daemon running, waiting for display events\n"))
        << daemon->Err();
  }

  // Locks (lights off) or unlocks (on) and waits until the server has the
  // switch's confirmation request and then the read-back of every device it
  // changed, which come last.
  void Lock(bool locked) {
    const size_t before = server->Requests().size();
    ASSERT_TRUE(saver->Emit("", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                            "ActiveChanged", "b", locked ? 1 : 0));
    ASSERT_TRUE(daemon->WaitForErr(
        locked ? "display OFF \u2014 disabling LEDs\n" : "display ON \u2014 enabling LEDs\n",
        std::chrono::seconds(10), locked ? ++offs : ++ons))
        << daemon->Err();
    ASSERT_TRUE(server->WaitFor([&](const sdk::State& st) {
      for (size_t i = before + 1; i < st.requests.size(); ++i) {
        if (st.requests[i].id != sdk::kRequestControllerCount ||
            st.requests[i - 1].id < sdk::kUpdateLeds) {
          continue;
        }
        std::vector<uint32_t> changed;
        for (size_t j = before; j < i; ++j)
          if (st.requests[j].id >= sdk::kUpdateLeds &&
              std::ranges::find(changed, st.requests[j].deviceIndex) == changed.end())
            changed.push_back(st.requests[j].deviceIndex);
        size_t reads = 0;
        for (size_t j = i + 1;
             j < st.requests.size() && st.requests[j].id == sdk::kRequestControllerData; ++j)
          ++reads;
        return reads >= changed.size();
      }
      return false;
    })) << daemon->Err();
  }

  // The devices (by index) sent an update from request `from` on.
  std::vector<uint32_t> Updated(size_t from) const {
    std::vector<uint32_t> out;
    std::vector<sdk::Request> rs = server->Requests();
    for (size_t i = from; i < rs.size(); ++i) {
      const sdk::Request& r = rs[i];
      if ((r.id == sdk::kUpdateMode || r.id == sdk::kUpdateLeds) &&
          std::ranges::find(out, r.deviceIndex) == out.end())
        out.push_back(r.deviceIndex);
    }
    return out;
  }

  std::string Stop() {
    daemon->Signal(SIGTERM);
    Outcome o = daemon->Wait();
    EXPECT_EQ(0, o.exitCode);
    return MaskLogPrefix(o.err);
  }
};

// A device added is switched like the others, alone; one removed changes
// nothing for the rest.
TEST_F(SdkFollowTest, DeviceAddedOrRemoved) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    port = 0;
    offs = ons = 0;
    ASSERT_NO_FATAL_FAILURE(Start(false));
    if (locked) {
      ASSERT_NO_FATAL_FAILURE(Lock(true));
    }
    const uint32_t want = locked ? 0 : kGreen;
    std::vector<sdk::Device> now = server->Snapshot().hardware;
    ASSERT_EQ(2u, now.size());
    ASSERT_TRUE(Shows(now[0], want) && Shows(now[1], want));
    size_t mark = server->Requests().size();
    now.push_back(Direct("Mouse", 2, sdk::Rgb(1, 2, 3)));
    server->SetDevices(now);
    const std::string line = std::string("LOG openrgb: the device list changed: \"Mouse\" ") +
                             (locked ? "switched off\n" : "switched on with color 00FF00\n");
    ASSERT_TRUE(daemon->WaitForErr(line.substr(4))) << daemon->Err();
    ASSERT_TRUE(server->WaitFor([&](const sdk::State& st) {
      return st.hardware.size() == 3 && Shows(st.hardware[2], want);
    }));
    EXPECT_EQ(std::vector<uint32_t>{2}, Updated(mark)) << "only the new device";

    // The strip goes: the others are read and left alone. The next switch
    // is the barrier: over the kept connection after the round, or over a
    // new one when it cut the round short; either way the only updates are
    // its own.
    mark = server->Requests().size();
    now = server->Snapshot().hardware;
    now.erase(now.begin() + 1);
    server->SetDevices(now);
    ASSERT_TRUE(server->WaitFor([&](const sdk::State& st) {
      return std::ranges::count_if(
                 st.requests.begin() + long(mark), st.requests.end(),
                 [](const sdk::Request& r) { return r.id == sdk::kRequestControllerData; }) == 2;
    }));
    ASSERT_NO_FATAL_FAILURE(Lock(!locked));
    const std::vector<sdk::Request> rs = server->Requests();
    EXPECT_EQ(2, std::count_if(rs.begin() + long(mark), rs.end(),
                               [](const sdk::Request& r) { return r.id == sdk::kUpdateMode; }))
        << "the switch's own, one a device";
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), Updated(mark));
    sdk::State st = server->Snapshot();
    EXPECT_TRUE(Shows(st.hardware[0], locked ? kGreen : 0) &&
                Shows(st.hardware[1], locked ? kGreen : 0));
    std::string log = Stop();
    EXPECT_EQ(1, [&] {
      int n = 0;
      for (size_t at = 0; (at = log.find("device list changed", at)) != std::string::npos; ++at)
        ++n;
      return n;
    }()) << log;
    EXPECT_NE(std::string::npos, log.find(line)) << log;
    EXPECT_LE(st.connections.size(), 2u) << "the kept one, and one for a round cut short";
  }
}

// A rescan makes every device again in the server's default look: with the
// lights off they are switched off again and keep the looks recorded before;
// with the lights on each gets its own look back.
TEST_F(SdkFollowTest, RescanWhileLockedAndUnlocked) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  ASSERT_NO_FATAL_FAILURE(Lock(true));
  const std::string looks = ReadFile(dir.Path() + "/state/lumenwatch/looks");
  server->Rescan(Defaults());
  ASSERT_TRUE(
      daemon->WaitForErr("openrgb: the device list changed: \"Fan\" switched off, "
                         "\"Strip\" switched off\n"))
      << daemon->Err();
  EXPECT_TRUE(server->WaitFor(
      [](const sdk::State& st) { return Shows(st.hardware[0], 0) && Shows(st.hardware[1], 0); }));
  EXPECT_EQ(looks, ReadFile(dir.Path() + "/state/lumenwatch/looks"))
      << "the record taken before the rescan stays";

  ASSERT_NO_FATAL_FAILURE(Lock(false));
  EXPECT_EQ(LooksOf(UserLooks()), LooksOf(server->Snapshot().hardware))
      << "the user's looks, not the defaults";

  server->Rescan(Defaults());
  ASSERT_TRUE(
      daemon->WaitForErr("openrgb: the device list changed: \"Fan\" given its look back, "
                         "\"Strip\" given its look back\n"))
      << daemon->Err();
  EXPECT_TRUE(server->WaitFor(
      [](const sdk::State& st) { return LooksOf(st.hardware) == LooksOf(UserLooks()); }));
  std::string log = Stop();
  EXPECT_EQ(1u, server->Snapshot().connections.size());
  EXPECT_EQ(std::string::npos, log.find("warning")) << log;
}

// The server restarted on the same port comes back with its own looks: the
// connection is lost (one line) and made again (one line), and the devices
// get the wanted state.
TEST_F(SdkFollowTest, ServerRestartedWhileLockedAndUnlocked) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::string lines;
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    ASSERT_NO_FATAL_FAILURE(Lock(locked));
    lines += locked ? "LOG screensaver monitor: screen locked/blanked\n"
                      "LOG display OFF \u2014 disabling LEDs\n"
                    : "LOG screensaver monitor: screen unlocked/unblanked\n"
                      "LOG display ON \u2014 enabling LEDs\n";
    server.reset();
    const std::string lost = "LOG warning: openrgb: lost the connection to " + Addr() +
                             ": connection closed by the server (switches connect afresh "
                             "until it is back)\n";
    ASSERT_TRUE(daemon->WaitForErr(lost.substr(4), std::chrono::seconds(10), locked ? 1 : 2))
        << daemon->Err();
    Serve(Defaults());
    const std::string back = "LOG openrgb: reconnected to " + Addr() + "\n";
    const std::string changed =
        std::string("LOG openrgb: the device list changed: ") +
        (locked ? "\"Fan\" switched off, \"Strip\" switched off\n"
                : "\"Fan\" switched on with color 00FF00, \"Strip\" switched on with color "
                  "00FF00\n");
    ASSERT_TRUE(daemon->WaitForErr(changed.substr(4), std::chrono::seconds(10))) << daemon->Err();
    EXPECT_TRUE(server->WaitFor([&](const sdk::State& st) {
      return Shows(st.hardware[0], locked ? 0 : kGreen) &&
             Shows(st.hardware[1], locked ? 0 : kGreen);
    }));
    sdk::State st = server->Snapshot();
    ASSERT_EQ(1u, st.connections.size());
    EXPECT_EQ("lumenwatch", st.connections[0].clientName);
    lines += lost + back + changed;
  }
  std::string log = Stop();
  // The watcher's listening line comes from its own thread.
  const std::string listening = "LOG screensaver monitor: listening for ActiveChanged signals\n";
  if (size_t at = log.find(listening); at != std::string::npos) log.erase(at, listening.size());
  const std::string running = "LOG daemon running, waiting for display events\n";
  ASSERT_NE(std::string::npos, log.find(running)) << log;
  EXPECT_EQ(lines + "LOG received terminated, shutting down\n",
            log.substr(log.find(running) + running.size()));
}

// Announcements without end are merged: one round reads the list at a time,
// nothing unchanged is switched, and the next switch goes through at once.
TEST_F(SdkFollowTest, FloodOfAnnouncements) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  const size_t mark = server->Requests().size();
  server->Announce(1000);
  ASSERT_TRUE(server->WaitFor([&](const sdk::State& st) {
    return std::ranges::count_if(
               st.requests.begin() + long(mark), st.requests.end(),
               [](const sdk::Request& r) { return r.id == sdk::kRequestControllerData; }) >= 2;
  }));
  ASSERT_NO_FATAL_FAILURE(Lock(true));
  std::vector<sdk::Request> rs = server->Requests();
  int rounds = 0;
  size_t i = mark;
  for (; i < rs.size() && rs[i].id != sdk::kUpdateMode; ++i) {
    if (rs[i].id == sdk::kRequestControllerCount) ++rounds;
  }
  EXPECT_GE(rounds, 1);
  EXPECT_LE(rounds, 3) << "1000 announcements, merged";
  std::string log = Stop();
  EXPECT_EQ(std::string::npos, log.find("device list changed")) << log;
  EXPECT_EQ(1u, server->Snapshot().connections.size());
}

// A device that [openrgb] exclude leaves out is never switched when it
// comes; a round under way is cut short by a display event like a switch:
// the switch goes at once, over a new connection while the kept one still
// owes the round's reply, and the round comes again after it.
TEST_F(SdkFollowTest, LeftOutDevicesAndARoundCutShort) {
  ASSERT_NO_FATAL_FAILURE(Start(false, "exclude = [\"Mouse\"]\n"));
  std::vector<sdk::Device> now = server->Snapshot().hardware;
  const sdk::Device mouse = Direct("Mouse", 2, sdk::Rgb(1, 2, 3));
  now.push_back(mouse);
  // The round's count reply waits, its payload held back: the lock comes
  // meanwhile.
  server->AddFault(sdk::HoldPayload(sdk::Nth(sdk::kRequestControllerCount, 1)));
  const size_t mark = server->Requests().size();
  server->SetDevices(now);
  ASSERT_TRUE(server->WaitFor([&](const sdk::State& st) {
    return st.requests.size() > mark && st.requests.back().id == sdk::kRequestControllerCount;
  }));
  ASSERT_NO_FATAL_FAILURE(Lock(true));
  sdk::State st = server->Snapshot();
  EXPECT_EQ(2u, st.connections.size());
  EXPECT_EQ(1, st.requests.back().connection) << "the switch over a new connection";
  EXPECT_TRUE(Shows(st.hardware[0], 0) && Shows(st.hardware[1], 0));
  EXPECT_EQ(mouse, st.hardware[2]) << "left out";
  server->ReleaseHeld();
  // The round again, after the switch: the new device is still left out, and
  // the others are off already.
  const size_t after = st.requests.size();
  ASSERT_TRUE(server->WaitFor([&](const sdk::State& s) {
    return std::ranges::count_if(
               s.requests.begin() + long(after), s.requests.end(),
               [](const sdk::Request& r) { return r.id == sdk::kRequestControllerData; }) >= 3;
  })) << daemon->Err();
  ASSERT_NO_FATAL_FAILURE(Lock(false));
  st = server->Snapshot();
  EXPECT_EQ(mouse, st.hardware[2]);
  EXPECT_TRUE(Shows(st.hardware[0], kGreen) && Shows(st.hardware[1], kGreen));
  std::string log = Stop();
  EXPECT_EQ(std::string::npos, log.find("device list changed")) << log;
  EXPECT_EQ(std::string::npos, log.find("warning: openrgb: lost")) << log;
}

// A reload closes the old controller's connection with no reply owed; the
// new controller makes one of its own within its first switch, switches over
// it and follows the list on it.
TEST_F(SdkFollowTest, ReloadMakesANewConnection) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(server->WaitFor([](const sdk::State& st) { return !st.connections[0].open; }))
      << daemon->Err();
  // The new controller probes within its first switch.
  ASSERT_NO_FATAL_FAILURE(Lock(true));
  ASSERT_TRUE(daemon->WaitForErr("openrgb: connected to " + Addr() + " (protocol 5, 2 devices)\n",
                                 std::chrono::seconds(10), 2))
      << daemon->Err();
  sdk::State st = server->Snapshot();
  EXPECT_EQ(2u, st.connections.size());
  EXPECT_EQ(1, st.requests.back().connection);
  EXPECT_TRUE(Shows(st.hardware[0], 0) && Shows(st.hardware[1], 0));
  // The new controller follows the list from its first switch on.
  std::vector<sdk::Device> now = st.hardware;
  now.push_back(Direct("Mouse", 2, sdk::Rgb(1, 2, 3)));
  server->SetDevices(now);
  ASSERT_TRUE(daemon->WaitForErr("openrgb: the device list changed: \"Mouse\" switched off\n"))
      << daemon->Err();
  EXPECT_TRUE(server->WaitFor([](const sdk::State& s) { return Shows(s.hardware[2], 0); }));
  Stop();
}

}  // namespace
}  // namespace testsupport
