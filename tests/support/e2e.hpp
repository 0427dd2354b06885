// Running the built lumenwatch binary as a user would: with a chosen argument
// vector (argv[0] included, possibly empty), environment, working directory
// and stdin from /dev/null, its stdout and stderr captured apart, its exit
// status or signal reported, a timeout on every wait. A process can also run
// in the background, where a test waits for a log line and sends it signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

struct Command {
  std::string path = LUMENWATCH_BINARY;  // the program, run by this path
  std::vector<std::string> argv;         // argv[0] included; may be empty
  // Changes to this process's environment: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // empty: this process's
};

// The lumenwatch binary with argv[0] "lumenwatch" and then `args`.
Command Lumenwatch(std::vector<std::string> args);

struct Outcome {
  std::string out;
  std::string err;
  int exitCode = -1;  // the exit status when the program exited
  int signal = 0;     // the signal that ended it, else 0
  bool timedOut = false;
};

// A running program. The destructor kills one that is still running (SIGKILL)
// and reaps it, so no test leaves a process behind.
class Process {
 public:
  explicit Process(const Command& cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  // The output so far.
  std::string Out() const;
  std::string Err() const;

  // Waits until stderr holds `text` `count` times (a whole line when `text`
  // ends in '\n'); false on timeout or when the program ended first.
  bool WaitForErr(std::string_view text, std::chrono::milliseconds timeout = 10s, int count = 1);
  // Waits until `pred` holds for stderr; false on timeout or exit first.
  template <typename Pred>
  bool WaitErrUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(err_) || done_; }) && pred(err_);
  }

  void Signal(int sig);

  // Waits for the program to end and its output to close; on timeout kills it
  // and reports timedOut.
  Outcome Wait(std::chrono::milliseconds timeout = 15s);

 private:
  void ReadLoop(int outFd, int errFd, int pidFd);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool exited_ = false;  // reaped, status below
  bool done_ = false;    // reaped and output drained
  int status_ = 0;
  std::thread reader_;
};

// Runs the command to its end.
Outcome RunToEnd(const Command& cmd, std::chrono::milliseconds timeout = 30s);

// Replaces the log prefix "YYYY/MM/DD HH:MM:SS " at the start of a line with
// "LOG ", so a whole stderr text can be compared. Lines that carry no prefix
// stay as they are (continuation lines of a multi-line message, and text the
// program writes without the prefix).
std::string MaskLogPrefix(std::string_view text);

// `text` (with its log prefixes masked) without the lines of OpenRGB switches
// cut short by a newer event, "LOG openrgb: ... cut short by a newer event":
// for tests whose events come while a quick switch may still be running, so
// that whether it is cut short depends on timing alone.
std::string WithoutCutShort(std::string_view text);

// Whether `text` is `expected` where every "{time}" in it stands for a
// duration as messages print it ("4.497s", "300ms"): a time limit cut to
// what was left, which no test can know in advance.
bool MatchesWithDurations(std::string_view text, std::string_view expected);

}  // namespace testsupport
