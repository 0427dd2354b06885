// Tests of the logger: the plain form's date and time prefix, the journal
// form with its priorities, and the choice between them made against the real
// standard error (a file here) and a real JOURNAL_STREAM.
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace base {
namespace {

TEST(LogTest, PrefixAndSingleNewline) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ("2026/01/05 07:03:09 hello\n", FormatLogLine("hello", t));
  EXPECT_EQ("2026/01/05 07:03:09 hello\n", FormatLogLine("hello\n", t));
  EXPECT_EQ("2026/01/05 07:03:09 a: b\nout line\n", FormatLogLine("a: b\nout line", t));
  EXPECT_EQ("2026/01/05 07:03:09 \n", FormatLogLine("", t));
}

// Every line of a message carries its priority, so the journal files a
// program's output under the error it belongs to.
TEST(LogTest, JournalLinesEachCarryThePriority) {
  EXPECT_EQ("<6>hello\n", FormatJournalLines("hello", Priority::kInfo));
  EXPECT_EQ("<6>hello\n", FormatJournalLines("hello\n", Priority::kInfo));
  EXPECT_EQ(
      "<3>error enabling LEDs: openrgb: exit status 1\n<3>Connection failed\n<3>\n<3><0>x\n",
      FormatJournalLines("error enabling LEDs: openrgb: exit status 1\nConnection failed\n\n<0>x\n",
                         Priority::kError));
  EXPECT_EQ("<4>\n", FormatJournalLines("", Priority::kWarning));
}

// The program's messages, one or more of each kind, and the priority each
// gets in the journal.
TEST(LogTest, PriorityOfEachKindOfMessage) {
  struct Case {
    const char* message;
    Priority want;
  } cases[] = {
      {"failed to load config: read config: read /etc: Is a directory", Priority::kError},
      {"failed to set LEDs on: relay open /dev/ttyUSB0: No such file or directory",
       Priority::kError},
      {"error enabling LEDs: relay write /dev/ttyUSB0: timed out after 1s", Priority::kError},
      {"error disabling LEDs: openrgb: exit status 1\nwarning: in the output", Priority::kError},
      {"error enabling LEDs at startup: openrgb: exit status 1", Priority::kError},
      {"screensaver monitor: cannot connect to session bus: No such file or directory",
       Priority::kError},
      {"screensaver monitor: AddMatch failed for \"type='signal'\": Access denied",
       Priority::kError},
      {"logind monitor: cannot connect to system bus: Connection refused", Priority::kError},
      {"logind monitor: AddMatch failed: Access denied", Priority::kError},
      {"warning: openrgb unavailable: openrgb: connect 127.0.0.1:6742: Connection refused",
       Priority::kWarning},
      {"openrgb command failed (attempt 1/4), retrying in 3s: exit status 1\nno server",
       Priority::kWarning},
      {"logind monitor: no sleep delay lock: Access denied: failed", Priority::kWarning},
      {"logind monitor: no shutdown delay lock: Access denied: failed", Priority::kWarning},
      {"config: /home/me/.config/lumenwatch/config.toml:3: unknown key relay.devcie (ignored)",
       Priority::kWarning},
      {"config: /x.toml:2: relay.baud 1 is not one of 9600, 19200, 38400, 57600, 115200: every "
       "relay switch will fail",
       Priority::kWarning},
      {"openrgb: connected to 127.0.0.1:6742 (protocol 5, 3 devices)", Priority::kInfo},
      {"openrgb: connected via CLI", Priority::kInfo},
      {"relay: configured on /dev/ttyUSB0 channel 1", Priority::kInfo},
      {"lumenwatch starting (relay=/dev/ttyUSB0)", Priority::kInfo},
      {"startup \u2014 enabling LEDs", Priority::kInfo},
      {"daemon running, waiting for display events", Priority::kInfo},
      {"display OFF \u2014 disabling LEDs", Priority::kInfo},
      {"screensaver monitor: listening for ActiveChanged signals", Priority::kInfo},
      {"screensaver monitor: screen locked/blanked", Priority::kInfo},
      {"logind monitor: system preparing to sleep", Priority::kInfo},
      {"logind monitor: system woke up", Priority::kInfo},
      {"received terminated, shutting down", Priority::kInfo},
      {"logind monitor: lost system bus connection: dbus: connection to unix:path=/x ended",
       Priority::kWarning},
      {"logind monitor: reconnected to system bus", Priority::kInfo},
      {"logind monitor: no session to follow: No session", Priority::kWarning},
      {"idle monitor: Wayland connection lost: Broken pipe", Priority::kWarning},
      {"idle monitor: cannot connect to Wayland display \"wayland-1\": No such file or directory",
       Priority::kWarning},
      {"idle monitor: Wayland display \"wayland-1\" did not answer within 10s", Priority::kWarning},
      {"idle monitor: listening again (kde-idle, 600s)", Priority::kInfo},
      {"openrgb: retry worked, LEDs enabled", Priority::kInfo},
      {"error enabling LEDs on retry: [openrgb: exit status 1]", Priority::kError},
      {"warning: openrgb: cannot record the looks: open /x: Permission denied", Priority::kWarning},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(MessagePriority(c.message))) << c.message;
  }
}

// JOURNAL_STREAM set for one scope and read by the logger; the logger reads
// the environment again (without it) afterwards.
class ScopedJournalStream {
 public:
  explicit ScopedJournalStream(const std::string& value) : env_("JOURNAL_STREAM", value) {
    InitLog();
  }
  ~ScopedJournalStream() {
    env_.Unset("JOURNAL_STREAM");
    InitLog();
  }

 private:
  testsupport::ScopedEnv env_;
};

std::string DeviceAndInode(int fd) {
  struct stat st;
  EXPECT_EQ(0, ::fstat(fd, &st));
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The lines of a plain log, each checked for the date and time prefix and
// given without it.
std::vector<std::string> PlainLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    lines.push_back(testsupport::HasLogPrefix(line) ? "DATE " + line.substr(20) : line);
  }
  return lines;
}

// Standard error is a file here; JOURNAL_STREAM names that file, or another
// one, or holds something that is not "DEVICE:INODE".
TEST(LogTest, JournalFormOnlyWhileStandardErrorIsTheJournalStream) {
  testsupport::TempDir dir;
  const std::string other = dir.Write("other", "");
  int otherFd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(otherFd, 0);
  const std::string otherStream = DeviceAndInode(otherFd);
  ::close(otherFd);

  const std::string journalForm =
      "<6>daemon running, waiting for display events\n"
      "<3>error enabling LEDs: openrgb: exit status 1\n<3>Connection attempt failed\n"
      "<4>warning: openrgb unavailable: x\n";
  const std::vector<std::string> plainForm = {"DATE daemon running, waiting for display events",
                                              "DATE error enabling LEDs: openrgb: exit status 1",
                                              "Connection attempt failed",
                                              "DATE warning: openrgb unavailable: x"};
  struct Case {
    const char* name;
    std::function<std::string(const std::string& own)> value;  // from stderr's "DEV:INODE"
    bool journal;
  } cases[] = {
      {"standard error's own device and inode", [](auto& own) { return own; }, true},
      {"another file's", [&](auto&) { return otherStream; }, false},
      {"trailing text", [](auto& own) { return own + " "; }, false},
      {"not numbers", [](auto&) { return "x:y"; }, false},
      {"no colon", [](auto&) { return "12345"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Path() + "/stderr";
    {
      testsupport::StderrRedirect redirect(file);
      ScopedJournalStream stream(c.value(DeviceAndInode(STDERR_FILENO)));
      Log("daemon running, waiting for display events");
      Log("error enabling LEDs: openrgb: exit status 1\nConnection attempt failed\n");
      Log("warning: openrgb unavailable: x");
    }
    const std::string text = testsupport::ReadFile(file);
    if (c.journal) {
      EXPECT_EQ(journalForm, text);
    } else {
      EXPECT_EQ(plainForm, PlainLines(text));
    }
  }
}

// Standard error moved away after the start: back to the plain form.
TEST(LogTest, PlainAgainOnceStandardErrorIsElsewhere) {
  testsupport::TempDir dir;
  const std::string journalFile = dir.Path() + "/journal", otherFile = dir.Path() + "/other";
  {
    testsupport::StderrRedirect toJournal(journalFile);
    ScopedJournalStream stream(DeviceAndInode(STDERR_FILENO));
    Log("openrgb: connected via CLI");
    {
      testsupport::StderrRedirect elsewhere(otherFile);
      Log("relay: configured on /dev/ttyUSB0 channel 1");
    }
    Log("display OFF \u2014 disabling LEDs");
  }
  EXPECT_EQ("<6>openrgb: connected via CLI\n<6>display OFF \u2014 disabling LEDs\n",
            testsupport::ReadFile(journalFile));
  EXPECT_EQ(std::vector<std::string>{"DATE relay: configured on /dev/ttyUSB0 channel 1"},
            PlainLines(testsupport::ReadFile(otherFile)));
}

}  // namespace
}  // namespace base
