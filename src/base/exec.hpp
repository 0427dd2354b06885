// Finding and running outside programs: a PATH search that refuses a match in
// an empty or relative PATH entry, and a run by full path that collects
// standard output and standard error together from one pipe and always reaps
// the child.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {

// Searches the directories of $PATH in order for an executable file called
// `name` (an empty entry stands for the current directory; PATH unset or
// empty gives no directory) and gives its path. Fails with
//   exec: "NAME": executable file not found in $PATH
//   exec: "NAME": cannot run executable found relative to current directory
// the second when the first match lies in an empty or relative entry. A name
// that holds a '/' is checked as it stands, without a search.
Result<std::string> LookPath(std::string_view name);

// What a run gave: what the program wrote to stdout and stderr, in the order
// written (the first 64 KiB of it; where more came, the kept part ends in
// "… (N more bytes)" with the number of bytes left out), and the error (empty = exit status 0):
// "exit status N", "signal: NAME" (+ " (core dumped)"), "fork/exec PATH: MSG" when it could not be
// started ("fork/exec PATH: STEP: MSG" when a step of the set-up failed; a child already started
// is then killed and reaped), or "wait: MSG" when its exit status could not be had (the caller
// must not ignore SIGCHLD, or the kernel reaps children itself).
struct RunOutput {
  std::string output;
  std::optional<Error> error;
};

// Runs `path` (no PATH search) with `argv` (argv[0] included) and this
// process's environment and working directory. stdin is /dev/null, stdout
// and stderr one pipe, read to end of file or, once the child has ended,
// until the pipe has been quiet for 100 ms (a program the child left behind
// may hold it open); the child's own exit status decides. The child has
// descriptors 0, 1, 2 only, the default signal mask and default
// SIGINT/SIGTERM/SIGHUP/SIGPIPE handling.
// timeout 0 = none; otherwise the child is sent SIGKILL once it has run that
// long ("signal: killed"), reading stops and the child is reaped. A stop
// requested on `stop` ends the run the same way at once, with the error
// base::Cancelled() ("cut short"); a stop requested before the call runs
// nothing.
RunOutput RunProgram(const std::string& path, const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
                     std::stop_token stop = {});

// The lower-case name of a signal as messages print it ("killed",
// "terminated", ...; a fixed table, not the C library's strsignal), or
// "signal N" for one without a name.
std::string SignalName(int sig);

}  // namespace base
