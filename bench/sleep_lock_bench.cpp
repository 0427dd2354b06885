// Time from logind's PrepareForSleep(true) to the release of the daemon's
// sleep delay lock, for the real built daemon: the stand-in logind (in this
// process) emits the signal and waits for the lock's pipe to hang up; the
// daemon switches the relay (a pty) and, in the second case, runs the tiny
// compiled stand-in openrgb. Median and 99th percentile over 200 sleeps.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/fake_logind.hpp"
#include "support/pty.hpp"
#include "support/test_bus.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// What one switch of the relay sends: the four-byte frame.
constexpr size_t kFrameSize = 4;

void Run(benchmark::State& state, bool withOpenrgb) {
  testsupport::TestBus bus(testsupport::BusType::System);
  testsupport::FakeLogind logind(bus);
  testsupport::TempDir dir;
  if (!bus.Ok() || !logind.Ok()) {
    state.SkipWithError("no bus");
    return;
  }
  testsupport::Pty pty;
  if (pty.Path().empty()) {
    state.SkipWithError("openpty");
    return;
  }
  std::string bin = dir.Path() + "/bin";
  ::mkdir(bin.c_str(), 0755);
  if (::symlink(BENCH_OPENRGB, (bin + "/openrgb").c_str()) != 0) {
    state.SkipWithError("symlink openrgb");
    return;
  }
  std::string config =
      dir.Write("config.toml", std::string("[openrgb]\nenabled = ") +
                                   (withOpenrgb ? "true" : "false") + "\n[relay]\ndevice = \"" +
                                   pty.Path() + "\"\n[monitor]\nmethod = \"logind\"\n");
  // Reads one relay frame off the pty, waiting up to 10 s for it.
  auto frame = [&] { return pty.Read(kFrameSize).size() == kFrameSize; };
  testsupport::Child daemon({LUMENWATCH_BINARY, "--config", config},
                            {{"PATH", bin + ":/usr/bin:/bin"},
                             {"DBUS_SYSTEM_BUS_ADDRESS", bus.Address()},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  bool ok = frame() &&  // the start-up switch
            testsupport::Eventually([&] { return logind.HeldLocks("sleep") == 1; });
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; ok && i < 200; ++i) {
      auto t0 = Clock::now();
      logind.PrepareForSleep(true);
      ok = logind.WaitReleased(std::chrono::seconds(10), "sleep");
      auto t1 = Clock::now();
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      ok = ok && frame();
      logind.PrepareForSleep(false);
      ok = ok && frame() && testsupport::Eventually([&] { return logind.HeldLocks("sleep") == 1; });
    }
  }
  daemon.Kill(SIGTERM);
  if (!ok || us.empty()) {
    state.SkipWithError(("the daemon did not follow: " + daemon.Output()).c_str());
    return;
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_SleepToLockRelease_RelayOnly(benchmark::State& state) { Run(state, false); }
void BM_SleepToLockRelease_RelayAndOpenrgb(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_SleepToLockRelease_RelayOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SleepToLockRelease_RelayAndOpenrgb)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
