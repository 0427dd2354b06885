// Tests of the logger: the plain form's date and time prefix, the journal
// form with each call's level, and the choice between them made against the real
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

// The time comes in as a struct tm, so the expected text is fixed and depends on neither the clock
// nor the time zone.
TEST(LogTest, PrefixAndSingleNewline) {
  struct tm t {};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 must come out as "2026/01". The
  // one-digit day, hour, minute and second check the zero padding.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ("2026/01/05 07:03:09 hello\n", FormatLogLine("hello", t));
  EXPECT_EQ("2026/01/05 07:03:09 hello\n", FormatLogLine("hello\n", t));
  // Only the first line is dated. The second stays as it is, and the missing final newline is
  // added after it, not after the first.
  EXPECT_EQ("2026/01/05 07:03:09 a: b\nout line\n", FormatLogLine("a: b\nout line", t));
  // An empty message still makes a line: the prefix with its closing space, then the newline.
  EXPECT_EQ("2026/01/05 07:03:09 \n", FormatLogLine("", t));
}

// Every line of a message carries its priority, so the journal files a
// program's output under the error it belongs to.
TEST(LogTest, JournalLinesEachCarryThePriority) {
  EXPECT_EQ("<6>hello\n", FormatJournalLines("hello", Level::kInfo));
  EXPECT_EQ("<6>hello\n", FormatJournalLines("hello\n", Level::kInfo));
  EXPECT_EQ(
      "<3>error enabling LEDs: openrgb: exit status 1\n<3>Connection failed\n<3>\n<3><0>x\n",
      FormatJournalLines("error enabling LEDs: openrgb: exit status 1\nConnection failed\n\n<0>x\n",
                         Level::kError));
  EXPECT_EQ("<4>\n", FormatJournalLines("", Level::kWarning));
}

// JOURNAL_STREAM set for one scope and read by the logger; the logger reads
// the environment again (without it) afterwards.
class ScopedJournalStream {
 public:
  // The member env_ is built before the constructor's body runs, so the variable is already set
  // when InitLog reads it.
  explicit ScopedJournalStream(const std::string& value) : env_("JOURNAL_STREAM", value) {
    InitLog();
  }
  ~ScopedJournalStream() {
    // The order matters: InitLog must run with the variable gone, or later tests would keep this
    // scope's stream. The body also runs before env_ is destroyed, so the logger does not see what
    // env_ does then.
    env_.Unset("JOURNAL_STREAM");
    InitLog();
  }

 private:
  testsupport::ScopedEnv env_;
};

// Builds the value systemd would set for this descriptor: device 2049 and inode 77 give "2049:77".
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
    // For "a\nb\n" the newlines are at 1 and 3, so start goes 0, 2, 4 and the loop ends at the
    // size, with no empty last line.
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all. "DATE "
    // takes its place, so a comparison needs no clock yet still shows which lines were dated.
    lines.push_back(testsupport::HasLogPrefix(line) ? "DATE " + line.substr(20) : line);
  }
  return lines;
}

// Each call's level reaches the journal form, whatever the text says: the
// words of a message choose nothing.
TEST(LogTest, TheCallsLevelReachesTheJournal) {
  testsupport::TempDir dir;
  const std::string file = dir.Path() + "/stderr";
  {
    testsupport::StderrRedirect redirect(file);
    ScopedJournalStream stream(DeviceAndInode(STDERR_FILENO));
    LogInfo("openrgb: connected via CLI");
    LogInfof("openrgb: {} cut short by a newer event", "enabling LEDs");
    LogWarning("config: /x.toml:3: unknown key relay.devcie (ignored)");
    LogWarningf("idle monitor: libwayland: {}", "error in client communication");
    LogError("error enabling LEDs: openrgb: exit status 1\nwarning: in the output");
    LogErrorf("error {} LEDs on retry: {}", "disabling", "[relay: x]");
    Log(Level::kWarning, "failed to reload config: x (keeping the settings in use)");
    Logf(Level::kInfo, "error-free {}", "text");
    Log(LogLine{Level::kError, "a line handed back"});
  }
  EXPECT_EQ(
      "<6>openrgb: connected via CLI\n"
      "<6>openrgb: enabling LEDs cut short by a newer event\n"
      "<4>config: /x.toml:3: unknown key relay.devcie (ignored)\n"
      "<4>idle monitor: libwayland: error in client communication\n"
      "<3>error enabling LEDs: openrgb: exit status 1\n<3>warning: in the output\n"
      "<3>error disabling LEDs on retry: [relay: x]\n"
      "<4>failed to reload config: x (keeping the settings in use)\n"
      "<6>error-free text\n"
      "<3>a line handed back\n",
      testsupport::ReadFile(file));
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
      LogInfo("daemon running, waiting for display events");
      LogError("error enabling LEDs: openrgb: exit status 1\nConnection attempt failed\n");
      LogWarning("warning: openrgb unavailable: x");
    }
    const std::string text = testsupport::ReadFile(file);
    if (c.journal) {
      EXPECT_EQ(journalForm, text);
    } else {
      EXPECT_EQ(plainForm, PlainLines(text));
    }
  }
}

// The form is decided when the logger is set up: standard error moved away
// and the logger set up again gives the plain form there, and the journal
// form once it is back.
TEST(LogTest, PlainAgainOnceStandardErrorIsElsewhere) {
  testsupport::TempDir dir;
  const std::string journalFile = dir.Path() + "/journal", otherFile = dir.Path() + "/other";
  {
    testsupport::StderrRedirect toJournal(journalFile);
    ScopedJournalStream stream(DeviceAndInode(STDERR_FILENO));
    LogInfo("openrgb: connected via CLI");
    {
      testsupport::StderrRedirect elsewhere(otherFile);
      InitLog();
      LogInfo("relay: configured on /dev/ttyUSB0 channel 1");
    }
    InitLog();
    LogInfo("display OFF \u2014 disabling LEDs");
  }
  EXPECT_EQ("<6>openrgb: connected via CLI\n<6>display OFF \u2014 disabling LEDs\n",
            testsupport::ReadFile(journalFile));
  EXPECT_EQ(std::vector<std::string>{"DATE relay: configured on /dev/ttyUSB0 channel 1"},
            PlainLines(testsupport::ReadFile(otherFile)));
}

}  // namespace
}  // namespace base
