/*
 * Points descriptor 2 at a temporary file and turns what lands there back into log lines or whole
 * messages. The redirect keeps a duplicate of the old descriptor and puts it back when destroyed;
 * the capture holds it in an optional, so collecting the final messages can end it early. The
 * waiting calls poll by rereading the whole file each time.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/eventually.hpp"

namespace testsupport {
namespace {

constexpr size_t kPrefixSize = 20;  // "YYYY/MM/DD HH:MM:SS "

}  // namespace

// Hand-written: std::regex trips GCC 12's warnings under the sanitizers.
bool HasLogPrefix(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  static_assert(shape.size() == kPrefixSize);
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // A 'd' in the shape asks for a digit and every other character for itself, so "2024-01-02" is
    // refused at index 4, where '/' is expected.
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  // The loop has proved that these positions hold digits. Month "13" gives 1 * 10 + 3 = 13 and is
  // refused.
  auto num = [&](size_t at) { return (line[at] - '0') * 10 + (line[at + 1] - '0'); };
  return num(5) >= 1 && num(5) <= 12 && num(8) >= 1 && num(8) <= 31 && num(11) <= 23 &&
         num(14) <= 59 && num(17) <= 59;
}

StderrRedirect::StderrRedirect(const std::string& path) {
  // O_APPEND: messages logged from several threads each land whole at the end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  // The copy is numbered 3 or higher, clear of the standard descriptors, and closes on exec, so
  // spawned programs do not inherit it.
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrRedirect::~StderrRedirect() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

LogCapture::LogCapture() : file_(dir_.Path() + "/stderr") { redirect_.emplace(file_); }

// Members go in reverse order of declaration: descriptor 2 is restored before the directory with
// its file is removed.
LogCapture::~LogCapture() = default;

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::string text = ReadFile(file_);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;  // a line still being written
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    lines.push_back(HasLogPrefix(line) ? line.substr(kPrefixSize) : line);
  }
  return lines;
}

bool LogCapture::WaitForLines(size_t n, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Lines().size() >= n; }, timeout);
}

bool LogCapture::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
  return Eventually(
      [&] {
        for (const auto& l : Lines()) {
          if (l == line) return true;
        }
        return false;
      },
      timeout);
}

std::vector<std::string> LogCapture::Messages() {
  // Ends the capture before reading. A second call finds the optional empty and rereads the same
  // file.
  redirect_.reset();
  std::vector<std::string> messages;
  std::string text = ReadFile(file_);
  if (text.empty()) return messages;
  if (text.back() == '\n') text.pop_back();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (HasLogPrefix(line)) {
      messages.push_back(line.substr(kPrefixSize));
    } else if (messages.empty()) {
      messages.push_back("<no log prefix> " + line);
    } else {
      messages.back() += "\n" + line;
    }
  }
  return messages;
}

}  // namespace testsupport
