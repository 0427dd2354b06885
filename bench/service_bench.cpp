// Time from a SwitchOff() (or SwitchOn()) call on the daemon's bus service
// to the relay's frame on its pty, and to the call's reply, for the real
// built daemon on a private session bus: a connection of this process
// sends the call without waiting and then reads the frame off the pty.
// Median and 99th percentile over 200 calls of each.
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/pty.hpp"
#include "support/test_bus.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFrameSize = 4;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_SwitchCallToRelayFrame(benchmark::State& state) {
  testsupport::TestBus bus(testsupport::BusType::Session);
  testsupport::TempDir dir;
  testsupport::Pty pty;
  if (!bus.Ok() || pty.Path().empty()) {
    state.SkipWithError("no bus or pty");
    return;
  }
  std::string config =
      dir.Write("config.toml", "[openrgb]\nenabled = false\n[relay]\ndevice = \"" + pty.Path() +
                                   "\"\n[monitor]\nmethod = \"screensaver\"\n");
  testsupport::Child daemon({LUMENWATCH_BINARY, "--config", config},
                            {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
  bool ok = pty.Read(kFrameSize).size() == kFrameSize &&
            testsupport::WaitForName(bus, "io.github.lumenwatch.Lumenwatch1");
  sd_bus* peer = ok ? testsupport::ConnectPeer(bus.Address()) : nullptr;
  ok = ok && peer != nullptr;
  std::vector<double> frame, reply;
  for (auto _ : state) {
    for (int i = 0; ok && i < 400; ++i) {
      const char* member = i % 2 == 0 ? "SwitchOff" : "SwitchOn";
      sd_bus_message* call = nullptr;
      ok = sd_bus_message_new_method_call(peer, &call, "io.github.lumenwatch.Lumenwatch1",
                                          "/io/github/lumenwatch/Lumenwatch1",
                                          "io.github.lumenwatch.Lumenwatch1", member) >= 0;
      uint64_t cookie = 0;
      auto t0 = Clock::now();
      ok = ok && sd_bus_send(peer, call, &cookie) >= 0 && sd_bus_flush(peer) >= 0;
      sd_bus_message_unref(call);
      ok = ok && pty.Read(kFrameSize).size() == kFrameSize;
      auto t1 = Clock::now();
      // The reply: the next method return or error on the connection.
      sd_bus_message* m = nullptr;
      while (ok) {
        int r = sd_bus_process(peer, &m);
        if (r < 0) ok = false;
        if (m) {
          uint64_t to = 0;
          bool ours = sd_bus_message_get_reply_cookie(m, &to) >= 0 && to == cookie;
          ok = !ours || !sd_bus_message_is_method_error(m, nullptr);
          sd_bus_message_unref(m);
          m = nullptr;
          if (ours) break;
          continue;
        }
        if (r == 0 && sd_bus_wait(peer, 10'000'000) <= 0) ok = false;
      }
      auto t2 = Clock::now();
      frame.push_back(Us(t1 - t0));
      reply.push_back(Us(t2 - t0));
    }
  }
  if (peer) sd_bus_flush_close_unref(peer);
  daemon.Kill(SIGTERM);
  if (!ok || frame.empty()) {
    state.SkipWithError(("the daemon did not answer: " + daemon.Output()).c_str());
    return;
  }
  std::sort(frame.begin(), frame.end());
  std::sort(reply.begin(), reply.end());
  state.counters["frame_median_us"] = frame[frame.size() / 2];
  state.counters["frame_p99_us"] = frame[frame.size() * 99 / 100];
  state.counters["reply_median_us"] = reply[reply.size() / 2];
  state.counters["reply_p99_us"] = reply[reply.size() * 99 / 100];
}
BENCHMARK(BM_SwitchCallToRelayFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
