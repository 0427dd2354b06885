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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// How much of a run's output is kept: enough for any error message, and a
// bound on memory and on every line that quotes it, however much it prints.
constexpr size_t kMaxOutput = 64 * 1024;
// How long the pipe must stay quiet after the child has ended before the run
// is over although the pipe is still open (held by a program it left).
constexpr std::chrono::milliseconds kQuietAfterExit{100};

// Collects the first kMaxOutput bytes of a run's output and counts the rest;
// Finish marks the cut with "… (N more bytes)", never inside a UTF-8
// sequence.
class OutputKeeper {
 public:
  explicit OutputKeeper(std::string* out) : out_(out) {}

  void Add(std::string_view data) {
    size_t take = std::min(data.size(), kMaxOutput - out_->size());
    out_->append(data.data(), take);
    dropped_ += data.size() - take;
  }

  void Finish() {
    if (dropped_ == 0) return;
    size_t cut = sequenceStart(*out_);
    dropped_ += out_->size() - cut;
    out_->resize(cut);
    *out_ += fmt::format("\u2026 ({} more bytes)", dropped_);
  }

 private:
  // The end of `s`, or the start of the UTF-8 sequence it ends inside.
  static size_t sequenceStart(const std::string& s) {
    const size_t n = s.size();
    for (size_t back = 1; back <= 4 && back <= n; ++back) {
      auto c = static_cast<unsigned char>(s[n - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      return back < len ? n - back : n;
    }
    return n;
  }

  std::string* out_;
  size_t dropped_ = 0;
};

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
  // The lower-case descriptions of the Linux signals, by number.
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
  OutputKeeper kept(&out.output);
  char buf[16384];
  // The child's end is seen on a pidfd; where there is none, by a look every
  // few milliseconds.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Read the pipe until end of file, or until the child has ended and the
  // pipe has then been quiet for a moment: a program it left behind may
  // hold the pipe open for ever. All within the time limit when there is one.
  bool outOfTime = false;
  while (readEnd.Valid()) {
    int wait = -1;
    if (limited) {
      wait = msUntil(deadline);
      if (wait == 0) {
        outOfTime = true;
        break;
      }
    }
    const bool ended = status.has_value();
    auto atMost = [&wait](int ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
    if (ended) {
      atMost(static_cast<int>(kQuietAfterExit.count()));
    } else if (!pidfd.Valid()) {
      atMost(10);
    }
    pollfd p[2] = {{readEnd.Get(), POLLIN, 0}, {pidfd.Get(), POLLIN, 0}};
    const nfds_t watched = !ended && pidfd.Valid() ? 2 : 1;
    int ready = ::poll(p, watched, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      outOfTime = true;  // cannot wait any more: treat as out of time so the reap cannot hang
      break;
    }
    if (!ended && (watched == 1 || p[1].revents != 0)) status = tryReap(pid);
    if (p[0].revents == 0) {
      if (ended && ready == 0) break;  // quiet since the child ended
      continue;
    }
    ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
    if (got > 0) {
      kept.Add(std::string_view(buf, static_cast<size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      readEnd.Reset();
    }
  }
  kept.Finish();

  // A child that closed its output may still run: with a time limit its end
  // is awaited on a pidfd (or by short polls where there is none).
  if (limited && !outOfTime && !status && !(status = tryReap(pid))) {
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
