// The end-to-end harness: posix_spawn with explicit file actions, one reader
// thread per process that polls both pipes and a pidfd.
#include "support/e2e.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace testsupport {
namespace {

std::vector<std::string> BuildEnv(const Command& cmd) {
  std::map<std::string, std::optional<std::string>> changes = cmd.env;
  // The daemon ends with _exit while the monitor's watcher threads may have
  // finished without being joined: by design, so ThreadSanitizer builds are
  // told not to report that (every other report still fails the test). A
  // TSAN_OPTIONS of the command's own stands as given.
  if (changes.count("TSAN_OPTIONS") == 0) {
    const char* inherited = std::getenv("TSAN_OPTIONS");
    std::string tsan = inherited != nullptr ? inherited : "";
    tsan += tsan.empty() ? "report_thread_leaks=0" : " report_thread_leaks=0";
    changes["TSAN_OPTIONS"] = tsan;
  }
  // Without --config the program reads the user's own configuration when
  // there is one; point it at a place that holds none, so that what the
  // developer keeps in ~/.config never reaches a test. A command that sets
  // (or unsets) XDG_CONFIG_HOME itself keeps its own.
  if (changes.count("XDG_CONFIG_HOME") == 0) {
    changes["XDG_CONFIG_HOME"] = "/nonexistent/lumenwatch-tests";
  }
  return EnvironWith(changes);
}

std::vector<char*> CArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Command Lumenwatch(std::vector<std::string> args) {
  Command c;
  c.argv.push_back("lumenwatch");
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

Process::Process(const Command& cmd) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv = cmd.argv;
  std::vector<std::string> envp = BuildEnv(cmd);
  std::vector<char*> cargv = CArray(argv);
  std::vector<char*> cenvp = CArray(envp);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, cargv.data(), cenvp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << cmd.path << ": " << std::strerror(rc);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return;
  }
  pid_ = pid;
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
  reader_ = std::thread([this, o = outPipe[0], e = errPipe[0], pidFd] { ReadLoop(o, e, pidFd); });
}

void Process::ReadLoop(int outFd, int errFd, int pidFd) {
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
  bool exited = false;
  for (;;) {
    if (fds[0].fd < 0 && fds[1].fd < 0 && (exited || fds[2].fd < 0)) break;
    // After the exit, output still held by a descendant would keep the pipes
    // open: drain what is there and stop once they stay quiet.
    int n = ::poll(fds, 3, exited ? 200 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;  // exited and quiet
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
      cv_.notify_all();
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // Reaped under the lock, so Signal() never hits a recycled pid.
      std::lock_guard lock(mu_);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(fds[2].fd);
      fds[2].fd = -1;
      exited = true;
      exited_ = true;
      status_ = status;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  int status = 0;
  if (!exited) {  // no pidfd: reap the plain way
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(mu_);
  if (!exited) {
    exited_ = true;
    status_ = status;
  }
  done_ = true;
  cv_.notify_all();
}

Process::~Process() {
  if (pid_ <= 0) return;
  {
    std::lock_guard lock(mu_);
    if (!exited_) ::kill(pid_, SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
}

std::string Process::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForErr(std::string_view text, std::chrono::milliseconds timeout, int count) {
  auto found = [&](const std::string& err) {
    int seen = 0;
    size_t pos = 0;
    while ((pos = err.find(text, pos)) != std::string::npos) {
      if (++seen >= count) return true;
      pos += text.size();
    }
    return false;
  };
  return WaitErrUntil(found, timeout);
}

void Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

Outcome Process::Wait(std::chrono::milliseconds timeout) {
  Outcome o;
  if (pid_ <= 0) return o;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return done_; })) {
      o.timedOut = true;
      if (!exited_) ::kill(pid_, SIGKILL);
      cv_.wait(lock, [&] { return done_; });
    }
    o.out = out_;
    o.err = err_;
    if (WIFEXITED(status_)) o.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) o.signal = WTERMSIG(status_);
  }
  if (reader_.joinable()) reader_.join();
  return o;
}

Outcome RunToEnd(const Command& cmd, std::chrono::milliseconds timeout) {
  Process p(cmd);
  return p.Wait(timeout);
}

std::string MaskLogPrefix(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (HasLogPrefix(line)) {
      out += "LOG ";
      line.remove_prefix(20);
    }
    out += line;
  }
  return out;
}

std::string WithoutCutShort(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (!(line.starts_with("LOG openrgb: ") && line.ends_with(" cut short by a newer event\n"))) {
      out += line;
    }
  }
  return out;
}

bool MatchesWithDurations(std::string_view text, std::string_view expected) {
  constexpr std::string_view kTime = "{time}";
  for (;;) {
    size_t hole = expected.find(kTime);
    std::string_view literal = expected.substr(0, hole);
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    if (hole == std::string_view::npos) return text.empty();
    expected.remove_prefix(hole + kTime.size());
    size_t digits = 0;
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) ||
                                    (digits > 0 && text[digits] == '.'))) {
      ++digits;
    }
    if (digits == 0) return false;
    text.remove_prefix(digits);
    if (text.starts_with("ms")) {
      text.remove_prefix(2);
    } else if (text.starts_with("s")) {
      text.remove_prefix(1);
    } else {
      return false;
    }
  }
}

}  // namespace testsupport
