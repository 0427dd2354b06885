// The cost of one switch of the LED outputs against its unavoidable part:
// - BM_SpawnAlone: posix_spawn + waitpid of the stand-in openrgb, nothing else;
// - BM_SpawnPipe: the same with what any collecting run needs: stdin from
//   /dev/null, stdout and stderr into a pipe read to end of file;
// - BM_RunProgram: the same program through base::RunProgram (pipe, file
//   actions, poll with a deadline, reap);
// - BM_SetLEDs: controller SetLEDs with the relay on a pty and the OpenRGB
//   client running the stand-in (one run per switch);
// - BM_RelaySet: one relay Set alone (open, TCSETS, write, close).
// Our overhead per switch is BM_SetLEDs minus BM_SpawnAlone. Each runs ten
// times; run with --benchmark_enable_random_interleaving=true so the four
// share the machine's noise, and compare the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/exec.hpp"
#include "config/config.hpp"
#include "controller/controller.hpp"
#include "controller/relay/relay.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

// What one switch of the relay sends: the four-byte frame, read off the
// pseudo-terminal after each switch so its buffer never fills.
constexpr size_t kFrameSize = 4;

// A directory holding the stand-in under the name `openrgb`, put first on PATH
// while the object lives.
struct StubOnPath {
  testsupport::TempDir dir;
  std::string bin = dir.Path() + "/openrgb";
  testsupport::ScopedEnv path;
  StubOnPath() {
    std::filesystem::copy_file(BENCH_OPENRGB, bin);
    ::chmod(bin.c_str(), 0755);
    path.Set("PATH", dir.Path() + ":/usr/bin:/bin");
  }
};

void BM_SpawnAlone(benchmark::State& state) {
  StubOnPath stub;
  char* argv[] = {stub.bin.data(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, stub.bin.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_SpawnAlone)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

void BM_SpawnPipe(benchmark::State& state) {
  StubOnPath stub;
  char* argv[] = {stub.bin.data(), nullptr};
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid;
    if (::posix_spawn(&pid, stub.bin.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
    ::close(fds[1]);
    char buf[4096];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
  }
}
BENCHMARK(BM_SpawnPipe)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

void BM_RunProgram(benchmark::State& state) {
  StubOnPath stub;
  const std::vector<std::string> argv = {stub.bin, "--client", "localhost:6742", "--mode",
                                         "static", "--color",  "FFFFFF"};
  for (auto _ : state) {
    base::RunOutput r = base::RunProgram(stub.bin, argv, std::chrono::milliseconds(15000));
    if (r.error) std::abort();
  }
}
BENCHMARK(BM_RunProgram)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

void BM_SetLEDs(benchmark::State& state) {
  StubOnPath stub;
  testsupport::Pty pty;
  config::Config cfg;
  cfg.Relay.Device = pty.Path();
  // The controller logs its set-up lines; keep them out of the report.
  controller::Controller c = [&] {
    testsupport::LogCapture quiet;
    return controller::New(cfg);
  }();
  if (!c.HasOpenRGB()) std::abort();  // the relay shows in its frames below
  bool on = true;
  for (auto _ : state) {
    if (!c.SetLEDs(on)) std::abort();
    on = !on;
    if (pty.Read(kFrameSize).size() != kFrameSize) std::abort();
  }
}
BENCHMARK(BM_SetLEDs)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

void BM_RelaySet(benchmark::State& state) {
  testsupport::Pty pty;
  relay::Relay r = relay::New(pty.Path(), 1, 9600);
  bool on = true;
  for (auto _ : state) {
    if (!r.Set(on)) std::abort();
    on = !on;
    if (pty.Read(kFrameSize).size() != kFrameSize) std::abort();
  }
}
BENCHMARK(BM_RelaySet)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
