// The process's one logger: every message goes to standard error as one whole
// write and ends in exactly one newline (added only when the text lacks it).
// A message may span several lines (a program's output after its error).
// Each call names the message's level (LogInfo, LogWarning, LogError and
// their format forms); the text decides nothing.
//
// Two forms, chosen here alone:
// - plain: the local date and time "YYYY/MM/DD HH:MM:SS " before the first
//   line; the other lines as they are (the level is not shown);
// - journal, when standard error is the stream that systemd's JOURNAL_STREAM
//   names: no date and time (the journal records its own), and every line
//   starts with the message's sd-daemon(3) priority ("<3>", "<4>" or "<6>"),
//   since the journal takes each line as an entry of its own. So a program's
//   output after an error keeps the error's priority, and none of its lines
//   can choose a priority for itself.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace base {

// A message's level, as the syslog priority the journal form gives it
// (sd-daemon(3)'s SD_ERR, SD_WARNING, SD_INFO):
// - kError: a switch failed, or the process ends (Fatal);
// - kWarning: something failed or a setting is ignored, and the program
//   carries on (a retry, a lost connection, a watcher that cannot run, a
//   configuration warning);
// - kInfo: everything else (what was set up, what happened, what is done).
enum class Level { kError = 3, kWarning = 4, kInfo = 6 };

// A message and its level, for code that hands lines to its caller to log.
struct LogLine {
  Level level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Reads JOURNAL_STREAM ("DEVICE:INODE" in decimal, which systemd sets when it
// connects standard error to the journal) and checks standard error against
// it (fstat(2)) once: when it is that stream, every later message takes the
// journal form. Called by the entry once at start, before any other thread
// exists (and again by whatever moves standard error afterwards); without the
// call, the variable, with a malformed one or with standard error elsewhere
// the log is plain.
void InitLog();

void Log(Level level, std::string_view message);
inline void Log(const LogLine& line) { Log(line.level, line.text); }
inline void LogInfo(std::string_view message) { Log(Level::kInfo, message); }
inline void LogWarning(std::string_view message) { Log(Level::kWarning, message); }
inline void LogError(std::string_view message) { Log(Level::kError, message); }

// Logs the message (at kError) and ends the process with status 1 at once
// (_exit), running nothing else.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
  Log(level, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogInfof(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogWarningf(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogErrorf(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// The line as the logger would write it at the given time (for tests).
std::string FormatLogLine(std::string_view message, const struct tm& local_time);

// The message as the logger writes it in the journal form (for tests).
std::string FormatJournalLines(std::string_view message, Level level);

}  // namespace base
