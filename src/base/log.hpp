// The process's one logger: every message goes to standard error as one whole
// write, prefixed with the local date and time "YYYY/MM/DD HH:MM:SS ", and
// ends in exactly one newline (added only when the text lacks it). A message
// may span several lines; only the first carries the prefix.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace base {

void Log(std::string_view message);

// Logs the message and ends the process with status 1 at once (_exit),
// running nothing else.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// The line as the logger would write it at the given time (for tests).
std::string FormatLogLine(std::string_view message, const struct tm& local_time);

}  // namespace base
