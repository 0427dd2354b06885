// The OpenRGB outputs' switch time, both transports in one run, three devices
// of 100 per-LED LEDs each on the stand-in SDK server on loopback:
// - the SDK client: one whole switch (connect, version, read every device,
//   set modes and colours, confirmation, close), against the stand-in as it
//   normally is (as OpenRGB 1.0) and as OpenRGB 0.9's server (protocol 4,
//   Nagle's algorithm left on: each reply's payload waits until the client
//   acknowledges its header);
// - the CLI client with the tiny compiled stand-in `openrgb` (which exits 0 at
//   once, so only its start costs);
// - the built daemon with transport "sdk" on a private session bus: from an
//   ActiveChanged signal to the server's receipt of the last UpdateLEDs, over
//   the connection it keeps; and 30 pairs of a switch over a new connection
//   (the kept one dropped by the server first) and one over the kept one
//   (target: the kept one at least 3x faster, the median of the pairs'
//   ratios), against the stand-in as OpenRGB 1.0 and as 0.9.
// - the SDK client's switch-off of four devices with 300 LEDs in all, without
//   and with their looks recorded (the record written, synced, renamed and the
//   folder synced, all before the off look goes out);
// - a whole `lumenwatch on` process that puts those four looks back;
// - the SDK client switching two of four devices of 100 LEDs ([openrgb]
//   devices) against switching all four, without a selection and with one
//   that chooses every device, the three interleaved.
// - a switch right after one cut short while the server still owed replies
//   (drained on the drain thread while the next switch runs), against a
//   switch after a whole one, the two interleaved, against the stand-in in
//   its SIGPIPE mode (target: no more than 0.5 ms more).
// Median and 99th percentile over 500 (daemon: 200; looks: 300; cut short:
// 300) switches.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "controller/openrgb/client.hpp"
#include "controller/openrgb/looks.hpp"
#include "controller/openrgb/resolve.hpp"
#include "controller/openrgb/sdk.hpp"
#include "controller/openrgb/sdk_drain.hpp"
#include "support/env.hpp"
#include "support/fake_openrgb_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fake = testsupport::sdk;

fake::Options ThreeDevices(bool openrgb09 = false) {
  fake::Options o;
  if (openrgb09) {
    o.protocol = 4;
    o.nagle = true;
  }
  o.devices = {fake::DirectDevice("Strip", 100), fake::DirectDevice("Fan", 100),
               fake::DirectDevice("Case", 100)};
  return o;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Report(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Switches `n` times, alternating on and off; false at the first failure.
template <typename Client>
bool Switch(benchmark::State& state, Client& c, int n, std::vector<double>* us) {
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = i % 2 == 0 ? c.SetAllOff() : c.SetAllOn(255, 255, 255);
    us->push_back(Micros(Clock::now() - t0));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return false;
    }
  }
  return true;
}

// First argument 0: the server by its address literal; 1: as "localhost",
// the configuration's default host (resolved from the hosts file where the
// name service switch asks it first). `lookup_threads` counts the name
// lookups that went to a thread of their own. Second argument 1: the server
// as OpenRGB 0.9's (target: a median within 2x of the normal server's).
void BM_SwitchSdk(benchmark::State& state) {
  testsupport::FakeOpenRGBServer server(ThreeDevices(state.range(1) == 1));
  const std::string host = state.range(0) == 0 ? server.Host() : "localhost";
  const uint64_t threads = openrgb::LookupThreadsStarted();
  auto c = openrgb::ConnectSDK(host, server.Port());
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  std::vector<double> us;
  for (auto _ : state) {
    if (!Switch(state, *c, 500, &us)) return;
  }
  Report(state, us);
  state.counters["lookup_threads"] = static_cast<double>(openrgb::LookupThreadsStarted() - threads);
}

void BM_SwitchCli(benchmark::State& state) {
  testsupport::FakeOpenRGBServer server(ThreeDevices());
  testsupport::TempDir dir;
  if (::symlink(BENCH_OPENRGB, (dir.Path() + "/openrgb").c_str()) != 0) {
    return state.SkipWithError("symlink openrgb");
  }
  // The client finds the stand-in on PATH as it connects.
  auto c = [&] {
    testsupport::ScopedEnv path("PATH", dir.Path());
    return openrgb::Connect(server.Host(), server.Port());
  }();
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  std::vector<double> us;
  for (auto _ : state) {
    if (!Switch(state, *c, 500, &us)) return;
  }
  Report(state, us);
}

// The number of UpdateLEDs requests the server has had, and when the last came.
std::pair<size_t, Clock::time_point> UpdateLEDs(const fake::State& st) {
  std::pair<size_t, Clock::time_point> r{0, {}};
  for (const fake::Request& q : st.requests) {
    if (q.id == fake::kUpdateLeds) r = {r.first + 1, q.received};
  }
  return r;
}

void BM_DaemonSignalToLastUpdateSdk(benchmark::State& state) {
  // Arg 1: the stand-in as OpenRGB 0.9's server.
  testsupport::FakeOpenRGBServer server(ThreeDevices(state.range(0) == 1));
  testsupport::TestBus bus(testsupport::BusType::Session);
  if (!bus.Ok()) return state.SkipWithError("no bus");
  testsupport::Peer saver(bus.Address());
  testsupport::TempDir dir;
  std::string config = dir.Write(
      "config.toml", "[openrgb]\ntransport = \"sdk\"\nhost = \"" + server.Host() +
                         "\"\nport = " + std::to_string(server.Port()) +
                         "\n[relay]\nenabled = false\n[monitor]\nmethod = \"screensaver\"\n");
  testsupport::Child daemon({LUMENWATCH_BINARY, "--config", config},
                            {{"PATH", dir.Path()},
                             {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
  // Up once the start-up switch is in and the watcher listens.
  size_t want = 3;
  bool ok =
      server.WaitFor([&](const fake::State& st) { return UpdateLEDs(st).first >= want; }) &&
      testsupport::Eventually([&] {
        return daemon.Output().find("listening for ActiveChanged signals") != std::string::npos;
      });
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; ok && i < 200; ++i) {
      auto t0 = Clock::now();
      ok = saver.Emit("", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                      "ActiveChanged", "b", i % 2 == 0 ? 0 : 1);
      want += 3;
      Clock::time_point last;
      ok = ok && server.WaitFor([&](const fake::State& st) {
        auto [n, t] = UpdateLEDs(st);
        last = t;
        return n >= want;
      });
      if (ok) us.push_back(Micros(last - t0));
    }
  }
  // Paired: a switch over a new connection (the kept one dropped by the
  // server just before, as every switch went before the daemon kept one),
  // then one over the connection kept again once it is back.
  auto count = [&](const std::string& line) {
    std::string out = daemon.Output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // The time to the third UpdateLEDs request that came after the signal
  // (what came before it, a follow round after the reconnection included,
  // does not count).
  auto signal = [&](int i, double* us) {
    auto t0 = Clock::now();
    ok = ok && saver.Emit("", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                          "ActiveChanged", "b", i % 2 == 0 ? 0 : 1);
    Clock::time_point last;
    ok = ok && server.WaitFor([&](const fake::State& st) {
      int n = 0;
      for (const fake::Request& q : st.requests) {
        if (q.id != fake::kUpdateLeds || q.received < t0) continue;
        last = q.received;
        if (++n == 3) return true;
      }
      return false;
    });
    *us = Micros(last - t0);
    // The switch is over once its read-back came: the next drop must not
    // cut it.
    ok = ok && server.WaitFor([&](const fake::State& st) {
      int n = 0;
      for (const fake::Request& q : st.requests)
        n += q.id == fake::kRequestControllerData && q.received > last;
      return n >= 3;
    });
  };
  // Thirty pairs: a switch over a new connection (the kept one dropped by
  // the server first, as every switch went before the daemon kept one), then
  // one over the kept connection once the daemon has made it again (at once
  // after a switch went through) and read the devices on it.
  std::vector<double> fresh, kept, ratio;
  int sent = 0;
  for (int i = 0; ok && i < 30; ++i) {
    server.DropConnections();
    ok = testsupport::Eventually([&] { return count("lost the connection") == size_t(i + 1); });
    double f = 0, k = 0;
    signal(sent++, &f);
    ok = ok && testsupport::Eventually([&] { return count("reconnected to") == size_t(i + 1); }) &&
         server.WaitFor([&](const fake::State& st) {
           int last = int(st.connections.size()) - 1, n = 0;
           for (const fake::Request& q : st.requests) n += q.connection == last;
           return n >= 7;  // the greeting, then the count and every device
         });
    signal(sent++, &k);
    if (!ok) break;
    fresh.push_back(f);
    kept.push_back(k);
    ratio.push_back(f / k);
  }
  daemon.Kill(SIGTERM);
  if (!ok || us.empty()) {
    return state.SkipWithError(("the daemon did not follow: " + daemon.Output()).c_str());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["new_connection_median_us"] = median(fresh);
  state.counters["kept_connection_median_us"] = median(kept);
  state.counters["new_over_kept_median"] = median(ratio);
  Report(state, us);
}

// Four devices with looks of their own, 300 LEDs in all: a per-LED keyboard
// and strip, a light in a scene mode, a strip in an effect.
std::vector<fake::Device> FourLooks() {
  std::vector<fake::Device> d = {fake::DirectDevice("Keyboard", 150),
                                 fake::DirectDevice("Strip", 100), fake::SceneDevice("Light", 25),
                                 fake::StaticDevice("Fan", 25)};
  for (fake::Device& dev : d) {
    for (size_t i = 0; i < dev.colors.size(); ++i) dev.colors[i] = fake::Rgb(uint8_t(i), 80, 200);
  }
  return d;
}

// state.range(0): 0 without looks, 1 with them recorded.
void BM_SwitchOffLooks(benchmark::State& state) {
  fake::Options o;
  o.devices = FourLooks();
  testsupport::FakeOpenRGBServer server(o);
  testsupport::TempDir dir;
  openrgb::OnLook look;
  look.restore = state.range(0) == 1;
  look.looksFile = dir.Path() + "/state/lumenwatch/looks";
  auto c = openrgb::ConnectSDK(server.Host(), server.Port(), openrgb::Options{}, look);
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  std::vector<double> us, off;
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      // As after a switch-on: the devices show their looks, nothing recorded.
      server.SetDevices(FourLooks(), false);
      server.ClearRequests();
      ::unlink(look.looksFile.c_str());
      auto t0 = Clock::now();
      auto r = c->SetAllOff();
      us.push_back(Micros(Clock::now() - t0));
      if (!r) return state.SkipWithError(r.error().Message().c_str());
      // The confirming request, the last one: every device is off by then.
      off.push_back(Micros(server.Requests().back().received - t0));
    }
  }
  Report(state, us);
  std::sort(off.begin(), off.end());
  state.counters["lights_off_median_us"] = off[off.size() / 2];
}

// The lock screen's look against a switch-off, both with looks restored (the
// record taken first): state.range(0) 0 off, 1 dimmed, 2 a colour. Target:
// the locked look no slower than the switch-off.
void BM_LockedLook(benchmark::State& state) {
  fake::Options o;
  o.devices = FourLooks();
  testsupport::FakeOpenRGBServer server(o);
  testsupport::TempDir dir;
  openrgb::OnLook look;
  look.restore = true;
  look.looksFile = dir.Path() + "/state/lumenwatch/looks";
  if (state.range(0) == 1) look.locked.kind = openrgb::LockLook::Kind::kDim;
  if (state.range(0) == 2) {
    look.locked.kind = openrgb::LockLook::Kind::kColor;
    look.locked.r = 0x20;
    look.locked.b = 0x40;
  }
  auto c = openrgb::ConnectSDK(server.Host(), server.Port(), openrgb::Options{}, look);
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      // As after a switch-on: the devices show their looks, nothing recorded.
      server.SetDevices(FourLooks(), false);
      server.ClearRequests();
      ::unlink(look.looksFile.c_str());
      auto t0 = Clock::now();
      auto r = state.range(0) == 0 ? c->SetAllOff() : c->SetLocked();
      us.push_back(Micros(Clock::now() - t0));
      if (!r) return state.SkipWithError(r.error().Message().c_str());
    }
  }
  Report(state, us);
}

// `lumenwatch on` from its start to its exit, putting the four looks back.
void BM_OnProcessRestores(benchmark::State& state) {
  fake::Options o;
  o.devices = FourLooks();
  testsupport::FakeOpenRGBServer server(o);
  testsupport::TempDir dir;
  std::string config =
      dir.Write("config.toml", "[openrgb]\ntransport = \"sdk\"\nrestore = true\nhost = \"" +
                                   server.Host() + "\"\nport = " + std::to_string(server.Port()) +
                                   "\n[relay]\nenabled = false\n");
  openrgb::OnLook look;
  look.restore = true;
  look.looksFile = dir.Path() + "/state/lumenwatch/looks";
  auto c = openrgb::ConnectSDK(server.Host(), server.Port(), openrgb::Options{}, look);
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  std::string stateHome = "XDG_STATE_HOME=" + dir.Path() + "/state";
  std::string path = "PATH=" + dir.Path();
  char* env[] = {stateHome.data(), path.data(), nullptr};
  std::string bin = LUMENWATCH_BINARY, flag = "--config", word = "on";
  char* argv[] = {bin.data(), flag.data(), config.data(), word.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      server.SetDevices(FourLooks(), false);
      if (auto r = c->SetAllOff(); !r) return state.SkipWithError(r.error().Message().c_str());
      auto t0 = Clock::now();
      pid_t pid;
      int status = 0;
      if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv, env) != 0 ||
          ::waitpid(pid, &status, 0) != pid) {
        return state.SkipWithError("spawn lumenwatch");
      }
      us.push_back(Micros(Clock::now() - t0));
      auto left = openrgb::looks::Load(look.looksFile);
      if (status != 0 || !left || left->size() != 4 ||
          !std::ranges::all_of(*left, [](const openrgb::looks::Look& l) { return l.putBack; })) {
        return state.SkipWithError("lumenwatch on did not put the looks back");
      }
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  Report(state, us);
}

// Three clients of one server with four devices, switched in turn so that
// drift of the machine falls on all three alike: every device (no
// selection), every device chosen by devices = ["*"], and two of the four.
// The counters are the medians and 99th percentiles.
void BM_SwitchChosenDevices(benchmark::State& state) {
  fake::Options o;
  o.devices = {fake::DirectDevice("Keyboard", 100), fake::DirectDevice("Strip", 100),
               fake::DirectDevice("Fan 1", 100), fake::DirectDevice("Fan 2", 100)};
  testsupport::FakeOpenRGBServer server(o);
  struct Run {
    const char* name;
    openrgb::Selection select;
    std::vector<double> us{};
  } runs[] = {{"all4", {}},
              {"all4_chosen", {std::vector<std::string>{"*"}, {}}},
              {"two_of_4", {std::vector<std::string>{"keyboard", "fan ?"}, {"Fan 1"}}}};
  std::vector<openrgb::SdkClient> clients;
  for (Run& r : runs) {
    openrgb::Options options;
    options.select = r.select;
    auto c = openrgb::ConnectSDK(server.Host(), server.Port(), options);
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    clients.push_back(std::move(*c));
  }
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      for (size_t k = 0; k < clients.size(); ++k) {
        auto t0 = Clock::now();
        auto r = i % 2 == 0 ? clients[k].SetAllOff() : clients[k].SetAllOn(255, 255, 255);
        runs[k].us.push_back(Micros(Clock::now() - t0));
        if (!r) return state.SkipWithError(r.error().Message().c_str());
      }
      if (i % 100 == 99) server.ClearRequests();
    }
  }
  for (Run& r : runs) {
    std::sort(r.us.begin(), r.us.end());
    state.counters[std::string(r.name) + "_median_us"] = r.us[r.us.size() / 2];
    state.counters[std::string(r.name) + "_p99_us"] = r.us[r.us.size() * 99 / 100];
  }
}

BENCHMARK(BM_SwitchSdk)
    ->ArgNames({"localhost", "openrgb09"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// The next switch after a cut-short one (its controller data owed: the
// first reply's payload held until the cut), and after a whole one.
void BM_SwitchAfterCutShort(benchmark::State& state) {
  fake::Options o = ThreeDevices();
  o.sigpipe = true;
  testsupport::FakeOpenRGBServer server(o);
  auto c = openrgb::ConnectSDK(server.Host(), server.Port());
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  std::vector<double> after, plain;
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      // A whole switch, then the one timed.
      if (!c->SetAllOn(255, 255, 255)) return state.SkipWithError("whole switch failed");
      auto t0 = Clock::now();
      if (!c->SetAllOff()) return state.SkipWithError("switch after a whole one failed");
      plain.push_back(Micros(Clock::now() - t0));

      // A switch cut short with a reply owed, then the one timed.
      server.ClearRequests();
      server.AddFault(fake::HoldPayload(fake::Nth(fake::kRequestControllerData, 1)));
      std::stop_source stop;
      openrgb::Budget b;
      b.stop = stop.get_token();
      auto cut = std::async(std::launch::async, [&] { return c->SetAllOn(255, 255, 255, b); });
      server.WaitFor([](const fake::State& st) {
        return std::any_of(st.requests.begin(), st.requests.end(), [](const fake::Request& r) {
          return r.id == fake::kRequestControllerData;
        });
      });
      stop.request_stop();
      if (cut.get()) return state.SkipWithError("the switch was not cut short");
      server.ReleaseHeld();  // the owed replies go out while the next switch runs
      t0 = Clock::now();
      if (!c->SetAllOff()) return state.SkipWithError("switch after a cut-short one failed");
      after.push_back(Micros(Clock::now() - t0));
      server.ClearFaults();
    }
  }
  std::sort(after.begin(), after.end());
  std::sort(plain.begin(), plain.end());
  state.counters["after_cut_median_us"] = after[after.size() / 2];
  state.counters["after_cut_p99_us"] = after[after.size() * 99 / 100];
  state.counters["after_whole_median_us"] = plain[plain.size() / 2];
  state.counters["after_whole_p99_us"] = plain[plain.size() * 99 / 100];
  state.counters["server_killed"] = server.KilledBySigpipe() ? 1 : 0;
  state.counters["drains_cut_off"] = static_cast<double>(openrgb::DrainsCutOff());
}

BENCHMARK(BM_SwitchAfterCutShort)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchChosenDevices)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchOffLooks)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockedLook)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnProcessRestores)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchCli)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonSignalToLastUpdateSdk)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
