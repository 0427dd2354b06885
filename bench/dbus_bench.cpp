// The monitor on its event loop, measured in one run:
// - latency from a signal sent on a private bus to the event taken from the
//   monitor's event queue (in this process): a second sd-bus connection
//   emits PrepareForSleep (as a stand-in logind that also hands out the
//   sleep delay lock) or ActiveChanged, the benchmark takes the event.
//   Median and 99th percentile over 1,000 signals (target: median < 0.3 ms);
// - wake-ups of an idle monitor in this process over 5 s;
// - the built daemon, idle with both watchers listening: threads (target at
//   most 3), VmRSS and RssAnon (targets under 4 MiB and 512 KiB), context
//   switches of all its threads over IDLE seconds (default 60; target 0);
// - the built daemon under a flood: 1,000,000 PrepareForSleep signals sent
//   straight to its system-bus connection, at full speed, by a connection
//   that does not own org.freedesktop.login1, then one from the owner:
//   RssAnon growth (target under 1 MiB) and the time from the flood's last
//   signal written to the bus until the relay frame of that one genuine
//   signal arrives (target within 50 ms). FLOOD overrides the count;
// - the built daemon under a burst of 100,000 ActiveChanged (alternating,
//   the last one false) sent by an unrelated connection on the session bus
//   (BURST overrides the count), OpenRGB off, the relay on a pty read all
//   along: RssAnon growth once all is handled (target within 100 kB), the
//   time from the burst's last signal written to the bus until the last
//   relay frame, that frame (it must be on), and the daemon's log lines.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "monitor/monitor.hpp"
#include "support/fake_logind.hpp"
#include "support/log_capture.hpp"
#include "support/pty.hpp"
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
  testsupport::StderrRedirect quiet("/dev/null");

  monitor::EventQueue events(16);
  config::Config cfg;
  cfg.Monitor.Method = logind ? "logind" : "screensaver";
  auto mon = monitor::New(cfg, events);
  std::stop_source stop;
  std::thread runner([&] {
    if (auto ran = mon.Run(stop.get_token()); !ran) base::Fatalf("{}", ran.error());
  });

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
  if (!ready) {
    state.SkipWithError("the watcher did not start listening");
    return;
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

// Context switches of all the threads of process pid but thread `except`
// (0: none left out).
long ProcessSwitches(pid_t pid, pid_t except = 0) {
  long total = 0;
  const std::string skip = std::to_string(except);
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (e.path().filename() == skip) continue;
    std::ifstream in(e.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// Wake-ups of an idle monitor in this process (both watchers listening, its
// loop waiting) over 5 seconds: the target is none.
void BM_IdleWakeups(benchmark::State& state) {
  testsupport::TestBus session(testsupport::BusType::Session);
  testsupport::TestBus system(testsupport::BusType::System);
  testsupport::ScopedEnv env;
  env.Set(session.EnvName(), session.Address());
  env.Set(system.EnvName(), system.Address());
  testsupport::FakeLogind logind(system);
  testsupport::StderrRedirect quiet("/dev/null");
  monitor::EventQueue events(16);
  config::Config cfg;
  auto mon = monitor::New(cfg, events);
  std::stop_source stop;
  std::thread runner([&] {
    if (auto ran = mon.Run(stop.get_token()); !ran) base::Fatalf("{}", ran.error());
  });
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
  long before = ProcessSwitches(::getpid(), ::gettid());
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(5));
  long after = ProcessSwitches(::getpid(), ::gettid());
  stop.request_stop();
  events.Close();
  runner.join();
  state.counters["wakeups_in_5s"] = static_cast<double>(after - before);
}

BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond);

// A field of /proc/PID/status as a number ("VmRSS" gives kB).
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// CPU time (user and system) that process pid has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long EnvOr(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stol(v) : fallback;
}

// The built daemon against private buses, relay on a pty, openrgb off.
struct Daemon {
  testsupport::TempDir dir;
  testsupport::Pty pty;
  std::optional<testsupport::Child> child;

  bool Start(const std::string& method, const testsupport::TestBus* session,
             const testsupport::TestBus& system) {
    std::string config =
        dir.Write("config.toml", "[openrgb]\nenabled = false\n[relay]\ndevice = \"" + pty.Path() +
                                     "\"\n[monitor]\nmethod = \"" + method + "\"\n");
    child.emplace(
        std::vector<std::string>{LUMENWATCH_BINARY, "--config", config},
        std::map<std::string, std::optional<std::string>>{
            {"DBUS_SYSTEM_BUS_ADDRESS", system.Address()},
            {"DBUS_SESSION_BUS_ADDRESS", session ? session->Address() : "unix:path=/nonexistent"}});
    if (pty.ReadHex(4) != "A0 01 01 A2") return false;  // the start-up switch
    return testsupport::Eventually([&] {
      std::string out = child->Output();
      return out.find("logind monitor: listening") != std::string::npos &&
             (!session || out.find("screensaver monitor: listening") != std::string::npos);
    });
  }
};

void BM_IdleDaemon(benchmark::State& state) {
  testsupport::TestBus session(testsupport::BusType::Session);
  testsupport::TestBus system(testsupport::BusType::System);
  testsupport::FakeLogind logind(system);
  Daemon d;
  if (!session.Ok() || !system.Ok() || !logind.Ok() || !d.Start("all", &session, system) ||
      !testsupport::Eventually([&] { return logind.HeldLocks() == 2; })) {
    state.SkipWithError("the daemon did not start listening");
    return;
  }
  const long idle = EnvOr("IDLE", 60);
  pid_t pid = d.child->Pid();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long before = 0, after = 0;
  for (auto _ : state) {
    before = ProcessSwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    after = ProcessSwitches(pid);
  }
  state.counters["threads"] = static_cast<double>(StatusField(pid, "Threads"));
  state.counters["VmRSS_kB"] = static_cast<double>(StatusField(pid, "VmRSS"));
  state.counters["RssAnon_kB"] = static_cast<double>(StatusField(pid, "RssAnon"));
  state.counters["idle_s"] = static_cast<double>(idle);
  state.counters["wakeups"] = static_cast<double>(after - before);
}

BENCHMARK(BM_IdleDaemon)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FloodThenGenuine(benchmark::State& state) {
  testsupport::TestBus system(testsupport::BusType::System);
  testsupport::FakeLogind logind(system);
  testsupport::Peer names(system.Address());
  // The flooder: a plain connection that owns no name.
  sd_bus* flooder = system.Ok() ? testsupport::ConnectPeer(system.Address()) : nullptr;
  bool ok = system.Ok() && logind.Ok() && names.Ok() && flooder != nullptr;
  std::vector<std::string> before = ok ? names.ListNames() : std::vector<std::string>{};
  Daemon d;
  ok = ok && d.Start("logind", nullptr, system) &&
       testsupport::Eventually([&] { return logind.HeldLocks() == 2; });
  std::string target;
  for (const auto& n : ok ? names.ListNames() : std::vector<std::string>{}) {
    if (n[0] == ':' && std::find(before.begin(), before.end(), n) == before.end()) target = n;
  }
  if (!ok || target.empty()) {
    sd_bus_close_unref(flooder);
    state.SkipWithError("the daemon did not start listening");
    return;
  }
  const long count = EnvOr("FLOOD", 1000000);
  pid_t pid = d.child->Pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long anonBefore = StatusField(pid, "RssAnon");
  double cpuBefore = CpuSeconds(pid);
  double floodMs = 0, genuineMs = 0, fromGenuineMs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (long i = 0; ok && i < count; ++i) {
      ok = testsupport::SendPrepareForSleep(flooder, true, target, /*flush=*/false);
      uint64_t queued = 0;
      if (ok && sd_bus_get_n_queued_write(flooder, &queued) >= 0 && queued > 256) {
        ok = sd_bus_flush(flooder) >= 0;
      }
    }
    ok = ok && sd_bus_flush(flooder) >= 0;
    auto t1 = Clock::now();
    ok = ok && logind.PrepareForSleep(true);
    auto t2 = Clock::now();
    ok = ok && d.pty.ReadHex(4, std::chrono::seconds(120)) == "A0 01 00 A1";
    auto t3 = Clock::now();
    floodMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    genuineMs = std::chrono::duration<double, std::milli>(t3 - t1).count();
    fromGenuineMs = std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  long anonAfter = StatusField(pid, "RssAnon");
  // The daemon did read them all: its CPU time over the flood.
  state.counters["daemon_cpu_s"] = CpuSeconds(pid) - cpuBefore;
  sd_bus_close_unref(flooder);
  if (!ok) {
    state.SkipWithError(("the daemon did not follow: " + d.child->Output()).c_str());
    return;
  }
  state.counters["signals"] = static_cast<double>(count);
  state.counters["flood_ms"] = floodMs;
  state.counters["flood_end_to_switch_ms"] = genuineMs;
  state.counters["genuine_to_switch_ms"] = fromGenuineMs;
  state.counters["RssAnon_before_kB"] = static_cast<double>(anonBefore);
  state.counters["RssAnon_growth_kB"] = static_cast<double>(anonAfter - anonBefore);
}

BENCHMARK(BM_FloodThenGenuine)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ActiveChangedBurst(benchmark::State& state) {
  testsupport::TestBus session(testsupport::BusType::Session);
  testsupport::TestBus system(testsupport::BusType::System);
  testsupport::FakeLogind logind(system);
  sd_bus* sender = session.Ok() ? testsupport::ConnectPeer(session.Address()) : nullptr;
  Daemon d;
  bool ok = system.Ok() && logind.Ok() && sender != nullptr && d.Start("all", &session, system);
  if (!ok) {
    sd_bus_close_unref(sender);
    state.SkipWithError("the daemon did not start listening");
    return;
  }
  const long count = EnvOr("BURST", 100000);
  pid_t pid = d.child->Pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long anonBefore = StatusField(pid, "RssAnon");
  const std::string outBefore = d.child->Output();
  const size_t linesBefore =
      static_cast<size_t>(std::count(outBefore.begin(), outBefore.end(), '\n'));
  double endToLastMs = -1, burstMs = 0;
  std::string lastFrame;
  long frames = 0, peakAnon = anonBefore;
  for (auto _ : state) {
    // Reads every frame as it comes (a pty that fills would hold the relay
    // up), noting when the last one came; ends after 3 s of quiet once the
    // burst is sent.
    std::atomic<bool> sent{false};
    Clock::time_point lastAt;
    std::thread reader([&] {
      for (;;) {
        std::vector<uint8_t> got = d.pty.Read(4, std::chrono::milliseconds(3000));
        if (got.empty()) {
          if (sent.load()) return;
          continue;
        }
        lastAt = Clock::now();
        frames += static_cast<long>(got.size() / 4);
        if (got.size() >= 4) lastFrame.assign(got.end() - 4, got.end());
        peakAnon = std::max(peakAnon, StatusField(pid, "RssAnon"));
      }
    });
    auto t0 = Clock::now();
    for (long i = 0; ok && i < count; ++i) {
      const bool active = i % 2 == 0 && i != count - 1;
      ok = testsupport::SendSignal(sender, false, "", "/org/freedesktop/ScreenSaver",
                                   "org.freedesktop.ScreenSaver", "ActiveChanged", "b",
                                   active ? 1 : 0);
      uint64_t queued = 0;
      if (ok && sd_bus_get_n_queued_write(sender, &queued) >= 0 && queued > 256) {
        ok = sd_bus_flush(sender) >= 0;
      }
    }
    ok = ok && sd_bus_flush(sender) >= 0;
    auto t1 = Clock::now();
    sent.store(true);
    reader.join();
    burstMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    endToLastMs = std::chrono::duration<double, std::milli>(lastAt - t1).count();
  }
  const long anonAfter = StatusField(pid, "RssAnon");
  const std::string out = d.child->Output();
  const size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  sd_bus_close_unref(sender);
  const bool on = lastFrame == std::string("\xA0\x01\x01\xA2", 4);
  if (!ok || !on) {
    state.SkipWithError(("the daemon did not end switched on: " + out.substr(0, 4096)).c_str());
    return;
  }
  state.counters["signals"] = static_cast<double>(count);
  state.counters["burst_ms"] = burstMs;
  state.counters["burst_end_to_last_switch_ms"] = endToLastMs;
  state.counters["relay_frames"] = static_cast<double>(frames);
  state.counters["log_lines"] = static_cast<double>(lines - linesBefore);
  state.counters["RssAnon_before_kB"] = static_cast<double>(anonBefore);
  state.counters["RssAnon_growth_kB"] = static_cast<double>(anonAfter - anonBefore);
  state.counters["RssAnon_peak_growth_kB"] = static_cast<double>(peakAnon - anonBefore);
  state.SetLabel(anonAfter - anonBefore <= 100 ? "target met" : "TARGET MISSED");
}

BENCHMARK(BM_ActiveChangedBurst)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SignalToEvent_Logind(benchmark::State& state) { Run(state, true); }
void BM_SignalToEvent_ScreenSaver(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_SignalToEvent_Logind)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignalToEvent_ScreenSaver)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
