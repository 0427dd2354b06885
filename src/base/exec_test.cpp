#include "base/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "base/cancel.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace base {
namespace {

using std::chrono::milliseconds;
using testsupport::ReadFile;
using testsupport::ScopedEnv;

void WriteExecutable(const std::string& path, mode_t mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

// A temporary directory tree removed at the end; the working directory is
// restored too when a test changes it.
class TempDir {
 public:
  TempDir() {
    char buf[4096];
    cwd_ = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
  }
  ~TempDir() { EXPECT_EQ(0, ::chdir(cwd_.c_str())) << cwd_; }
  std::string Sub(const std::string& name) const {
    std::string p = Path() + "/" + name;
    ::mkdir(p.c_str(), 0755);
    return p;
  }
  const std::string& Path() const { return dir_.Path(); }

 private:
  testsupport::TempDir dir_;
  std::string cwd_;
};

std::string ErrorText(const RunOutput& r) { return r.error ? r.error->Message() : "<no error>"; }

TEST(LookPathTest, FindsFirstExecutableInPathOrder) {
  TempDir t;
  std::string empty = t.Sub("empty"), plain = t.Sub("plain"), dir = t.Sub("dir"), a = t.Sub("a"),
              b = t.Sub("b");
  WriteExecutable(plain + "/prog", 0644);  // no execute bit: skipped
  t.Sub("dir/prog");                       // a directory: skipped
  WriteExecutable(a + "/prog");
  WriteExecutable(b + "/prog");
  ScopedEnv path("PATH", empty + ":" + plain + ":" + dir + ":" + a + ":" + b);
  auto found = LookPath("prog");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(a + "/prog", *found);
  // A trailing slash on an entry does not double.
  ScopedEnv slash("PATH", b + "/");
  EXPECT_EQ(b + "/prog", LookPath("prog").value_or("<error>"));
}

TEST(LookPathTest, NotFound) {
  TempDir t;
  struct Case {
    std::optional<std::string> path;
  } cases[] = {{std::nullopt}, {""}, {t.Sub("none")}, {"/nonexistent:" + t.Sub("none")}};
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto found = LookPath("prog");
    ASSERT_FALSE(found) << c.path.value_or("<unset>");
    EXPECT_EQ("exec: \"prog\": executable file not found in $PATH", found.error().Message());
  }
}

TEST(LookPathTest, RefusesMatchRelativeToCurrentDirectory) {
  TempDir t;
  std::string abs = t.Sub("abs");
  std::string rel = t.Sub("rel");
  WriteExecutable(abs + "/prog");
  WriteExecutable(rel + "/prog");
  WriteExecutable(t.Path() + "/prog");
  ASSERT_EQ(0, ::chdir(t.Path().c_str()));
  // An empty entry (leading, inner, trailing), "." and a relative directory
  // all stand for places relative to the current directory; the absolute
  // entry after them does not rescue the search.
  std::string none = t.Sub("none");
  for (std::string p : {":" + abs, none + "::" + abs, none + ":", "." + std::string(":") + abs,
                        "rel:" + abs, "./rel:" + abs}) {
    ScopedEnv path("PATH", p);
    auto found = LookPath("prog");
    ASSERT_FALSE(found) << p;
    EXPECT_EQ("exec: \"prog\": cannot run executable found relative to current directory",
              found.error().Message())
        << p;
  }
  // A relative entry without a match is passed over.
  ScopedEnv path("PATH", "nothing-here:" + abs);
  EXPECT_EQ(abs + "/prog", LookPath("prog").value_or("<error>"));
}

TEST(LookPathTest, NameWithSlashIsCheckedAsItStands) {
  TempDir t;
  WriteExecutable(t.Path() + "/prog");
  ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(t.Path() + "/prog", LookPath(t.Path() + "/prog").value_or("<error>"));
  auto missing = LookPath(t.Path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      "exec: \"" + t.Path() + "/none\": stat " + t.Path() + "/none: No such file or directory",
      missing.error().Message());
}

TEST(RunProgramTest, CollectsStdoutAndStderrInOrder) {
  RunOutput r = RunProgram("/bin/sh", {"sh", "-c", "echo out; echo err >&2; printf 'out2'"});
  EXPECT_EQ("<no error>", ErrorText(r));
  EXPECT_EQ("out\nerr\nout2", r.output);
}

TEST(RunProgramTest, ArgumentsPassedAsTheyAre) {
  RunOutput r =
      RunProgram("/bin/sh", {"name0", "-c", "tr '\\0' '|' < /proc/$$/cmdline", "a b", "", "*"});
  EXPECT_EQ("<no error>", ErrorText(r));
  EXPECT_EQ("name0|-c|tr '\\0' '|' < /proc/$$/cmdline|a b||*|", r.output);
}

// The first 64 KiB of the output are kept, the rest only counted; the cut
// never splits a UTF-8 sequence.
TEST(RunProgramTest, KeepsTheFirst64KiBOfTheOutput) {
  const std::string k64(65536, 'a');
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"head -c 65536 /dev/zero | tr '\\0' a", k64},
      {"head -c 3000000 /dev/zero | tr '\\0' a; echo end", k64 + "\u2026 (2934468 more bytes)"},
      // 65,535 bytes, then a two-byte character across the limit.
      {"head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251x'",
       k64.substr(1) + "\u2026 (3 more bytes)"},
  };
  for (const Case& c : cases) {
    RunOutput r = RunProgram("/bin/sh", {"sh", "-c", c.script});
    EXPECT_EQ("<no error>", ErrorText(r)) << c.script;
    EXPECT_EQ(c.want.size(), r.output.size()) << c.script;
    EXPECT_TRUE(c.want == r.output) << c.script << ": ends in " << r.output.substr(65530);
  }
}

TEST(RunProgramTest, ExitStatusAndSignalTexts) {
  struct Case {
    std::string script;
    std::string error;
    std::string output;
  } cases[] = {
      {"echo failing; exit 3", "exit status 3", "failing\n"},
      {"exit 255", "exit status 255", ""},
      {"kill -TERM $$", "signal: terminated", ""},
      {"kill -INT $$", "signal: interrupt", ""},
      {"kill -KILL $$", "signal: killed", ""},
      {"kill -HUP $$", "signal: hangup", ""},
      {"kill -PIPE $$", "signal: broken pipe", ""},
      {"kill -USR1 $$", "signal: user defined signal 1", ""},
      {"kill -USR2 $$", "signal: user defined signal 2", ""},
      {"kill -ALRM $$", "signal: alarm clock", ""},
      {"kill -s 40 $$", "signal: signal 40", ""},
      {"kill -s 64 $$", "signal: signal 64", ""},
  };
  for (const Case& c : cases) {
    RunOutput r = RunProgram("/bin/sh", {"sh", "-c", c.script});
    EXPECT_EQ(c.error, ErrorText(r)) << c.script;
    EXPECT_EQ(c.output, r.output) << c.script;
  }
}

TEST(RunProgramTest, CoreDumpIsReported) {
  if (ReadFile("/proc/sys/kernel/core_pattern") != "core\n") {
    GTEST_SKIP() << "core files are not written to the working directory here";
  }
  TempDir t;
  RunOutput r = RunProgram(
      "/bin/sh", {"sh", "-c", "cd '" + t.Path() + "' && ulimit -c unlimited && kill -SEGV $$"});
  EXPECT_EQ("signal: segmentation fault (core dumped)", ErrorText(r));
  // Without a core file, the signals that would write one, by name.
  struct Case {
    std::string signal;
    std::string error;
  } cases[] = {
      {"ABRT", "signal: aborted"},
      {"SEGV", "signal: segmentation fault"},
      {"QUIT", "signal: quit"},
      {"SYS", "signal: bad system call"},
  };
  for (const Case& c : cases) {
    RunOutput plain = RunProgram("/bin/sh", {"sh", "-c", "ulimit -c 0; kill -" + c.signal + " $$"});
    EXPECT_EQ(c.error, ErrorText(plain)) << c.signal;
  }
}

TEST(RunProgramTest, StartFailure) {
  TempDir t;
  WriteExecutable(t.Path() + "/plain", 0644);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {t.Path() + "/none", "fork/exec " + t.Path() + "/none: No such file or directory"},
      {t.Path() + "/plain", "fork/exec " + t.Path() + "/plain: Permission denied"},
      {t.Path(), "fork/exec " + t.Path() + ": Permission denied"},
  };
  for (const Case& c : cases) {
    RunOutput r = RunProgram(c.path, {"x"});
    EXPECT_EQ(c.error, ErrorText(r));
    EXPECT_EQ("", r.output);
  }
}

TEST(RunProgramTest, ChildGetsNullStdinOnePipeAndNoOtherDescriptor) {
  // A descriptor that someone opened without close-on-exec is not passed on
  // either.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  RunOutput r = RunProgram(
      "/bin/sh",
      {"sh", "-c",
       "ls /proc/$$/fd; readlink /proc/$$/fd/0; [ $(readlink /proc/$$/fd/1) = $(readlink "
       "/proc/$$/fd/2) ] && readlink /proc/$$/fd/1 | cut -c1-5; cat; echo done"});
  ::close(leaked);
  EXPECT_EQ("<no error>", ErrorText(r));
  EXPECT_EQ("0\n1\n2\n/dev/null\npipe:\ndone\n", r.output);
}

TEST(RunProgramTest, ChildGetsDefaultSignalMaskAndHandling) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &block, &old));
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction oldInt {
  }, oldTerm{}, oldHup{}, oldPipe{};
  sigaction(SIGINT, &ign, &oldInt);
  sigaction(SIGTERM, &ign, &oldTerm);
  sigaction(SIGHUP, &ign, &oldHup);
  sigaction(SIGPIPE, &ign, &oldPipe);

  RunOutput r = RunProgram("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});

  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ("<no error>", ErrorText(r));
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(2, std::sscanf(r.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored))
      << r.output;
  EXPECT_EQ(0ull, blocked);
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(0ull, ignored & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGPIPE))) << r.output;
}

// True while `pid` names a process (a zombie counts).
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

TEST(RunProgramTest, TimeLimitKillsAndReapsTheChild) {
  TempDir t;
  std::string pidFile = t.Path() + "/pid";
  struct Case {
    std::string name;
    std::string script;
  } cases[] = {
      {"hangs", "echo started; echo $$ > " + pidFile + "; exec sleep 60"},
      {"closes its output and keeps running",
       "echo started; echo $$ > " + pidFile + "; exec >&- 2>&-; exec sleep 60"},
  };
  for (const Case& c : cases) {
    RunOutput r = RunProgram("/bin/sh", {"sh", "-c", c.script}, milliseconds(1000));
    EXPECT_EQ("signal: killed", ErrorText(r)) << c.name;
    EXPECT_EQ("started\n", r.output) << c.name;
    pid_t pid = ReadPid(pidFile);
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_FALSE(Alive(pid)) << c.name << ": the child is left behind";
  }
}

// A stop request ends a run at once: the child is killed and reaped, what it
// wrote is kept, and the error is the cut's. One requested before the call
// runs nothing; a run that ends first keeps its own status.
TEST(RunProgramTest, StopRequestKillsAndReapsTheChild) {
  TempDir t;
  std::string pidFile = t.Path() + "/pid";
  std::stop_source stop;
  std::thread stopper([&] {
    // Once the child is there (and has said so), not after a fixed time.
    EXPECT_TRUE(testsupport::Eventually([&] { return ReadPid(pidFile) > 0; }));
    stop.request_stop();
  });
  RunOutput r =
      RunProgram("/bin/sh", {"sh", "-c", "echo started; echo $$ > " + pidFile + "; exec sleep 60"},
                 milliseconds(0), stop.get_token());
  stopper.join();
  EXPECT_EQ("cut short", ErrorText(r));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(IsCancelled(*r.error));
  EXPECT_EQ("started\n", r.output);
  pid_t pid = ReadPid(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(Alive(pid)) << "the child is left behind";

  std::string ran = t.Path() + "/ran";
  RunOutput none =
      RunProgram("/bin/sh", {"sh", "-c", "touch " + ran}, milliseconds(0), stop.get_token());
  EXPECT_EQ("cut short", ErrorText(none));
  EXPECT_NE(0, ::access(ran.c_str(), F_OK)) << "a stopped run started the program";

  std::stop_source later;
  RunOutput done =
      RunProgram("/bin/sh", {"sh", "-c", "echo done; exit 3"}, milliseconds(0), later.get_token());
  EXPECT_EQ("exit status 3", ErrorText(done));
  EXPECT_EQ("done\n", done.output);
}

TEST(RunProgramTest, TimeLimitWithGrandchildHoldingThePipe) {
  TempDir t;
  std::string pidFile = t.Path() + "/pid";
  std::string grandFile = t.Path() + "/grandchild";
  // The child hangs too: it is killed, reading stops although the
  // grandchild still holds the pipe, and the run ends as a killed run.
  RunOutput r = RunProgram("/bin/sh",
                           {"sh", "-c",
                            "sleep 60 & echo $! > " + grandFile + "; echo $$ > " + pidFile +
                                "; echo started; exec sleep 60"},
                           milliseconds(1000));
  EXPECT_EQ("signal: killed", ErrorText(r));
  EXPECT_EQ("started\n", r.output);
  EXPECT_FALSE(Alive(ReadPid(pidFile)));
  pid_t grandchild = ReadPid(grandFile);
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);

  // The child itself finished in time: its own exit status stands.
  r = RunProgram("/bin/sh",
                 {"sh", "-c", "sleep 60 & echo $! > " + grandFile + "; echo early; exit 0"},
                 milliseconds(2000));
  EXPECT_EQ("<no error>", ErrorText(r));
  EXPECT_EQ("early\n", r.output);
  grandchild = ReadPid(grandFile);
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

// A child that ends while a program it started still holds the pipe: the
// run is over once the pipe has been quiet for a moment, not when that
// program ends (it is still running afterwards), and the child's own status
// decides. With a time limit or without.
TEST(RunProgramTest, ChildEndedWhileItsOwnChildHoldsThePipe) {
  TempDir t;
  std::string grandFile = t.Path() + "/grandchild";
  struct Case {
    int exitStatus;
    milliseconds limit;
    std::string want;
  } cases[] = {
      {0, milliseconds(0), "<no error>"},
      {3, milliseconds(0), "exit status 3"},
      {0, milliseconds(60000), "<no error>"},
      {3, milliseconds(60000), "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exitStatus << " " << c.limit.count());
    RunOutput r = RunProgram("/bin/sh",
                             {"sh", "-c",
                              "sleep 30 & echo $! > " + grandFile + "; echo early; exit " +
                                  std::to_string(c.exitStatus)},
                             c.limit);
    pid_t grandchild = ReadPid(grandFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(Alive(grandchild)) << "the run waited for the pipe's last holder";
    ::kill(grandchild, SIGKILL);
    EXPECT_EQ(c.want, ErrorText(r));
    EXPECT_EQ("early\n", r.output);
  }
}

TEST(RunProgramTest, TimeLimitNotReached) {
  RunOutput r =
      RunProgram("/bin/sh", {"sh", "-c", "sleep 0.1; echo ok; exit 2"}, milliseconds(10000));
  EXPECT_EQ("exit status 2", ErrorText(r));
  EXPECT_EQ("ok\n", r.output);
}

// Linked in with UndefinedBehaviorSanitizer, whose type checks probe memory
// through a pipe: they fail in a process that has no descriptor left.
extern "C" [[gnu::weak]] void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*);

// A run that fails once its child has started (here: no descriptor is left
// for the child's pidfd) names the step, and the child is killed and reaped
// before the run returns: this process has no child left, running or zombie.
TEST(RunProgramTest, FailureAfterTheStartKillsAndReapsTheChild) {
  if (&__ubsan_handle_dynamic_type_cache_miss_abort != nullptr) {
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's checks need descriptors this test takes away";
  }
  errno = 0;
  ASSERT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG)) << "a child of this process exists already";
  ASSERT_EQ(ECHILD, errno);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
  // Every free descriptor below the limit taken but two, which the pipe gets.
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const int openErrno = errno;
  for (int i = 0; i < 2 && !taken.empty(); ++i) {
    ::close(taken.back());
    taken.pop_back();
  }

  RunOutput r = RunProgram("/bin/sh", {"sh", "-c", "exec sleep 600"}, milliseconds(3000));

  for (int fd : taken) ::close(fd);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_EQ(EMFILE, openErrno);
  EXPECT_EQ("fork/exec /bin/sh: pidfd_open: Too many open files", ErrorText(r));
  EXPECT_EQ(EMFILE, r.error && r.error->Cause() ? r.error->Cause()->Errno() : 0);
  EXPECT_EQ("", r.output);
  errno = 0;
  EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG)) << "the child is left behind";
  EXPECT_EQ(ECHILD, errno);
}

// With SIGCHLD ignored the kernel reaps the child itself and no exit status
// is left: the run must fail, not pass for a success.
TEST(RunProgramTest, LostExitStatusIsAFailure) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(0, ::sigaction(SIGCHLD, &ignore, &saved));
  for (milliseconds limit : {milliseconds(0), milliseconds(10000)}) {
    RunOutput r = RunProgram("/bin/sh", {"sh", "-c", "echo out; exit 3"}, limit);
    EXPECT_EQ("wait: No child processes", ErrorText(r)) << limit.count();
    EXPECT_EQ(ECHILD, r.error ? r.error->Errno() : 0);
    EXPECT_EQ("out\n", r.output);
  }
  ::sigaction(SIGCHLD, &saved, nullptr);
}

}  // namespace
}  // namespace base
