// Lights off before sleep with OpenRGB in trouble, for the real built daemon:
// the stand-in logind (in this process) emits PrepareForSleep(true) and
// measures, from that moment, when the relay's frame reaches its pty and
// when the daemon's delay lock is released, for every case of OpenRGB being
// up, refused, silent (after or since start), failing fast or hanging, on
// both transports (the stand-in SDK server in this process, whose hanging
// is a reply whose payload never comes; a stand-in
// `openrgb` script that works until the case's trouble begins). One sleep
// per case, with logind's window (its InhibitDelayMaxUSec) at its default of
// 5 s and at 2 s, and what comes before it: nothing; a sleep and a wake
// whose switch-on is still trying OpenRGB; a screen lock (the screen saver's
// ActiveChanged on a session bus) with OpenRGB down; ten ActiveChanged
// queued with a slow OpenRGB (each run 1 s); a start-up still probing a
// silent server or a hanging `openrgb` (the sleep 2 s after the start); or
// a reload (SIGHUP) with the server silent or `openrgb` hanging, the sleep
// 0.5 s after the reload is over.
// Targets: the frame within 5 ms, the lock released before the window ends.
#include <benchmark/benchmark.h>
#include <signal.h>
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

enum class Trouble {
  None,
  Refused,
  SilentAfterStart,
  SilentSinceStart,
  Failing,
  Hanging,
  HangingSinceStart,
  Slow,  // each switch takes about a second, and works
};

// What comes before the measured sleep.
enum class Before { Nothing, SleepAndWake, ScreenLock, TenEvents, StartupAt2s, Reload };

constexpr int kQueuedEvents = 10;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Run(benchmark::State& state, bool sdk, Trouble trouble, Before before = Before::Nothing) {
  const milliseconds window{state.range(0)};
  const bool sinceStart =
      trouble == Trouble::SilentSinceStart || trouble == Trouble::HangingSinceStart;
  const bool withSaver = before == Before::ScreenLock || before == Before::TenEvents;
  testsupport::TestBus bus(testsupport::BusType::System);
  std::unique_ptr<testsupport::TestBus> session;
  std::unique_ptr<testsupport::Peer> saver;
  if (withSaver) {
    session = std::make_unique<testsupport::TestBus>(testsupport::BusType::Session);
    saver = std::make_unique<testsupport::Peer>(session->Address());
    if (!session->Ok() || !saver->Ok()) {
      state.SkipWithError("no session bus");
      return;
    }
  }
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
    std::string mode = trouble == Trouble::Failing ? "echo refused; exit 1"
                       : trouble == Trouble::Slow  ? "sleep 1; exit 0"
                                                   : "exec sleep 60";
    dir.Write("bin/openrgb",
              "#!/bin/sh\n[ -e \"" + dir.Path() + "/trouble\" ] || exit 0\n" + mode + "\n", 0755);
    if (sinceStart) std::ofstream(dir.Path() + "/trouble").close();
  }
  std::string config = dir.Write("config.toml", "[openrgb]\n" + openrgb + "[relay]\ndevice = \"" +
                                                    pty.Path() + "\"\n[monitor]\nmethod = \"" +
                                                    (withSaver ? "all" : "logind") + "\"\n");
  const Clock::time_point started = Clock::now();
  testsupport::Child daemon(
      {LUMENWATCH_BINARY, "--config", config},
      {{"PATH", dir.Path() + "/bin:/usr/bin:/bin"},
       {"DBUS_SYSTEM_BUS_ADDRESS", bus.Address()},
       {"DBUS_SESSION_BUS_ADDRESS", session ? session->Address() : "unix:path=/nonexistent"}});
  auto logged = [&](const std::string& line, milliseconds timeout = milliseconds(60000)) {
    return testsupport::Eventually([&] { return daemon.Output().find(line) != std::string::npos; },
                                   timeout);
  };
  // Up, the start-up switch-on over (about 30 s against a server silent
  // since start) unless the sleep is to come during it, the lock held.
  bool ok =
      (before == Before::StartupAt2s || logged("daemon running, waiting for display events")) &&
      pty.Read(kFrameSize).size() == kFrameSize &&
      testsupport::Eventually([&] { return logind.HeldLocks("sleep") == 1; }) &&
      (!withSaver || logged("screensaver monitor: listening for ActiveChanged signals"));
  switch (trouble) {
    case Trouble::Refused:
      server.reset();
      break;
    case Trouble::SilentAfterStart:
      server->AddFault(testsupport::sdk::NoReply(testsupport::sdk::Match{}));
      break;
    case Trouble::Hanging:
      if (sdk) {
        // Every reply's header comes, its payload never.
        server->AddFault(testsupport::sdk::HoldPayload(testsupport::sdk::Match{}));
        break;
      }
      std::ofstream(dir.Path() + "/trouble").close();
      break;
    case Trouble::Slow:
      if (sdk) {
        // Each request answered a second late: a switch takes seconds.
        server->AddFault(testsupport::sdk::Delay(testsupport::sdk::Match{}, milliseconds(1000)));
        break;
      }
      [[fallthrough]];
    case Trouble::Failing:
      std::ofstream(dir.Path() + "/trouble").close();
      break;
    default:
      break;
  }
  size_t frames = 1;  // the measured sleep's
  if (ok && before == Before::SleepAndWake) {
    // A sleep and a wake, the wake's switch-on still trying OpenRGB when the
    // lid closes again: the lock taken anew, the relay on.
    ok = logind.PrepareForSleep(true) && pty.Read(kFrameSize).size() == kFrameSize &&
         logind.WaitReleased(std::chrono::seconds(10), "sleep") && logind.PrepareForSleep(false) &&
         pty.Read(kFrameSize).size() == kFrameSize &&
         testsupport::Eventually([&] { return logind.HeldLocks("sleep") == 1; });
  } else if (ok && before == Before::ScreenLock) {
    ok = saver->Emit("", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                     "ActiveChanged", "b", 1) &&
         pty.Read(kFrameSize).size() == kFrameSize;
  } else if (ok && before == Before::TenEvents) {
    for (int i = 0; ok && i < kQueuedEvents; ++i) {
      ok = saver->Emit("", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                       "ActiveChanged", "b", i % 2 == 0 ? 1 : 0);
    }
    // All ten read off the bus (and queued, or handled already) before the
    // sleep, which comes on the other bus.
    ok = ok && testsupport::Eventually([&] {
           const std::string out = daemon.Output();
           int n = 0;
           for (size_t at = 0;
                (at = out.find("screensaver monitor: screen ", at)) != std::string::npos; ++at) {
             ++n;
           }
           return n == kQueuedEvents;
         });
    frames += kQueuedEvents;
  } else if (ok && before == Before::StartupAt2s) {
    std::this_thread::sleep_until(started + std::chrono::seconds(2));
  } else if (ok && before == Before::Reload) {
    // The reload is over once its relay line is logged (the second one).
    ::kill(daemon.Pid(), SIGHUP);
    ok = testsupport::Eventually([&] {
      const std::string out = daemon.Output();
      const size_t first = out.find("relay: configured on ");
      return first != std::string::npos &&
             out.find("relay: configured on ", first + 1) != std::string::npos;
    });
    std::this_thread::sleep_for(milliseconds(500));
  }
  double frameMs = -1, lockMs = -1;
  for (auto _ : state) {
    if (!ok) break;
    Clock::time_point t0, released;
    bool wasReleased = false;
    std::thread waiter([&] {
      wasReleased = logind.WaitReleased(std::chrono::seconds(120), "sleep");
      released = Clock::now();
    });
    t0 = Clock::now();
    logind.PrepareForSleep(true);
    bool frame = pty.Read(frames * kFrameSize).size() == frames * kFrameSize;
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
// The sleep that comes soon after a wake, OpenRGB refused, silent or hanging.
void BM_Sdk_AfterWake_Refused(benchmark::State& s) {
  Run(s, true, Trouble::Refused, Before::SleepAndWake);
}
void BM_Sdk_AfterWake_Silent(benchmark::State& s) {
  Run(s, true, Trouble::SilentAfterStart, Before::SleepAndWake);
}
void BM_Sdk_AfterWake_Hanging(benchmark::State& s) {
  Run(s, true, Trouble::Hanging, Before::SleepAndWake);
}
void BM_Cli_AfterWake_Refused(benchmark::State& s) {
  Run(s, false, Trouble::Failing, Before::SleepAndWake);
}
void BM_Cli_AfterWake_Hanging(benchmark::State& s) {
  Run(s, false, Trouble::Hanging, Before::SleepAndWake);
}
// A screen lock, then the sleep, OpenRGB down.
void BM_Sdk_AfterScreenLock_Down(benchmark::State& s) {
  Run(s, true, Trouble::Refused, Before::ScreenLock);
}
void BM_Cli_AfterScreenLock_Down(benchmark::State& s) {
  Run(s, false, Trouble::Failing, Before::ScreenLock);
}
// Ten display events queued before the sleep, each switch about a second.
void BM_Sdk_AfterTenEvents_Slow(benchmark::State& s) {
  Run(s, true, Trouble::Slow, Before::TenEvents);
}
void BM_Cli_AfterTenEvents_Slow(benchmark::State& s) {
  Run(s, false, Trouble::Slow, Before::TenEvents);
}
// The sleep 2 s into a start-up still probing OpenRGB.
void BM_Sdk_StartupAt2s_Silent(benchmark::State& s) {
  Run(s, true, Trouble::SilentSinceStart, Before::StartupAt2s);
}
void BM_Cli_StartupAt2s_Hanging(benchmark::State& s) {
  Run(s, false, Trouble::HangingSinceStart, Before::StartupAt2s);
}
// A reload with OpenRGB silent (a hanging `openrgb`), then the sleep.
void BM_Sdk_ReloadThenSleep_Silent(benchmark::State& s) {
  Run(s, true, Trouble::SilentAfterStart, Before::Reload);
}
void BM_Cli_ReloadThenSleep_Hanging(benchmark::State& s) {
  Run(s, false, Trouble::Hanging, Before::Reload);
}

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
#define LUMENWATCH_BOTH_WINDOWS(fn) \
  BENCHMARK(fn)->Arg(5000)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)
LUMENWATCH_BOTH_WINDOWS(BM_Sdk_AfterWake_Refused);
LUMENWATCH_BOTH_WINDOWS(BM_Sdk_AfterWake_Silent);
LUMENWATCH_BOTH_WINDOWS(BM_Sdk_AfterWake_Hanging);
LUMENWATCH_BOTH_WINDOWS(BM_Cli_AfterWake_Refused);
LUMENWATCH_BOTH_WINDOWS(BM_Cli_AfterWake_Hanging);
LUMENWATCH_BOTH_WINDOWS(BM_Sdk_AfterScreenLock_Down);
LUMENWATCH_BOTH_WINDOWS(BM_Cli_AfterScreenLock_Down);
LUMENWATCH_BOTH_WINDOWS(BM_Sdk_AfterTenEvents_Slow);
LUMENWATCH_BOTH_WINDOWS(BM_Cli_AfterTenEvents_Slow);
LUMENWATCH_BOTH_WINDOWS(BM_Sdk_StartupAt2s_Silent);
LUMENWATCH_BOTH_WINDOWS(BM_Cli_StartupAt2s_Hanging);
LUMENWATCH_BOTH_WINDOWS(BM_Sdk_ReloadThenSleep_Silent);
LUMENWATCH_BOTH_WINDOWS(BM_Cli_ReloadThenSleep_Hanging);

}  // namespace

BENCHMARK_MAIN();
