// The process's one logger: every message goes to standard error as one whole
// write and ends in exactly one newline (added only when the text lacks it).
// A message may span several lines (a program's output after its error).
//
// Two forms, chosen here alone:
// - plain: the local date and time "YYYY/MM/DD HH:MM:SS " before the first
//   line; the other lines as they are;
// - journal, when standard error is the stream that systemd's JOURNAL_STREAM
//   names: no date and time (the journal records its own), and every line
//   starts with the message's sd-daemon(3) priority ("<3>", "<4>" or "<6>"),
//   since the journal takes each line as an entry of its own. So a program's
//   output after an error keeps the error's priority, and none of its lines
//   can choose a priority for itself.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace base {

// The syslog priorities the log uses (sd-daemon(3)'s SD_ERR, SD_WARNING,
// SD_INFO).
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// A message's priority, read from its first line (the lines after it are a
// program's output, which decides nothing):
// - kWarning: it says "warning", it is a warning of the configuration loader
//   ("config: FILE:LINE: ..."), or it reports a failure the program carries on
//   after: "retrying", "no sleep delay lock", "no shutdown delay lock", "no
//   session to follow", or a lost connection (" connection lost", " bus
//   connection: ");
// - kError: it starts with "error", or it says "failed" or "cannot " (a
//   fatal message is always kError);
// - kInfo: everything else.
Priority MessagePriority(std::string_view message);

// Reads JOURNAL_STREAM ("DEVICE:INODE" in decimal, which systemd sets when it
// connects standard error to the journal). While standard error is that
// stream (checked with fstat(2) for every message, so a descriptor moved
// elsewhere gets the plain form again), messages take the journal form. Called
// by the entry once at start, before any other thread exists; without the
// call, the variable or with a malformed one the log is plain.
void InitLog();

void Log(std::string_view message);

// Logs the message (at kError) and ends the process with status 1 at once
// (_exit), running nothing else.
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

// The message as the logger writes it in the journal form (for tests).
std::string FormatJournalLines(std::string_view message, Priority priority);

}  // namespace base
