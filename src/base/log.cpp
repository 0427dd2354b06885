// The logger: one write(2) per message under a lock, so lines from several
// threads never interleave; the form (plain or journal) is decided once, at
// start.
#include "base/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/io.hpp"

namespace base {
namespace {

// A function-local static is built on first use, so the mutex is ready even for a message logged
// during static initialization.
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

// The device and inode JOURNAL_STREAM names.
struct JournalStream {
  dev_t device;
  ino_t inode;
};

// Whether messages take the journal form: decided once, by InitLog.
std::atomic<bool> journalForm{false};

// "DEVICE:INODE", both decimal and nothing else.
std::optional<JournalStream> ParseJournalStream(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, auto* out) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    // Requiring the number to end where the text ends refuses trailing characters: "8:12x" is no
    // match. An out-of-range value fails through ec.
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
  };
  JournalStream j{};
  if (!number(s.substr(0, colon), &j.device) || !number(s.substr(colon + 1), &j.inode)) {
    return std::nullopt;
  }
  return j;
}

bool StderrIs(const JournalStream& stream) {
  struct stat st;
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == stream.device &&
         st.st_ino == stream.inode;
}

// The line is made before the lock is taken, so the lock covers the write
// alone: a thread that logs (the event loop's too) waits at most for another
// thread's write.
void Write(std::string_view message, Level level) {
  std::string text;
  if (journalForm.load(std::memory_order_relaxed)) {
    text = FormatJournalLines(message, level);
  } else {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    text = FormatLogLine(message, local);
  }
  std::lock_guard lock(LogMutex());
  WriteAll(STDERR_FILENO, text);
}

}  // namespace

std::string FormatLogLine(std::string_view message, const struct tm& t) {
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.tm_year + 1900,
                                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line.append(message);
  // The date prefix means line is never empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

std::string FormatJournalLines(std::string_view message, Level level) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  const std::string prefix = fmt::format("<{}>", static_cast<int>(level));
  std::string out;
  out.reserve(message.size() + prefix.size() + 1);
  while (true) {
    size_t nl = message.find('\n');
    out += prefix;
    out.append(message.substr(0, nl));
    out += '\n';
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  return out;
}

void InitLog() {
  std::optional<JournalStream> found;
  {
    std::lock_guard lock(EnvironmentMutex());
    if (const char* v = std::getenv("JOURNAL_STREAM"); v != nullptr) found = ParseJournalStream(v);
  }
  journalForm.store(found && StderrIs(*found), std::memory_order_relaxed);
}

void Log(Level level, std::string_view message) { Write(message, level); }

void Fatal(std::string_view message) {
  Write(message, Level::kError);
  ::_exit(1);
}

}  // namespace base
