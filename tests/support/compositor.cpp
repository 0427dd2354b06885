#include "support/compositor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/env.hpp"
#include "support/eventually.hpp"

namespace testsupport {
namespace {

// Must stay equal to the ids given to setpriv in Sway's constructor: the runtime directory is
// chowned to this id, and sway has to be able to write there.
constexpr uid_t kNobody = 65534;

// The first name in dir that starts with prefix and does not end in
// ".lock"; "" for none.
std::string FindEntry(const std::string& dir, const std::string& prefix) {
  std::string found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // The Wayland library puts a lock file beside the socket, so of "wayland-1" and
      // "wayland-1.lock" only the former counts. The scan goes on after a match, so a later one
      // replaces it.
      if (name.rfind(prefix, 0) == 0 && !name.ends_with(".lock")) found = name;
    }
    ::closedir(d);
  }
  return found;
}

}  // namespace

FakeCompositor::FakeCompositor(const std::vector<std::string>& args, bool start) : args_(args) {
  if (start) Start();
}

bool FakeCompositor::Start() {
  // Has to come before pid_, in_ and out_ are overwritten below, or the previous process and its
  // pipes could no longer be reached.
  Reap();
  ready_ = false;
  error_.clear();
  // Bytes left from an earlier run would otherwise be taken for the new process's "ready" line.
  pending_.clear();
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the child; only the dup2 copies on 0 and 1
  // survive. The child thus holds no write end of its own input, and closing in_ really gives it
  // end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  std::vector<std::string> argv = {LUMENWATCH_FAKE_COMPOSITOR};
  argv.insert(argv.end(), args_.begin(), args_.end());
  // These pointers lead into the strings of argv, which must not change or go away before the
  // spawn.
  std::vector<char*> argvp;
  for (auto& s : argv) argvp.push_back(s.data());
  argvp.push_back(nullptr);
  std::vector<std::string> envStrings =
      EnvironWith({{"XDG_RUNTIME_DIR", dir_.Path()}, {"WAYLAND_DISPLAY", display_}});
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string errPath = dir_.Path() + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Opened for appending, so the output of every run of this object gathers in one file, and the
  // error text of a failed restart can include lines from earlier runs.
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned process inherits the caller's signal mask; the empty set lets it start with nothing
  // blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int r = posix_spawn(&pid_, argvp[0], &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // posix_spawn returns the error number instead of setting errno. Resetting pid_ keeps Reap and
  // Kill from acting on it, while the pipe ends stored above are closed by the next Reap.
  if (r != 0) {
    pid_ = -1;
    error_ = std::string("spawn fake-compositor: ") + std::strerror(r);
    return false;
  }
  // An empty command writes nothing and just reads the next line, so this waits up to 10 s for the
  // greeting.
  std::string first = Command("");
  ready_ = first == "ready";
  if (!ready_) error_ = "fake-compositor did not start: " + ReadFile(errPath);
  return ready_;
}

FakeCompositor::~FakeCompositor() { Reap(); }

// End of input ends it; one that does not end is killed.
void FakeCompositor::Reap() {
  // Closing the input comes first because it is what asks the process to end; the wait below would
  // otherwise run to its limit.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ > 0) {
    int status;
    // With WNOHANG, 0 means still running; the pid or an error ends the wait, which lasts up to
    // Eventually's default of 10 s.
    bool reaped = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; });
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void FakeCompositor::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  Reap();
}

std::string FakeCompositor::Command(const std::string& cmd) {
  if (!cmd.empty()) {
    std::string line = cmd + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
  }
  // Waits without a time limit. Clearing pid_ tells Reap that the process is already collected;
  // the pipes stay open until then.
  if (cmd == "exit") {
    int status;
    if (::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return "";
  }
  // One deadline covers all the reads, so an answer arriving in pieces does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t nl;
  // The buffer is searched before reading, since one read may bring several lines: from "a\nb\n"
  // this call returns "a" and the next returns "b" without polling.
  while ((nl = pending_.find('\n')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    // The check for time left comes before poll, which would take a negative timeout as no limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[512];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string answer = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return answer;
}

SilentDisplay::SilentDisplay(const std::string& dir, const std::string& name)
    : path_(dir + "/" + name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for the terminating zero that the
  // zeroed addr supplies.
  if (path_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  // Set only once the socket is bound and listening, so the destructor unlinks a path only if this
  // object created it.
  fd_ = fd;
}

SilentDisplay::~SilentDisplay() {
  for (int fd : accepted_) ::close(fd);
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

bool SilentDisplay::Accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  accepted_.push_back(fd);
  return true;
}

int SilentDisplay::ClosedByClient() {
  int closed = 0;
  for (int fd : accepted_) {
    // What the client sent is read and dropped; end of file follows it.
    char buf[256];
    ssize_t n;
    // Reading stops at 0 for end of file, or at -1 when an open connection has nothing more to
    // read. Descriptors stay in accepted_, so a closed one is counted again by each later call:
    // the result is a total.
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n == 0) ++closed;
  }
  return closed;
}

Sway::Sway() {
  const bool root = ::geteuid() == 0;
  if (root && (::chown(dir_.Path().c_str(), kNobody, kNobody) != 0 ||
               ::chmod(dir_.Path().c_str(), 0700) != 0)) {
    error_ = std::string("chown runtime dir: ") + std::strerror(errno);
    return;
  }
  std::string config = dir_.Path() + "/config";
  dir_.Write("config", "xwayland disable\n");
  std::vector<std::string> argv = {"sway", "-c", config};
  if (root) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  child_ = std::make_unique<Child>(
      argv, std::map<std::string, std::optional<std::string>>{{"XDG_RUNTIME_DIR", dir_.Path()},
                                                              {"HOME", dir_.Path()},
                                                              {"WLR_BACKENDS", "headless"},
                                                              {"WLR_RENDERER", "pixman"},
                                                              {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                              {"WAYLAND_DISPLAY", std::nullopt},
                                                              {"DISPLAY", std::nullopt},
                                                              {"SWAYSOCK", std::nullopt}});
  std::string display, ipc;
  // Also stops when sway exits, so a failed start does not use up the 20 s. That makes `up` true
  // without the sockets, which is why both names are checked again below.
  bool up = Eventually(
      [&] {
        display = FindEntry(dir_.Path(), "wayland-");
        ipc = FindEntry(dir_.Path(), "sway-ipc.");
        return (!display.empty() && !ipc.empty()) || !child_->Running();
      },
      std::chrono::seconds(20));
  if (!up || display.empty() || ipc.empty()) {
    error_ = "sway did not start: " + child_->Output();
    return;
  }
  ipc_ = dir_.Path() + "/" + ipc;
  display_ = display;
}

// SWAYSOCK directs swaymsg to this instance; ipc_ is filled only after a successful start.
RunResult Sway::Msg(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"swaymsg"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {{"SWAYSOCK", ipc_}});
}

}  // namespace testsupport
