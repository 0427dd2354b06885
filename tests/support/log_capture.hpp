// A capture of the log: descriptor 2 goes into a file in a temporary
// directory while it lives (or until Messages()), and the test reads back
// what was logged, the logger's "YYYY/MM/DD HH:MM:SS " prefix removed.
// Under it, StderrRedirect points descriptor 2 at any file for a scope; the
// benchmarks send the log to /dev/null with it, so that log lines written
// inside a timed loop cost no file writes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace testsupport {

// True when `line` starts with the logger's "YYYY/MM/DD HH:MM:SS " prefix
// holding a plausible date and time.
bool HasLogPrefix(std::string_view line);

// Descriptor 2 writes to `path` (created if missing, emptied, appended to)
// while the object lives; the destructor puts back what it was. Failing to
// open `path` throws std::runtime_error.
class StderrRedirect {
 public:
  explicit StderrRedirect(const std::string& path);
  ~StderrRedirect();
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

 private:
  int saved_ = -1;
};

class LogCapture {
 public:
  LogCapture();   // from here on fd 2 writes into a temporary file
  ~LogCapture();  // restores fd 2 if Messages() has not
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The complete lines written so far, each without the prefix (lines
  // without one stay whole); fd 2 stays captured.
  std::vector<std::string> Lines() const;
  // Waits until at least n lines were written.
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `line` has been written.
  bool WaitForLine(const std::string& line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Restores fd 2 and gives the captured log as messages: each message starts
  // at a line with the prefix (removed here), later lines without one belong
  // to it (joined with '\n'); a message's own final newline is not part of
  // it, so an extra blank line would show as a trailing "\n". Text before the
  // first prefixed line comes back as a message starting "<no log prefix> "
  // so a comparison fails.
  std::vector<std::string> Messages();

 private:
  TempDir dir_;
  std::string file_;
  std::optional<StderrRedirect> redirect_;
};

}  // namespace testsupport
