// Ending SDK connections that still owe replies, against the stand-in server
// in its SIGPIPE mode (as OpenRGB 0.9 and 1.0rc3 started from a shell): a
// switch cut short while replies are owed leaves the server alive, and the
// drain's bounds (time, bytes, sockets) close what a server never ends.
#include "controller/openrgb/sdk_drain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "controller/openrgb/sdk.hpp"
#include "support/eventually.hpp"
#include "support/fake_openrgb_server.hpp"

namespace openrgb {
namespace {

using std::chrono::milliseconds;
using testsupport::Eventually;
using testsupport::FakeOpenRGBServer;
namespace fake = testsupport::sdk;

fake::Options Dying(std::vector<fake::Fault> faults = {}) {
  fake::Options o;
  o.devices = {fake::DirectDevice("Fan", 10), fake::StaticDevice("Strip", 10)};
  o.sigpipe = true;
  o.faults = std::move(faults);
  return o;
}

SdkClient Client(const FakeOpenRGBServer& s, milliseconds exchange = milliseconds(5000)) {
  Options o;
  o.retryDelay = milliseconds(10);
  o.exchangeTimeout = exchange;
  auto c = ConnectSDK(s.Host(), s.Port(), o);
  if (!c) ADD_FAILURE() << c.error().Message();
  return std::move(*c);
}

bool AllClosed(const fake::State& st) {
  for (const fake::Connection& c : st.connections)
    if (c.open) return false;
  return true;
}

// Restores the drain's limits when the test ends.
class Limits {
 public:
  explicit Limits(DrainLimits l) : was_(SetDrainLimits(l)) {}
  ~Limits() { SetDrainLimits(was_); }

 private:
  DrainLimits was_;
};

// A switch cut short while the server still owes the controller data: the
// call returns at once, and the replies the server writes later reach a
// socket still open for reading, which the server then closes itself.
TEST(SdkDrainTest, CutShortSwitchLeavesTheServerAlive) {
  FakeOpenRGBServer server(Dying({fake::HoldPayload(fake::Nth(fake::kRequestControllerData, 1))}));
  SdkClient client = Client(server);
  std::stop_source stop;
  Budget b;
  b.stop = stop.get_token();
  auto on = std::async(std::launch::async, [&] { return client.SetAllOn(255, 255, 255, b); });
  ASSERT_TRUE(server.WaitFor([](const fake::State& st) {
    int data = 0;
    for (const fake::Request& r : st.requests) data += r.id == fake::kRequestControllerData;
    return data == 1;
  }));
  stop.request_stop();
  auto r = on.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsCancelled(r.error())) << r.error().Message();
  server.ReleaseHeld();
  ASSERT_TRUE(server.WaitFor(AllClosed));
  EXPECT_FALSE(server.KilledBySigpipe());
  EXPECT_TRUE(Eventually([] { return Draining() == 0; }));
  // Alive: the next switch goes through.
  ASSERT_TRUE(client.SetAllOn(255, 255, 255));
  EXPECT_FALSE(server.KilledBySigpipe());
}

// What a server never ends is closed by a bound: one that never answers
// after its time, one that sends without end after its bytes, and the
// oldest socket when more are draining than the limit allows.
TEST(SdkDrainTest, BoundsCloseWhatTheServerNeverEnds) {
  Budget once;
  once.tries = 1;
  {
    SCOPED_TRACE("time");
    Limits limits({.time = milliseconds(200), .bytes = size_t{16} << 20, .sockets = 8});
    FakeOpenRGBServer server(
        Dying({fake::Delay(fake::Every(fake::kRequestControllerData), std::chrono::hours(1))}));
    SdkClient client = Client(server, milliseconds(100));
    const size_t cut = DrainsCutOff();
    ASSERT_FALSE(client.SetAllOn(255, 255, 255, once));
    EXPECT_TRUE(Eventually([&] { return DrainsCutOff() == cut + 1 && Draining() == 0; }));
  }
  {
    SCOPED_TRACE("bytes");
    Limits limits({.time = milliseconds(60000), .bytes = size_t{1} << 20, .sockets = 8});
    FakeOpenRGBServer server(Dying({fake::Endless(fake::Nth(fake::kRequestControllerData, 1), 4)}));
    SdkClient client = Client(server);
    const size_t cut = DrainsCutOff();
    ASSERT_FALSE(client.SetAllOn(255, 255, 255, once));
    EXPECT_TRUE(Eventually([&] { return DrainsCutOff() == cut + 1 && Draining() == 0; }));
  }
  {
    SCOPED_TRACE("sockets");
    Limits limits({.time = milliseconds(2000), .bytes = size_t{16} << 20, .sockets = 2});
    FakeOpenRGBServer server(
        Dying({fake::Delay(fake::Every(fake::kRequestControllerData), std::chrono::hours(1))}));
    SdkClient client = Client(server, milliseconds(50));
    const size_t cut = DrainsCutOff();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(client.SetAllOn(255, 255, 255, once));
    EXPECT_TRUE(Eventually([&] { return DrainsCutOff() == cut + 1 && Draining() == 2; }))
        << "the oldest closed";
    EXPECT_TRUE(Eventually([] { return Draining() == 0; })) << "the others in their time";
  }
}

}  // namespace
}  // namespace openrgb
