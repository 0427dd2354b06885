// Latency from a signal sent on a private bus to the event taken from the
// monitor's event queue: a second sd-bus connection in this process emits
// PrepareForSleep (as a stand-in logind that also hands out the sleep delay
// lock) or ActiveChanged,
// the monitor's watcher turns it into an event, the benchmark takes it.
// Reports the median and the 99th percentile over 1,000 signals.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.hpp"
#include "support/fake_logind.hpp"
#include "support/test_bus.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void Run(benchmark::State& state, bool logind) {
  testsupport::TestBus bus(logind ? testsupport::BusType::System : testsupport::BusType::Session);
  if (!bus.Ok()) {
    state.SkipWithError(bus.Error().c_str());
    return;
  }
  testsupport::ScopedEnv env;
  env.Set(bus.EnvName(), bus.Address());
  testsupport::Peer peer(bus.Address());
  // Owns org.freedesktop.login1 and hands out sleep delay locks.
  std::optional<testsupport::FakeLogind> logindPeer;
  if (logind) logindPeer.emplace(bus);
  if (logind && !logindPeer->Ok()) {
    state.SkipWithError("cannot own org.freedesktop.login1");
    return;
  }
  // The watchers' lines go to /dev/null for the run.
  int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  ::close(null);

  monitor::EventQueue events(16);
  config::Config cfg;
  cfg.Monitor.Method = logind ? "logind" : "screensaver";
  auto mon = monitor::New(cfg, events);
  std::stop_source stop;
  std::thread runner([&] { mon.Run(stop.get_token()); });

  auto emit = [&](bool v) {
    if (logind) return logindPeer->PrepareForSleep(v);
    return peer.Emit("", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", "b",
                     v ? 1 : 0);
  };
  // Wait until the watcher listens: a signal comes through.
  bool ready = testsupport::Eventually([&] {
    emit(false);
    return events.TryReceive().has_value();
  });
  while (events.TryReceive()) {
  }

  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; ready && i < 1000; ++i) {
      auto t0 = Clock::now();
      emit(i % 2 == 0);
      auto item = events.Receive();
      auto t1 = Clock::now();
      benchmark::DoNotOptimize(item);
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  stop.request_stop();
  events.Close();
  runner.join();
  ::dup2(saved, 2);
  ::close(saved);
  if (!ready) {
    state.SkipWithError("the watcher did not start listening");
    return;
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

// Context switches of all this process's threads but the calling one.
long OtherThreadsSwitches() {
  long total = 0;
  std::string self = std::to_string(::gettid());
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (e.path().filename() == self) continue;
    std::ifstream in(e.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// Wake-ups of an idle monitor (both watchers listening, reading threads
// and forwarders waiting) over 5 seconds: the target is none.
void BM_IdleWakeups(benchmark::State& state) {
  testsupport::TestBus session(testsupport::BusType::Session);
  testsupport::TestBus system(testsupport::BusType::System);
  testsupport::ScopedEnv env;
  env.Set(session.EnvName(), session.Address());
  env.Set(system.EnvName(), system.Address());
  testsupport::FakeLogind logind(system);
  int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  ::close(null);
  monitor::EventQueue events(16);
  config::Config cfg;
  auto mon = monitor::New(cfg, events);
  std::stop_source stop;
  std::thread runner([&] { mon.Run(stop.get_token()); });
  // Both listening: one signal from each bus comes through.
  testsupport::Peer sessionPeer(session.Address());
  testsupport::Eventually([&] {
    logind.PrepareForSleep(false);
    return events.TryReceive().has_value();
  });
  testsupport::Eventually([&] {
    sessionPeer.Emit("", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", "b",
                     0);
    return events.TryReceive().has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  while (events.TryReceive()) {
  }
  long before = OtherThreadsSwitches();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(5));
  long after = OtherThreadsSwitches();
  stop.request_stop();
  events.Close();
  runner.join();
  ::dup2(saved, 2);
  ::close(saved);
  state.counters["wakeups_in_5s"] = static_cast<double>(after - before);
}

BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SignalToEvent_Logind(benchmark::State& state) { Run(state, true); }
void BM_SignalToEvent_ScreenSaver(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_SignalToEvent_Logind)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignalToEvent_ScreenSaver)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
