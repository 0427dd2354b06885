// The logger: one write(2) per message under a lock, so lines from several
// threads never interleave.
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace base {
namespace {

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogLine(std::string_view message, const struct tm& t) {
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.tm_year + 1900,
                                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view message) {
  std::lock_guard lock(LogMutex());
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  WriteAll(STDERR_FILENO, FormatLogLine(message, local));
}

void Fatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

}  // namespace base
