// PATH search and program runs. Programs are started with posix_spawn (a
// vfork-style clone in glibc, safe in a threaded process), never fork.
#include "base/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/format.hpp"

extern char** environ;

namespace base {
namespace {

// A regular file with an execute bit that the access check accepts.
bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

Error execError(std::string_view name, std::string_view reason) {
  return Errorf("exec: {}: {}", Quote(name), reason);
}

// Waits for `pid` to end, retrying on EINTR; gives the wait status, or minus
// the error number when there is none to be had (ECHILD: the child was reaped
// elsewhere, as the kernel does itself when SIGCHLD is ignored).
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -errno;
  }
  return status;
}

// The run's error for a wait status from reap or tryReap. A run whose status
// could not be had is a failure: nothing says that it succeeded.
std::optional<Error> statusError(int status) {
  std::string text;
  if (status < 0) {
    return Error(fmt::format("wait: {}", std::strerror(-status)), -status);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    text = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
  } else {
    text = fmt::format("wait status {}", status);
  }
  return Error(std::move(text));
}

// Owners for the spawn attributes and file actions.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, rounded up (at least 0).
int msUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// The wait status of `pid` when it has ended (and is now reaped), else none.
std::optional<int> tryReap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return status;
  if (r < 0) return -errno;  // ECHILD: no status left to wait for (see reap)
  return std::nullopt;
}

}  // namespace

std::string SignalName(int sig) {
  // The names Go's syscall package gives the Linux signals.
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return fmt::format("signal {}", sig);
}

std::mutex& EnvironmentMutex() {
  static std::mutex m;
  return m;
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutable(path)) return path;
    struct stat st {};
    int err = ::stat(path.c_str(), &st) != 0 ? errno : EACCES;
    return Fail(execError(name, PathError("stat", path, err).Message()));
  }
  std::string pathVar;
  {
    std::lock_guard lock(EnvironmentMutex());
    const char* env = std::getenv("PATH");
    if (env != nullptr) pathVar = env;
  }
  std::string_view list = pathVar;
  if (!list.empty()) {
    while (true) {
      size_t colon = list.find(':');
      std::string_view dir = list.substr(0, colon);
      std::string path = dir.empty()         ? std::string(name)
                         : dir.back() == '/' ? fmt::format("{}{}", dir, name)
                                             : fmt::format("{}/{}", dir, name);
      if (isExecutable(path)) {
        if (path.front() != '/') {
          return Fail(execError(name, "cannot run executable found relative to current directory"));
        }
        return path;
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return Fail(execError(name, "executable file not found in $PATH"));
}

RunOutput RunProgram(const std::string& path, const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) {
  RunOutput out;
  auto startError = [&](int err) {
    out.error = Error(fmt::format("fork/exec {}: {}", path, std::strerror(err)), err);
    return out;
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(errno);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.Get(), STDERR_FILENO);
  // Ours are all close-on-exec; this also drops anything inherited without it.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  SpawnAttr sa;
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int err;
  {
    std::lock_guard lock(EnvironmentMutex());
    err = ::posix_spawn(&pid, path.c_str(), &fa.actions, &sa.attr, args.data(), environ);
  }
  if (err != 0) return startError(err);
  writeEnd.Reset();

  const bool limited = timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + timeout;
  std::optional<int> status;
  char buf[16384];

  // Read the pipe to end of file, within the time limit when there is one.
  bool outOfTime = false;
  while (readEnd.Valid()) {
    pollfd p{readEnd.Get(), POLLIN, 0};
    int wait = -1;
    if (limited) {
      wait = msUntil(deadline);
      if (wait == 0) {
        outOfTime = true;
        break;
      }
    }
    int ready = ::poll(&p, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      outOfTime = true;  // cannot wait any more: treat as out of time so the reap cannot hang
      break;
    }
    if (ready == 0) continue;
    ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
    if (got > 0) {
      out.output.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      readEnd.Reset();
    }
  }

  // A child that closed its output may still run: with a time limit its end
  // is awaited on a pidfd (or by short polls where there is none).
  if (limited && !outOfTime && !(status = tryReap(pid))) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (!(status = tryReap(pid))) {
      int wait = msUntil(deadline);
      if (wait == 0) {
        outOfTime = true;
        break;
      }
      if (pidfd.Valid()) {
        pollfd p{pidfd.Get(), POLLIN, 0};
        if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
          outOfTime = true;
          break;
        }
      } else {
        ::poll(nullptr, 0, wait < 10 ? wait : 10);
      }
    }
  }

  if (outOfTime) {
    // Kill the child unless it has ended already (then its own status
    // stands), and stop reading: a grandchild may hold the pipe for ever.
    if (!status && !(status = tryReap(pid))) ::kill(pid, SIGKILL);
    readEnd.Reset();
  }
  out.error = statusError(status ? *status : reap(pid));
  return out;
}

}  // namespace base
