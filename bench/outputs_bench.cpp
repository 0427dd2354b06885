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
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/exec.hpp"
#include "config/config.hpp"
#include "controller/controller.hpp"
#include "controller/relay/relay.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

// A pty standing in for the relay board; what arrives is drained so the
// buffer never fills.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    path = ::ttyname(slave);
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  void Drain() {
    char buf[256];
    while (::read(master, buf, sizeof buf) > 0) {
    }
  }
};

// A directory holding the stand-in under the name `openrgb`, put first on PATH.
struct StubOnPath {
  testsupport::TempDir dir;
  std::string bin = dir.Path() + "/openrgb";
  StubOnPath() {
    std::filesystem::copy_file(BENCH_OPENRGB, bin);
    ::chmod(bin.c_str(), 0755);
    ::setenv("PATH", (dir.Path() + ":/usr/bin:/bin").c_str(), 1);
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
  Pty pty;
  config::Config cfg;
  cfg.Relay.Device = pty.path;
  // The controller logs its set-up lines; keep them out of the report.
  int saved = ::dup(STDERR_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, STDERR_FILENO);
  controller::Controller c = controller::New(cfg);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(devnull);
  if (!c.HasOpenRGB() || !c.HasRelay()) std::abort();
  bool on = true;
  for (auto _ : state) {
    if (!c.SetLEDs(on)) std::abort();
    on = !on;
    pty.Drain();
  }
}
BENCHMARK(BM_SetLEDs)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

void BM_RelaySet(benchmark::State& state) {
  Pty pty;
  relay::Relay r = relay::New(pty.path, 1, 9600);
  bool on = true;
  for (auto _ : state) {
    if (!r.Set(on)) std::abort();
    on = !on;
    pty.Drain();
  }
}
BENCHMARK(BM_RelaySet)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
