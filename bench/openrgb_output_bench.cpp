// What a misbehaving `openrgb` costs:
// - BM_NoisyFailingSwitch: the built binary's `lumenwatch on` with a stand-in
//   openrgb whose colour command prints 200 MB and fails (four runs, three
//   pauses of 3 s): the peak resident memory of the lumenwatch process
//   (target: under 20 MB) and the size of its log;
// - BM_RunLeavingAProgramOnThePipe: one base::RunProgram of a program that
//   exits at once but leaves a `sleep 30` holding its output (target: well
//   under a second; the run ends after the pipe's 100 ms of quiet).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/exec.hpp"
#include "support/temp_dir.hpp"

namespace {

void BM_NoisyFailingSwitch(benchmark::State& state) {
  testsupport::TempDir dir;
  dir.Write("openrgb",
            "#!/bin/sh\n"
            "case \"$*\" in *--list-devices*) exit 0 ;; esac\n"
            "yes | head -c 200000000\n"
            "exit 1\n",
            0755);
  const std::string config = dir.Write("config.toml", "[relay]\nenabled = false\n");
  const std::string log = dir.Path() + "/log";

  std::vector<std::string> env = {"PATH=" + dir.Path() + ":/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"lumenwatch", "--config", config, "on"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  long peakKiB = 0;
  off_t logBytes = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    if (::posix_spawn(&pid, LUMENWATCH_BINARY, &fa, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("spawn lumenwatch");
      return;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
      state.SkipWithError("lumenwatch on did not fail as expected");
      return;
    }
    peakKiB = std::max(peakKiB, ru.ru_maxrss);
    struct stat st {};
    ::stat(log.c_str(), &st);
    logBytes = st.st_size;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  state.counters["log_KiB"] = static_cast<double>(logBytes) / 1024.0;
}
BENCHMARK(BM_NoisyFailingSwitch)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RunLeavingAProgramOnThePipe(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string pids = dir.Path() + "/pids";
  const std::vector<std::string> argv = {"sh", "-c", "sleep 30 & echo $! >> " + pids + "; exit 0"};
  for (auto _ : state) {
    base::RunOutput r = base::RunProgram("/bin/sh", argv, std::chrono::seconds(15));
    if (r.error) state.SkipWithError(r.error->Message().c_str());
  }
  std::ifstream in(pids);
  for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
}
BENCHMARK(BM_RunLeavingAProgramOnThePipe)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
