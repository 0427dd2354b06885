// PATH search and program runs. Programs are started with posix_spawn (a
// vfork-style clone in glibc, safe in a threaded process), never fork, and
// followed through a pidfd: one poll loop waits on the output pipe and the
// child's end together, and an owner kills and reaps a child on every path.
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

#include "base/cancel.hpp"
#include "base/deadline.hpp"
#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/format.hpp"

extern char** environ;

namespace base {
namespace {

// A regular file with an execute bit that the access check accepts.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

Error ExecError(std::string_view name, std::string_view reason) {
  return Errorf("exec: {}: {}", Quote(name), reason);
}

// The run's error for how the child ended, as waitid reports it (with
// WEXITED only: exited, killed or killed with a core dump).
std::optional<Error> ExitError(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return std::nullopt;
    return Errorf("exit status {}", info.si_status);
  }
  std::string text = "signal: " + SignalName(info.si_status);
  if (info.si_code == CLD_DUMPED) text += " (core dumped)";
  return Error(std::move(text));
}

// "STEP: strerror(err)", carrying the number.
Error StepError(std::string_view step, int err) {
  return Error(fmt::format("{}: {}", step, std::strerror(err)), err);
}

// posix_spawn's file actions and attributes for a run: stdin /dev/null,
// stdout and stderr into `out`, no other descriptor (closefrom 3 also drops
// one a library opened without close-on-exec), the default signal mask and
// default SIGINT/SIGTERM/SIGHUP/SIGPIPE handling (the daemon blocks SIGINT,
// SIGTERM and SIGHUP; a child must not inherit that). Every step is checked: the first
// that fails names itself in the error, and nothing is run.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (haveActions_) posix_spawn_file_actions_destroy(&actions_);
    if (haveAttr_) posix_spawnattr_destroy(&attr_);
  }

  Result<void> Prepare(int out) {
    if (int err = posix_spawn_file_actions_init(&actions_); err != 0) {
      return Fail(StepError("posix_spawn_file_actions_init", err));
    }
    haveActions_ = true;
    if (int err = posix_spawnattr_init(&attr_); err != 0) {
      return Fail(StepError("posix_spawnattr_init", err));
    }
    haveAttr_ = true;
    sigset_t mask, defaults;
    sigemptyset(&mask);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    // Each step records its name and result; the chain stops at the first
    // that fails.
    const char* failed = nullptr;
    int err = 0;
    auto step = [&](const char* name, int result) {
      failed = name;
      err = result;
      return result == 0;
    };
    const bool ok =
        step("posix_spawn_file_actions_addopen",
             posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) &&
        step("posix_spawn_file_actions_adddup2",
             posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO)) &&
        step("posix_spawn_file_actions_adddup2",
             posix_spawn_file_actions_adddup2(&actions_, out, STDERR_FILENO)) &&
        step("posix_spawn_file_actions_addclosefrom_np",
             posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) &&
        step("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&attr_, &mask)) &&
        step("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&attr_, &defaults)) &&
        step("posix_spawnattr_setflags",
             posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (!ok) return Fail(StepError(failed, err));
    return {};
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool haveActions_ = false;
  bool haveAttr_ = false;
};

// A started program until it has been reaped. Its end is seen, it is
// signalled and it is reaped through its pidfd, so nothing can reach a
// process that took over its number. The destructor kills (SIGKILL) and
// reaps a child that has not been reaped: no path out of a run leaves it
// running or as a zombie.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!reaped_) (void)End();  // the run failed already: how the child ended is of no use
  }

  // Opens the pidfd the child is followed through. A child that is gone
  // already, or whose number names a process that is not our child, was
  // reaped by the kernel (SIGCHLD ignored) or by someone else: its status is
  // lost (see Reap), and nothing is sent to that number.
  Result<void> OpenPidfd() {
    // By system call: glibc 2.36's <sys/pidfd.h> declares its wrappers
    // without C linkage. A pidfd is close-on-exec.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0 && errno == ESRCH) {
      Lost(ECHILD);
      return {};
    }
    if (fd < 0) return Fail(StepError("pidfd_open", errno));
    pidfd_.Reset(fd);
    siginfo_t info{};
    if (WaitFor(WEXITED | WNOHANG | WNOWAIT, &info) < 0 && errno == ECHILD) Lost(ECHILD);
    return {};
  }
  // Readable once the child has ended.
  int Pidfd() const { return pidfd_.Get(); }

  // Reaps the child once it has ended (`block`: waits for that); true once
  // reaped. A status that cannot be had is an error of its own, "wait: MSG"
  // (ECHILD: the kernel reaped the child itself, as it does while SIGCHLD is
  // ignored): nothing says that the run succeeded.
  bool Reap(bool block) {
    if (reaped_) return true;
    siginfo_t info{};
    if (WaitFor(WEXITED | (block ? 0 : WNOHANG), &info) < 0) {
      Lost(errno);
      return true;
    }
    if (info.si_pid == 0) return false;  // still running
    error_ = ExitError(info);
    reaped_ = true;
    pidfd_.Reset();
    return true;
  }
  bool Reaped() const { return reaped_; }

  // Reaps the child and gives how it ended (none for exit status 0). A child
  // still running is killed first ("signal: killed"); one that has ended
  // keeps its own status.
  std::optional<Error> End() {
    if (!Reap(false)) {
      if (pidfd_) {
        ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), SIGKILL, nullptr, 0);
      } else {
        ::kill(pid_, SIGKILL);  // not reaped yet, so the number is still the child's
      }
      Reap(true);
    }
    return std::move(error_);
  }

 private:
  int WaitFor(int flags, siginfo_t* info) {
    int r;
    do {
      r = pidfd_ ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), info, flags)
                 : ::waitid(P_PID, static_cast<id_t>(pid_), info, flags);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  // No status to be had: the child is no longer ours to wait for or signal.
  void Lost(int err) {
    error_ = Error(fmt::format("wait: {}", std::strerror(err)), err);
    reaped_ = true;
    pidfd_.Reset();
  }

  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
  std::optional<Error> error_;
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
    size_t cut = SequenceStart(*out_);
    dropped_ += out_->size() - cut;
    out_->resize(cut);
    *out_ += fmt::format("\u2026 ({} more bytes)", dropped_);
  }

 private:
  // The end of `s`, or the start of the UTF-8 sequence it ends inside.
  static size_t SequenceStart(const std::string& s) {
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

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutable(path)) return path;
    struct stat st {};
    int err = ::stat(path.c_str(), &st) != 0 ? errno : EACCES;
    return Fail(ExecError(name, PathError("stat", path, err).Message()));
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
      if (IsExecutable(path)) {
        if (path.front() != '/') {
          return Fail(ExecError(name, "cannot run executable found relative to current directory"));
        }
        return path;
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return Fail(ExecError(name, "executable file not found in $PATH"));
}

namespace {

// Starts `path` with `argv` as `setup` says, in this process's environment:
// the child's number, or posix_spawn's error number.
std::expected<pid_t, int> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                const SpawnSetup& setup) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  std::lock_guard lock(EnvironmentMutex());
  int err = ::posix_spawn(&pid, path.c_str(), setup.Actions(), setup.Attr(), args.data(), environ);
  if (err != 0) return std::unexpected(err);
  return pid;
}

// One loop over the pipe and the pidfd. It reads the pipe until end of file,
// or until the child has ended and the pipe has then been quiet for a moment:
// a program the child left behind may hold the pipe open for ever. The run is
// over once the child has ended and the pipe is done with; with a time limit
// (timeout above 0), at the latest when it expires; on a stop request at once.
void ReadUntilDone(Fd& readEnd, ChildProcess& child, std::chrono::milliseconds timeout,
                   const CancelFd& cancel, OutputKeeper& kept) {
  const bool limited = timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + timeout;
  char buf[16384];
  while (readEnd.Valid() || !child.Reaped()) {
    int wait = -1;
    if (limited) {
      wait = PollTimeout(deadline);
      if (wait == 0) return;
    }
    if (child.Reaped()) {
      const int quiet = static_cast<int>(kQuietAfterExit.count());
      wait = wait < 0 ? quiet : std::min(wait, quiet);
    }
    // poll passes over a negative descriptor.
    pollfd p[3] = {{readEnd.Valid() ? readEnd.Get() : -1, POLLIN, 0},
                   {child.Reaped() ? -1 : child.Pidfd(), POLLIN, 0},
                   {cancel.Get(), POLLIN, 0}};
    int ready = ::poll(p, 3, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;  // cannot wait any more: ends like a run out of time, so nothing hangs
    }
    if (ready == 0) {
      if (child.Reaped()) return;  // quiet since the child ended (or out of time)
      continue;
    }
    if (p[1].revents != 0) child.Reap(false);
    if (p[0].revents != 0) {
      ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
      if (got > 0) {
        kept.Add(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        readEnd.Reset();
      }
    }
    if (cancel.Requested()) return;
  }
}

}  // namespace

RunOutput RunProgram(const std::string& path, const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout, std::stop_token stop) {
  RunOutput out;
  if (stop.stop_requested()) {
    out.error = Cancelled();
    return out;
  }
  auto startError = [&](const Error& e) {
    out.error = Wrap(e, "fork/exec " + path);
    return out;
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(SysError(errno));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  SpawnSetup setup;
  if (auto r = setup.Prepare(writeEnd.Get()); !r) return startError(r.error());
  auto pid = Spawn(path, argv, setup);
  if (!pid) {
    out.error =
        Error(fmt::format("fork/exec {}: {}", path, std::strerror(pid.error())), pid.error());
    return out;
  }
  ChildProcess child(*pid);
  if (auto r = child.OpenPidfd(); !r) return startError(r.error());
  writeEnd.Reset();
  const CancelFd cancel(stop);

  OutputKeeper kept(&out.output);
  ReadUntilDone(readEnd, child, timeout, cancel, kept);
  kept.Finish();
  // Out of time, cut short, or no way left to wait, if the child still runs.
  const bool cut = !child.Reaped() && cancel.Requested();
  out.error = child.End();
  if (cut) out.error = Cancelled();
  return out;
}

}  // namespace base
