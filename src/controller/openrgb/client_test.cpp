#include "controller/openrgb/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>

#include "base/cancel.hpp"
#include "support/eventually.hpp"
#include "support/fake_openrgb.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace openrgb {
namespace {

using std::chrono::milliseconds;
using testsupport::ColorArgs;
using testsupport::FakeOpenRGB;
using testsupport::LogCapture;
using testsupport::ProbeArgs;
using testsupport::ScopedEnv;
using Calls = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// The two values fill retryDelay and runTimeout. Four failing tries then cost three pauses of 10
// ms instead of 3 s, while a run still has 10 s to finish on a busy machine.
const Options kFast{milliseconds(10), milliseconds(10000)};
const std::string kServer = "localhost:6742";

// The stand-in alone on PATH (plus /bin for the tools its actions use).
class ClientTest : public ::testing::Test {
 protected:
  FakeOpenRGB fake;
  ScopedEnv path{"PATH", fake.Dir() + ":/usr/bin:/bin"};

  // Leaves one probe in fake.Calls(), which the expected call lists have to count. It uses
  // ADD_FAILURE because the ASSERT macros return without a value and cannot stand in a function
  // that returns a Client.
  Client MustConnect(const Options& options = kFast) {
    auto c = Connect("localhost", 6742, options);
    if (!c) ADD_FAILURE() << c.error().Message();
    return std::move(*c);
  }
};

TEST(ServerAddressTest, Forms) {
  EXPECT_EQ("localhost:6742", ServerAddress("localhost", 6742));
  EXPECT_EQ("[::1]:6742", ServerAddress("::1", 6742));
  EXPECT_EQ("[[::1]]:6742", ServerAddress("[::1]", 6742));
  EXPECT_EQ("[fe80::1%eth0]:1", ServerAddress("fe80::1%eth0", 1));
  EXPECT_EQ("192.0.2.1:-5", ServerAddress("192.0.2.1", -5));
  EXPECT_EQ(" host :0", ServerAddress(" host ", 0));
  EXPECT_EQ(":6742", ServerAddress("", 6742));
}

TEST_F(ClientTest, ConnectProbesOnceAndKeepsPathAndAddress) {
  LogCapture log;
  auto c = Connect("::1", 6742, kFast);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(fake.Bin(), c->Bin());
  EXPECT_EQ("[::1]:6742", c->Server());
  EXPECT_EQ(Calls{ProbeArgs("[::1]:6742")}, fake.Calls());
  EXPECT_EQ(Lines{}, log.Messages());
}

TEST_F(ClientTest, ConnectFailsWithProbeErrorAndOutput) {
  // One line goes to standard output and one to standard error; the error text must hold both, in
  // the order written.
  fake.Script({"echo 'Connection attempt failed'; echo detail >&2; exit 1"});
  LogCapture log;
  auto c = Connect("localhost", 6742, kFast);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      "openrgb client connect to localhost:6742 failed: exit status 1\n"
      "Connection attempt failed\ndetail\n",
      c.error().Message());
  // The cause is the bare run error, without the address or the output that the outer message
  // adds.
  ASSERT_NE(nullptr, c.error().Cause());
  EXPECT_EQ("exit status 1", c.error().Cause()->Message());
  EXPECT_EQ(Calls{ProbeArgs(kServer)}, fake.Calls()) << "the probe is never retried";
  EXPECT_EQ(Lines{}, log.Messages()) << "Connect never logs";
}

TEST(ClientLookupTest, NotFoundInPath) {
  testsupport::TempDir tmp;
  std::string empty = tmp.Path();
  // The directory exists but holds nothing, so the lookup fails before a program could run, and
  // the default options cost no time.
  ScopedEnv path("PATH", empty);
  auto c = Connect("localhost", 6742);
  ASSERT_FALSE(c);
  EXPECT_EQ("openrgb not found in PATH: exec: \"openrgb\": executable file not found in $PATH",
            c.error().Message());
  ASSERT_NE(nullptr, c.error().Cause());
  EXPECT_EQ("exec: \"openrgb\": executable file not found in $PATH", c.error().Cause()->Message());
}

TEST(ClientLookupTest, RefusesProgramRelativeToCurrentDirectory) {
  FakeOpenRGB here;   // found through the relative entries
  FakeOpenRGB later;  // an absolute entry after them also holds it
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, ::chdir(here.Dir().c_str()));
  // An empty PATH entry means the current directory, just as "." does. The lookup must stop with
  // an error at that match and not go on to the absolute entry behind it.
  for (std::string p : {":" + later.Dir(), ".:" + later.Dir()}) {
    ScopedEnv path("PATH", p);
    auto c = Connect("localhost", 6742);
    ASSERT_FALSE(c) << p;
    EXPECT_EQ(
        "openrgb not found in PATH: exec: \"openrgb\": cannot run executable found relative to "
        "current directory",
        c.error().Message())
        << p;
  }
  ASSERT_EQ(0, ::chdir(cwd));
  EXPECT_EQ(Calls{}, here.Calls());
  EXPECT_EQ(Calls{}, later.Calls());
}

TEST_F(ClientTest, ColourCommands) {
  Client c = MustConnect();
  EXPECT_TRUE(c.SetAllOn(255, 128, 0));
  EXPECT_TRUE(c.SetAllOn(255, 255, 255));
  // Small values show the zero padding: 1, 2, 10 becomes 01020A, not 12A.
  EXPECT_TRUE(c.SetAllOn(1, 2, 10));
  EXPECT_TRUE(c.SetAllOff());
  EXPECT_EQ((Calls{ProbeArgs(kServer), ColorArgs(kServer, "FF8000"), ColorArgs(kServer, "FFFFFF"),
                   ColorArgs(kServer, "01020A"), ColorArgs(kServer, "000000")}),
            fake.Calls());
  EXPECT_TRUE(c.Close());
  EXPECT_EQ(5u, fake.Calls().size()) << "Close runs nothing";
}

// Switching on with the configured look: the colour, or the profile in its
// place, retried like every command.
TEST_F(ClientTest, SwitchOnWithTheConfiguredLook) {
  OnLook colour;
  colour.r = 0xFF;
  colour.g = 0xA0;
  colour.b = 0x0C;
  OnLook profile;
  profile.profile = "Evening glow";
  for (const OnLook& look : {colour, profile}) {
    SCOPED_TRACE(look.profile);
    FakeOpenRGB stand;
    ScopedEnv onPath{"PATH", stand.Dir()};
    auto c = Connect("localhost", 6742, kFast, look);
    ASSERT_TRUE(c) << c.error().Message();
    // Set after the probe, so the first action fails the first try of SetOn and the second lets
    // the retry succeed.
    stand.Script({"echo busy; exit 1", "exit 0"});
    LogCapture log;
    EXPECT_TRUE(c->SetOn());
    std::vector<std::string> on =
        look.profile.empty()
            ? ColorArgs(kServer, "FFA00C")
            : std::vector<std::string>{"--client", kServer, "--profile", "Evening glow"};
    EXPECT_EQ((Calls{ProbeArgs(kServer), on, on}), stand.Calls());
    std::string args =
        look.profile.empty() ? "[--mode static --color FFA00C]" : "[--profile Evening glow]";
    // The error itself ends in "busy" and a newline; the captured log line has lost that newline.
    EXPECT_EQ(Lines{"openrgb command failed (attempt 1/4), retrying in 10ms: openrgb " + args +
                    ": exit status 1\nbusy"},
              log.Messages());
  }
}

// `openrgb --profile` exits 0 when the profile does not load and only says
// so: an error naming the profile, not tried again (it is missing every time).
TEST_F(ClientTest, ProfileThatDoesNotLoad) {
  FakeOpenRGB stand;
  ScopedEnv onPath{"PATH", stand.Dir()};
  OnLook look;
  look.profile = "Night";
  auto c = Connect("localhost", 6742, kFast, look);
  ASSERT_TRUE(c) << c.error().Message();
  stand.Script({"echo 'Connection attempt failed'; echo 'Profile failed to load'; exit 0"});
  LogCapture log;
  auto r = c->SetOn();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      "openrgb [--profile Night]: profile \"Night\" did not load (openrgb looks for "
      "\"Night.orp\", or \"profiles/Night.json\" on newer OpenRGB, in its own configuration "
      "folder)\nConnection attempt failed\nProfile failed "
      "to load\n",
      r.error().Message());
  EXPECT_EQ(Lines{}, log.Messages()) << "no retry";
  EXPECT_EQ((Calls{ProbeArgs(kServer), {"--client", kServer, "--profile", "Night"}}),
            stand.Calls());
  // The same words after a colour command mean nothing.
  EXPECT_TRUE(c->SetAllOn(1, 2, 3));
}

TEST_F(ClientTest, CommandFailsOnceThenSucceeds) {
  Client c = MustConnect();
  fake.Script({"echo 'device busy'; exit 1", "exit 0"});
  LogCapture log;
  EXPECT_TRUE(c.SetAllOn(255, 255, 255));
  EXPECT_EQ(Lines{"openrgb command failed (attempt 1/4), retrying in 10ms: openrgb [--mode static "
                  "--color FFFFFF]: exit status 1\ndevice busy"},
            log.Messages());
  EXPECT_EQ((Calls{ProbeArgs(kServer), ColorArgs(kServer, "FFFFFF"), ColorArgs(kServer, "FFFFFF")}),
            fake.Calls());
}

TEST_F(ClientTest, CommandFailsFourTimes) {
  Client c = MustConnect();
  // `$n` counts runs from this call on, not from the probe, and the single action serves all four
  // tries. The differing status and text show which run an error came from.
  fake.Script({"echo run $n; exit $n"});
  LogCapture log;
  auto r = c.SetAllOff();
  ASSERT_FALSE(r);
  // The caller gets the last try's error, 4, and not the first. That one has no retry line, as no
  // pause follows it.
  EXPECT_EQ("openrgb [--mode static --color 000000]: exit status 4\nrun 4\n", r.error().Message());
  ASSERT_NE(nullptr, r.error().Cause());
  EXPECT_EQ("exit status 4", r.error().Cause()->Message());
  const std::string head = "openrgb command failed (attempt ";
  const std::string tail = ", retrying in 10ms: openrgb [--mode static --color 000000]: ";
  EXPECT_EQ((Lines{head + "1/4)" + tail + "exit status 1\nrun 1",
                   head + "2/4)" + tail + "exit status 2\nrun 2",
                   head + "3/4)" + tail + "exit status 3\nrun 3"}),
            log.Messages());
  Calls expected{ProbeArgs(kServer)};
  for (int i = 0; i < 4; ++i) expected.push_back(ColorArgs(kServer, "000000"));
  EXPECT_EQ(expected, fake.Calls());
}

TEST_F(ClientTest, FailureWithoutOutputAndBySignal) {
  Client c = MustConnect();
  // The shell ends itself, so there is a signal to report instead of an exit status. With no
  // output, the message stops at the newline that would precede it.
  fake.Script({"kill -TERM $$"});
  LogCapture log;
  auto r = c.SetAllOn(0, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ("openrgb [--mode static --color 000000]: signal: terminated\n", r.error().Message());
  EXPECT_EQ(3u, log.Messages().size());
}

TEST_F(ClientTest, RealPauseOfThreeSeconds) {
  Client c = MustConnect(Options{});
  fake.Script({"exit 1", "exit 0"});
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.SetAllOn(255, 255, 255));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Lines{"openrgb command failed (attempt 1/4), retrying in 3s: openrgb [--mode static "
                  "--color FFFFFF]: exit status 1"},
            log.Messages());
  // Only the lower bound is tested, since a sleep may last longer than asked but not shorter.
  EXPECT_GE(took, std::chrono::seconds(3)) << "the pause is the full retryDelay";
}

TEST_F(ClientTest, HangingRunIsKilledAndRetried) {
  Client c = MustConnect(Options{milliseconds(10), milliseconds(1000)});
  // `exec` makes sleep take over the shell's process, so the recorded pid is that of the program
  // the time limit has to kill.
  fake.Script({"echo $$ > $d/pid; echo 'waiting for server'; exec sleep 60", "exit 0"});
  LogCapture log;
  EXPECT_TRUE(c.SetAllOn(255, 255, 255));
  EXPECT_EQ(Lines{"openrgb command failed (attempt 1/4), retrying in 10ms: openrgb [--mode static "
                  "--color FFFFFF]: signal: killed\nwaiting for server"},
            log.Messages());
  pid_t pid = 0;
  std::ifstream(fake.Dir() + "/pid") >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. ESRCH shows that it was killed and also reaped,
  // because a zombie would still be found.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the hanging run is left behind";
  EXPECT_EQ(3u, fake.Calls().size());
}

// A stop request cuts a command short: a hanging run is ended and reaped,
// a pause between tries ends; no other try follows and the error is the
// cut's. The probe gives way the same way, and a stop requested already
// runs nothing.
TEST_F(ClientTest, StopRequestCutsTheCommandShort) {
  Client c = MustConnect(Options{milliseconds(60000), milliseconds(60000)});
  struct Case {
    std::string name, script, err;
    size_t linesBefore;  // logged before the stop is requested
    Lines lines;
  } cases[] = {
      {"hanging run",
       "echo $$ > $d/pid; exec sleep 60",
       "openrgb [--mode static --color FFFFFF]: cut short\n",
       0,
       {}},
      {"pause", "echo refused; exit 1",
       "cut short after 1 try: openrgb [--mode static --color FFFFFF]: exit status 1\nrefused\n", 1,
       Lines{"openrgb command failed (attempt 1/4), retrying in 1m0s: openrgb [--mode static "
             "--color FFFFFF]: exit status 1\nrefused"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake.Script({k.script});
    std::remove((fake.Dir() + "/pid").c_str());
    std::ofstream(fake.Dir() + "/calls").close();  // the probe's and the last case's
    LogCapture log;
    std::stop_source stop;
    std::thread stopper([&] {
      EXPECT_TRUE(testsupport::Eventually([&] { return fake.Calls().size() == 1; }));
      EXPECT_TRUE(log.WaitForLines(k.linesBefore));
      if (k.linesBefore == 0) {
        EXPECT_TRUE(testsupport::Eventually(
            [&] { return testsupport::ReadFile(fake.Dir() + "/pid").ends_with("\n"); }));
      }
      stop.request_stop();
    });
    Budget b;
    b.stop = stop.get_token();
    auto r = c.SetAllOn(255, 255, 255, b);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(k.err, r.error().Message());
    EXPECT_TRUE(base::IsCancelled(r.error()));
    EXPECT_EQ(k.lines, log.Messages());
    EXPECT_EQ(1u, fake.Calls().size()) << "tried again after the stop";
    if (k.linesBefore == 0) {
      pid_t pid = 0;
      std::ifstream(fake.Dir() + "/pid") >> pid;
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the cut run is left behind";
    }
  }

  std::stop_source stopped;
  stopped.request_stop();
  Budget b;
  b.stop = stopped.get_token();
  auto probe = Connect("localhost", 6742, kFast, OnLook{}, b);
  ASSERT_FALSE(probe);
  EXPECT_TRUE(base::IsCancelled(probe.error()));
  auto r = c.SetAllOff(b);
  ASSERT_FALSE(r);
  EXPECT_EQ("cut short", r.error().Message());
  EXPECT_EQ(1u, fake.Calls().size()) << "a run after the stop";
}

// However much a failing run prints, its error and every retry line hold
// the first 64 KiB of it.
TEST_F(ClientTest, NoisyFailingRunKeepsTheFirst64KiB) {
  Client c = MustConnect();
  // Of 200000000 bytes, 65536 are kept, which leaves the 199934464 named in the cut mark.
  fake.Script({"yes | head -c 200000000; exit 1"});
  LogCapture log;
  auto r = c.SetAllOff();
  ASSERT_FALSE(r);
  std::string kept;
  for (int i = 0; i < 65536 / 2; ++i) kept += "y\n";
  const std::string cut = kept + "\u2026 (199934464 more bytes)";
  const std::string err = "openrgb [--mode static --color 000000]: exit status 1\n" + cut;
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not two texts of 64 KiB.
  EXPECT_TRUE(err == r.error().Message()) << r.error().Message().size();
  const Lines messages = log.Messages();
  ASSERT_EQ(3u, messages.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(messages[i] == fmt::format("openrgb command failed (attempt {}/4), retrying in "
                                           "10ms: ",
                                           i + 1) +
                                   err)
        << messages[i].size();
  }
}

// Whether `pid` names a process that still runs: one that has ended but is
// not reaped yet (a zombie, state Z or X after the name in /proc/PID/stat)
// does not.
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t name = stat.rfind(')');
  if (name == std::string::npos || name + 2 >= stat.size()) return false;
  return stat[name + 2] != 'Z' && stat[name + 2] != 'X';
}

// A stand-in that ends at once but leaves a program holding its output: the
// command is over without waiting for that program, and the stand-in's own
// status decides.
TEST_F(ClientTest, RunLeavingAProgramOnThePipe) {
  Client c = MustConnect(Options{milliseconds(10), milliseconds(60000)});
  const std::string pids = fake.Dir() + "/pids";
  // The programs the runs left, counted while they still run and then
  // killed; the list is emptied, so no later count sees them again. A killed
  // program is an orphan, reaped by process 1 or not, so a zombie (state Z
  // in /proc/PID/stat) does not count as running.
  auto killLeftBehind = [&] {
    int running = 0;
    {
      std::ifstream in(pids);
      for (pid_t pid; in >> pid;) {
        running += Running(pid);
        ::kill(pid, SIGKILL);
      }
    }
    std::ofstream(pids, std::ios::trunc);
    return running;
  };
  fake.Script({"sleep 30 & echo $! >> $d/pids; echo done; exit 0"});
  EXPECT_TRUE(c.SetAllOn(255, 255, 255));
  EXPECT_EQ(1, killLeftBehind()) << "the command waited for the pipe's last holder";

  fake.Script({"sleep 30 & echo $! >> $d/pids; echo failed; exit 5"});
  LogCapture log;
  auto r = c.SetAllOff();
  ASSERT_FALSE(r);
  EXPECT_EQ("openrgb [--mode static --color 000000]: exit status 5\nfailed\n", r.error().Message());
  EXPECT_EQ(3u, log.Messages().size());
  EXPECT_EQ(4, killLeftBehind()) << "a run waited for the pipe's last holder";
}

TEST_F(ClientTest, ProbeThatHangsFailsConnect) {
  fake.Script({"exec sleep 60"});
  // The run limit covers the probe too: 300 ms cuts the 60 s sleep short, and Connect fails at
  // once without a second try.
  auto c = Connect("localhost", 6742, Options{milliseconds(10), milliseconds(300)});
  ASSERT_FALSE(c);
  EXPECT_EQ("openrgb client connect to localhost:6742 failed: signal: killed\n",
            c.error().Message());
}

TEST_F(ClientTest, WhatTheProgramSees) {
  // The script hands over to a shell that lists its own descriptors (from a
  // child ls, so the listing itself adds none) and where 0, 1 and 2 lead.
  fake.Script(
      {"exec /bin/sh -c 'ls /proc/$$/fd; readlink /proc/$$/fd/0; "
       "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo same >&2; "
       "readlink /proc/$$/fd/1 | cut -c1-5; exit 7'"});
  // Status 7 fails the probe on purpose, as its output is visible only in the error. The listing
  // must show descriptors 0, 1 and 2 alone, so nothing leaks from the parent, with input from
  // /dev/null. "same", sent to standard error, lands between lines of standard output because both
  // lead to one pipe.
  auto c = Connect("localhost", 6742, kFast);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      "openrgb client connect to localhost:6742 failed: exit status 7\n"
      "0\n1\n2\n/dev/null\nsame\npipe:\n",
      c.error().Message());
}

}  // namespace
}  // namespace openrgb
