// Lights off before sleep with OpenRGB in trouble, for the real built daemon:
// the stand-in logind (in this process) emits PrepareForSleep(true) and
// measures, from that moment, when the relay's frame reaches its pty and
// when the daemon's delay lock is released, for every case of OpenRGB being
// up, refused, silent (after or since start), failing fast or hanging, on
// both transports (the stand-in SDK server in this process; a stand-in
// `openrgb` script that works until the case's trouble begins). One sleep
// per case, with logind's window (its InhibitDelayMaxUSec) at its default of
// 5 s and at 2 s. Targets: the frame within 5 ms, the lock released before
// the window ends.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/fake_logind.hpp"
#include "support/fake_openrgb_server.hpp"
#include "support/pty.hpp"
#include "support/test_bus.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kFrameSize = 4;

enum class Trouble { None, Refused, SilentAfterStart, SilentSinceStart, Failing, Hanging };

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Run(benchmark::State& state, bool sdk, Trouble trouble) {
  const milliseconds window{state.range(0)};
  testsupport::TestBus bus(testsupport::BusType::System);
  testsupport::FakeLogind logind(
      bus, {.inhibitDelayMaxUsec = static_cast<uint64_t>(window.count()) * 1000});
  testsupport::TempDir dir;
  testsupport::Pty pty;
  if (!bus.Ok() || !logind.Ok() || pty.Path().empty()) {
    state.SkipWithError("no bus or pty");
    return;
  }
  std::unique_ptr<testsupport::FakeOpenRGBServer> server;
  std::string openrgb;
  if (sdk) {
    testsupport::sdk::Options o;
    o.devices = {testsupport::sdk::StaticDevice("Strip", 100),
                 testsupport::sdk::DirectDevice("Fan", 120)};
    o.silent = trouble == Trouble::SilentSinceStart;
    server = std::make_unique<testsupport::FakeOpenRGBServer>(o);
    openrgb = "transport = \"sdk\"\nhost = \"" + server->Host() +
              "\"\nport = " + std::to_string(server->Port()) + "\n";
  } else {
    // Works (exits at once) until the file "trouble" exists.
    std::string mode = trouble == Trouble::Failing ? "echo refused; exit 1" : "exec sleep 60";
    dir.Write("bin/openrgb",
              "#!/bin/sh\n[ -e \"" + dir.Path() + "/trouble\" ] || exit 0\n" + mode + "\n", 0755);
  }
  std::string config =
      dir.Write("config.toml", "[openrgb]\n" + openrgb + "[relay]\ndevice = \"" + pty.Path() +
                                   "\"\n[monitor]\nmethod = \"logind\"\n");
  testsupport::Child daemon({LUMENWATCH_BINARY, "--config", config},
                            {{"PATH", dir.Path() + "/bin:/usr/bin:/bin"},
                             {"DBUS_SYSTEM_BUS_ADDRESS", bus.Address()},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  // Up, the start-up switch-on over (about 30 s against a server silent
  // since start), the lock held.
  bool ok = testsupport::Eventually(
                [&] {
                  return daemon.Output().find("daemon running, waiting for display events") !=
                         std::string::npos;
                },
                milliseconds(60000)) &&
            pty.Read(kFrameSize).size() == kFrameSize &&
            testsupport::Eventually([&] { return logind.HeldLocks("sleep") == 1; });
  switch (trouble) {
    case Trouble::Refused:
      server.reset();
      break;
    case Trouble::SilentAfterStart:
      server->AddFault(testsupport::sdk::NoReply(testsupport::sdk::Match{}));
      break;
    case Trouble::Failing:
    case Trouble::Hanging:
      std::ofstream(dir.Path() + "/trouble").close();
      break;
    default:
      break;
  }
  double frameMs = -1, lockMs = -1;
  for (auto _ : state) {
    if (!ok) break;
    Clock::time_point t0, released;
    bool wasReleased = false;
    std::thread waiter([&] {
      wasReleased = logind.WaitReleased(std::chrono::seconds(60), "sleep");
      released = Clock::now();
    });
    t0 = Clock::now();
    logind.PrepareForSleep(true);
    bool frame = pty.Read(kFrameSize).size() == kFrameSize;
    Clock::time_point framed = Clock::now();
    waiter.join();
    ok = frame && wasReleased;
    frameMs = Ms(framed - t0);
    lockMs = Ms(released - t0);
  }
  daemon.Kill(SIGTERM);
  if (!ok) {
    state.SkipWithError(("the daemon did not follow: " + daemon.Output()).c_str());
    return;
  }
  state.counters["relay_frame_ms"] = frameMs;
  state.counters["lock_closed_ms"] = lockMs;
  state.counters["window_ms"] = static_cast<double>(window.count());
  state.SetLabel(frameMs < 5 && lockMs < static_cast<double>(window.count()) ? "targets met"
                                                                             : "TARGET MISSED");
}

void BM_Sdk_ServerUp(benchmark::State& s) { Run(s, true, Trouble::None); }
void BM_Sdk_RefusedAfterStart(benchmark::State& s) { Run(s, true, Trouble::Refused); }
void BM_Sdk_SilentAfterStart(benchmark::State& s) { Run(s, true, Trouble::SilentAfterStart); }
void BM_Sdk_SilentSinceStart(benchmark::State& s) { Run(s, true, Trouble::SilentSinceStart); }
void BM_Cli_OpenrgbUp(benchmark::State& s) { Run(s, false, Trouble::None); }
void BM_Cli_FailingFastAfterStart(benchmark::State& s) { Run(s, false, Trouble::Failing); }
void BM_Cli_HangingAfterStart(benchmark::State& s) { Run(s, false, Trouble::Hanging); }

BENCHMARK(BM_Sdk_ServerUp)->Arg(5000)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sdk_RefusedAfterStart)
    ->Arg(5000)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sdk_SilentAfterStart)
    ->Arg(5000)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sdk_SilentSinceStart)
    ->Arg(5000)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cli_OpenrgbUp)->Arg(5000)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cli_FailingFastAfterStart)
    ->Arg(5000)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cli_HangingAfterStart)
    ->Arg(5000)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
