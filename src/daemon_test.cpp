#include "daemon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/fake_openrgb.hpp"
#include "support/log_capture.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"

namespace daemon_loop {
namespace {

using std::chrono::milliseconds;
using testsupport::LogCapture;
using testsupport::Pty;
using Lines = std::vector<std::string>;

// True once the other end of `readEnd` is closed everywhere (EOF).
bool WriterClosed(int readEnd) {
  pollfd p{readEnd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) == 1 && ::read(readEnd, &c, 1) == 0;
}

struct Case {
  monitor::Event event;
  std::vector<std::string> log;
  std::string frame;  // what reaches the relay
};

TEST(DaemonLoopTest, OneSwitchPerEventThenTheSleepLockIsReleased) {
  Pty pty;
  config::Config cfg;
  cfg.OpenRGB.Enabled = false;
  cfg.Relay.Device = pty.Path();
  const std::vector<Case> cases = {
      {monitor::DisplayOff, {"display OFF \u2014 disabling LEDs"}, "A0 01 00 A1"},
      {monitor::DisplayOn, {"display ON \u2014 enabling LEDs"}, "A0 01 01 A2"},
      {static_cast<monitor::Event>(7), {}, ""},  // not an event the loop knows: nothing at all
      {static_cast<monitor::Event>(-1), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    int lock[2];
    ASSERT_EQ(0, ::pipe2(lock, O_CLOEXEC));
    base::Fd lockRead(lock[0]);
    LogCapture log;
    controller::Controller ctl = controller::New(cfg);
    Loop(ctl).Handle(monitor::EventItem{c.event, base::Fd(lock[1])});
    std::vector<std::string> lines = log.Messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("relay: configured on " + pty.Path() + " channel 1", lines.front());
    lines.erase(lines.begin());
    EXPECT_EQ(c.log, lines);
    EXPECT_EQ(c.frame, pty.ReadHex(4, c.frame.empty() ? std::chrono::milliseconds(100)
                                                      : std::chrono::milliseconds(10000)));
    EXPECT_TRUE(WriterClosed(lockRead.Get()));
  }
}

TEST(DaemonLoopTest, FailedSwitchIsLoggedAndTheLockStillReleased) {
  config::Config cfg;
  cfg.OpenRGB.Enabled = false;
  cfg.Relay.Device = "/nonexistent/tty";
  for (auto [event, word] : {std::pair{monitor::DisplayOn, std::string("enabling")},
                             std::pair{monitor::DisplayOff, std::string("disabling")}}) {
    int lock[2];
    ASSERT_EQ(0, ::pipe2(lock, O_CLOEXEC));
    base::Fd lockRead(lock[0]);
    LogCapture log;
    controller::Controller ctl = controller::New(cfg);
    Loop(ctl).Handle(monitor::EventItem{event, base::Fd(lock[1])});
    const std::string state = event == monitor::DisplayOn ? "ON" : "OFF";
    EXPECT_EQ((std::vector<std::string>{
                  "relay: configured on /nonexistent/tty channel 1",
                  "display " + state + " \u2014 " + word + " LEDs",
                  "error " + word +
                      " LEDs: [relay: relay open /nonexistent/tty: open /nonexistent/tty: No "
                      "such file or directory]",
              }),
              log.Messages());
    EXPECT_TRUE(WriterClosed(lockRead.Get()));
  }
}

// The switch-off of a sleep or shutdown ends by its deadline, OpenRGB's tries
// and pauses included, and the relay's frame goes out all the same; then the
// lock is closed and nothing is tried again before the next event. Without a
// deadline of its own the default window counts from when it is taken.
TEST(DaemonLoopTest, GoingDownEndsByTheDeadline) {
  struct Case {
    std::string name;
    std::string script;                    // the stand-in's colour command
    std::optional<milliseconds> deadline;  // from now; none: the default window
    bool suspending;
    std::string error;
  };
  const std::string off = "openrgb [--mode static --color 000000]: ";
  const Case cases[] = {
      {"hanging openrgb, a deadline", "exec sleep 60", milliseconds(300), true,
       "[openrgb: out of time after 1 try: " + off + "signal: killed\n]"},
      // 3 s pauses: tries at 0 and 3 s, and a pause to 6 s would pass 4.5 s.
      {"failing openrgb, a lock but no deadline", "exit 1", std::nullopt, false,
       "[openrgb: out of time after 2 tries: " + off + "exit status 1\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    testsupport::FakeOpenRGB fake;
    testsupport::ScopedEnv path("PATH", fake.Dir() + ":/usr/bin:/bin");
    config::Config cfg;
    cfg.Relay.Device = pty.Path();
    controller::Controller ctl = controller::New(cfg);
    fake.Script({c.script});
    int lock[2];
    ASSERT_EQ(0, ::pipe2(lock, O_CLOEXEC));
    base::Fd lockRead(lock[0]);
    monitor::EventItem item{monitor::DisplayOff, base::Fd(lock[1])};
    if (c.deadline) item.deadline = Clock::now() + *c.deadline;
    item.suspending = c.suspending;
    Loop loop(ctl);
    LogCapture log;
    loop.Handle(std::move(item));
    Lines lines = log.Messages();
    // Only the retry line of the pause that was taken, if any, between them.
    std::erase_if(lines,
                  [](const std::string& l) { return l.starts_with("openrgb command failed"); });
    EXPECT_EQ((Lines{"display OFF \u2014 disabling LEDs", "error disabling LEDs: " + c.error}),
              lines);
    EXPECT_EQ("A0 01 00 A1", pty.ReadHex(4));
    EXPECT_TRUE(WriterClosed(lockRead.Get()));
    EXPECT_EQ(std::nullopt, loop.RetryDue()) << "nothing is switched before the wake";
  }
}

// A failed switch is tried again, one try per round, toward the state wanted
// now, at pauses that double up to the longest: the same failure logs
// nothing, a new one a line, the recovery a line; a newer event replaces the
// retry. The relay's device is a path the test points at a missing file, a
// plain file or the pty.
TEST(DaemonLoopTest, FailedSwitchIsTriedAgain) {
  Pty pty;
  testsupport::TempDir dir;
  const std::string dev = dir.Path() + "/ttyUSB0";
  config::Config cfg;
  cfg.OpenRGB.Enabled = false;
  cfg.Relay.Device = dev;
  controller::Controller ctl = controller::New(cfg);
  Loop loop(ctl, RetryPauses{std::chrono::seconds(1000), std::chrono::seconds(3000)});
  const std::string missing =
      "relay: relay open " + dev + ": open " + dev + ": No such file or directory";
  // When the next round is due, as a pause from the time it was set.
  auto dueIn = [&](Clock::time_point before, Clock::time_point after) -> std::string {
    auto due = loop.RetryDue();
    if (!due) return "none";
    for (int s : {1000, 2000, 3000}) {
      if (*due >= before + std::chrono::seconds(s) && *due <= after + std::chrono::seconds(s)) {
        return std::to_string(s) + "s";
      }
    }
    return "other";
  };
  auto step = [&](auto&& action) {
    LogCapture log;
    Clock::time_point before = Clock::now();
    action();
    Clock::time_point after = Clock::now();
    return std::pair{log.Messages(), dueIn(before, after)};
  };
  using Step = std::pair<Lines, std::string>;

  EXPECT_EQ((Step{{"display OFF \u2014 disabling LEDs", "error disabling LEDs: [" + missing + "]"},
                  "1000s"}),
            step([&] {
              loop.Handle({monitor::DisplayOff, base::Fd()});
            }));
  EXPECT_EQ((Step{{}, "2000s"}), step([&] { loop.Retry(); })) << "the same failure: no line";
  dir.Write("ttyUSB0", "");
  EXPECT_EQ((Step{{"error disabling LEDs on retry: [relay: relay serial config: Inappropriate "
                   "ioctl for device]"},
                  "3000s"}),
            step([&] { loop.Retry(); }));
  EXPECT_EQ((Step{{}, "3000s"}), step([&] { loop.Retry(); })) << "the pause stays at the longest";
  EXPECT_EQ("", pty.ReadHex(1, milliseconds(100)));
  ASSERT_EQ(0, std::remove(dev.c_str()));
  ASSERT_EQ(0, ::symlink(pty.Path().c_str(), dev.c_str()));
  EXPECT_EQ((Step{{"relay: retry worked, LEDs disabled"}, "none"}), step([&] { loop.Retry(); }));
  EXPECT_EQ("A0 01 00 A1", pty.ReadHex(4));

  // A newer event sets the state wanted: the retry after it switches on.
  ASSERT_EQ(0, std::remove(dev.c_str()));
  EXPECT_EQ((Step{{"display ON \u2014 enabling LEDs", "error enabling LEDs: [" + missing + "]"},
                  "1000s"}),
            step([&] {
              loop.Handle({monitor::DisplayOn, base::Fd()});
            }));
  ASSERT_EQ(0, ::symlink(pty.Path().c_str(), dev.c_str()));
  EXPECT_EQ((Step{{"relay: retry worked, LEDs enabled"}, "none"}), step([&] { loop.Retry(); }));
  EXPECT_EQ("A0 01 01 A2", pty.ReadHex(4));
  // An event that switches replaces a retry that is due.
  ASSERT_EQ(0, std::remove(dev.c_str()));
  EXPECT_EQ("1000s", step([&] { loop.Handle({monitor::DisplayOff, base::Fd()}); }).second);
  ASSERT_EQ(0, ::symlink(pty.Path().c_str(), dev.c_str()));
  EXPECT_EQ((Step{{"display ON \u2014 enabling LEDs"}, "none"}), step([&] {
              loop.Handle({monitor::DisplayOn, base::Fd()});
            }));
  EXPECT_EQ("A0 01 01 A2", pty.ReadHex(4));
}

// One try per round: a round runs the failing command once, with no pause
// and no retry line, whatever the command's own retries would be.
TEST(DaemonLoopTest, ARoundIsOneTry) {
  testsupport::FakeOpenRGB fake;
  testsupport::ScopedEnv path("PATH", fake.Dir() + ":/usr/bin:/bin");
  config::Config cfg;
  cfg.Relay.Enabled = false;
  controller::Controller ctl = controller::New(cfg, openrgb::Options{milliseconds(10)});
  fake.Script({"exit 1", "exit 1", "exit 1", "exit 1", "exit 1", "exit 0"});
  Loop loop(ctl);
  LogCapture log;
  loop.Handle({monitor::DisplayOn, base::Fd()});  // four runs
  ASSERT_NE(std::nullopt, loop.RetryDue());
  loop.Retry();  // one run, failing as before
  ASSERT_NE(std::nullopt, loop.RetryDue());
  loop.Retry();  // one run, which works
  EXPECT_EQ(std::nullopt, loop.RetryDue());
  Lines lines = log.Messages();
  ASSERT_EQ(6u, lines.size()) << testing::PrintToString(lines);
  EXPECT_EQ("openrgb: retry worked, LEDs enabled", lines.back());
  const auto color = testsupport::ColorArgs("localhost:6742", "FFFFFF");
  EXPECT_EQ(std::vector<std::vector<std::string>>({testsupport::ProbeArgs("localhost:6742"), color,
                                                   color, color, color, color, color}),
            fake.Calls());
}

// A round is short whatever the output's own time limit: a hanging run is
// killed when the round's time is up, so an event is not held up for long.
TEST(DaemonLoopTest, ARoundEndsInTime) {
  testsupport::FakeOpenRGB fake;
  testsupport::ScopedEnv path("PATH", fake.Dir() + ":/usr/bin:/bin");
  config::Config cfg;
  cfg.Relay.Enabled = false;
  // A run may take a minute; the switch's pauses are short.
  controller::Controller ctl =
      controller::New(cfg, openrgb::Options{milliseconds(10), milliseconds(60000)});
  fake.Script({"exit 1", "exit 1", "exit 1", "exit 1", "exec sleep 60"});
  Loop loop(ctl);
  LogCapture log;
  loop.Handle({monitor::DisplayOn, base::Fd()});
  loop.Retry();
  Lines lines = log.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      "error enabling LEDs on retry: [openrgb: openrgb [--mode static --color FFFFFF]: signal: "
      "killed\n]",
      lines.back());
  EXPECT_NE(std::nullopt, loop.RetryDue());
}

// After a reload the loop switches through the new controller: an output
// that failed with the old settings is tried again with the new ones, and
// the state wanted stays.
TEST(DaemonLoopTest, RetriesGoToTheControllerInUse) {
  Pty pty;
  config::Config old;
  old.OpenRGB.Enabled = false;
  old.Relay.Device = "/nonexistent/tty";
  controller::Controller oldCtl = controller::New(old);
  Loop loop(oldCtl, RetryPauses{std::chrono::seconds(1000), std::chrono::seconds(3000)});
  loop.Handle({monitor::DisplayOff, base::Fd()});
  ASSERT_TRUE(loop.RetryDue());

  config::Config fixed = old;
  fixed.Relay.Device = pty.Path();
  fixed.Relay.Channel = 2;
  controller::Controller ctl = controller::New(fixed);
  loop.Use(ctl);
  LogCapture log;
  loop.Retry();
  EXPECT_EQ((Lines{"relay: retry worked, LEDs disabled"}), log.Messages());
  EXPECT_EQ("A0 02 00 A2", pty.ReadHex(4));
  EXPECT_FALSE(loop.RetryDue());
  loop.Handle({monitor::DisplayOn, base::Fd()});
  EXPECT_EQ("A0 02 01 A3", pty.ReadHex(4));
}

// A reload brings the retry of what failed forward to now, with the pauses
// begun again from the first (a round that fails again waits the first
// pause); nothing failed, it changes nothing.
TEST(DaemonLoopTest, AReloadMakesTheRetryDueNow) {
  config::Config old;
  old.OpenRGB.Enabled = false;
  old.Relay.Device = "/nonexistent/tty";
  controller::Controller ctl = controller::New(old);
  const RetryPauses pauses{std::chrono::seconds(1000), std::chrono::seconds(3000)};
  Loop loop(ctl, pauses);
  loop.Reloaded();
  EXPECT_FALSE(loop.RetryDue());
  loop.Handle({monitor::DisplayOff, base::Fd()});
  ASSERT_TRUE(loop.RetryDue());
  EXPECT_GT(*loop.RetryDue(), Clock::now() + std::chrono::seconds(900));
  loop.Reloaded();
  ASSERT_TRUE(loop.RetryDue());
  EXPECT_LE(*loop.RetryDue(), Clock::now());
  loop.Retry();
  ASSERT_TRUE(loop.RetryDue());
  const auto wait = *loop.RetryDue() - Clock::now();
  EXPECT_GT(wait, std::chrono::seconds(900));
  EXPECT_LE(wait, pauses.first);
}

// The next event cuts the OpenRGB part of a switch short, wherever it is:
// the start-up probe, a running `openrgb`, a retry round. Each cut is one line
// and no error; the relay still switches; the output is tried again toward
// the state wanted, and the probe that was cut comes again first.
TEST(DaemonLoopTest, SwitchCutShortByTheNextEvent) {
  Pty pty;
  testsupport::FakeOpenRGB fake;
  testsupport::ScopedEnv path("PATH", fake.Dir() + ":/usr/bin:/bin");
  config::Config cfg;
  cfg.Relay.Device = pty.Path();
  LogCapture log;
  controller::Controller ctl =
      controller::New(cfg, openrgb::Options{milliseconds(10), milliseconds(60000)},
                      controller::Probe::kInFirstSwitch);
  Loop loop(ctl, RetryPauses{std::chrono::seconds(1000), std::chrono::seconds(1000)});
  std::stop_source waiting;  // an event is there already
  waiting.request_stop();
  loop.Startup(waiting.get_token());
  EXPECT_EQ("A0 01 01 A2", pty.ReadHex(4));
  EXPECT_NE(std::nullopt, loop.RetryDue());
  loop.Retry(waiting.get_token());
  EXPECT_EQ(0u, fake.Calls().size()) << "a run after the stop";

  fake.Script({"exit 0", "exec sleep 60"});
  std::stop_source next;
  std::thread event([&] {
    EXPECT_TRUE(testsupport::Eventually([&] { return fake.Calls().size() == 2; }));
    next.request_stop();
  });
  loop.Handle({monitor::DisplayOff, base::Fd()}, next.get_token());
  event.join();
  EXPECT_EQ("A0 01 00 A1", pty.ReadHex(4));
  EXPECT_NE(std::nullopt, loop.RetryDue());
  fake.Script({"exit 0"});
  loop.Retry();
  EXPECT_EQ(std::nullopt, loop.RetryDue());
  EXPECT_EQ(
      (Lines{"relay: configured on " + pty.Path() + " channel 1", "startup \u2014 enabling LEDs",
             "openrgb: enabling LEDs at startup cut short by a newer event",
             "openrgb: retry cut short by a newer event", "display OFF \u2014 disabling LEDs",
             "openrgb: connected via CLI", "openrgb: disabling LEDs cut short by a newer event",
             "openrgb: retry worked, LEDs disabled"}),
      log.Messages());
  const auto off = testsupport::ColorArgs("localhost:6742", "000000");
  EXPECT_EQ(
      std::vector<std::vector<std::string>>({testsupport::ProbeArgs("localhost:6742"), off, off}),
      fake.Calls());
}

// A sleep's switch-off cut short by the next event hands its lock and
// deadline on: to the next DisplayOff (a screen lock right after the sleep),
// which releases it once its own switch-off is over, or to a DisplayOn (the
// wake), which lets it go at once.
TEST(DaemonLoopTest, SwitchOffCutShortPassesTheSleepLockOn) {
  Pty pty;
  testsupport::FakeOpenRGB fake;
  testsupport::ScopedEnv path("PATH", fake.Dir() + ":/usr/bin:/bin");
  config::Config cfg;
  cfg.Relay.Device = pty.Path();
  controller::Controller ctl = controller::New(cfg, openrgb::Options{milliseconds(10)});
  std::stop_source waiting;  // the next event is there already
  waiting.request_stop();
  for (monitor::Event next : {monitor::DisplayOff, monitor::DisplayOn}) {
    SCOPED_TRACE(next);
    Loop loop(ctl);
    int lock[2];
    ASSERT_EQ(0, ::pipe2(lock, O_CLOEXEC));
    base::Fd lockRead(lock[0]);
    LogCapture log;
    loop.Handle(
        {monitor::DisplayOff, base::Fd(lock[1]), Clock::now() + std::chrono::seconds(60), true},
        waiting.get_token());
    EXPECT_EQ("A0 01 00 A1", pty.ReadHex(4));
    EXPECT_FALSE(WriterClosed(lockRead.Get())) << "released before the lights are off";
    // The next switch's `openrgb` lasts until the test lets it go.
    fake.Script(
        {"touch \"$d/begun\"; i=0; while [ ! -e \"$d/go\" ] && [ $i -lt 2000 ]; do "
         "sleep 0.01; i=$((i+1)); done"});
    std::thread handler([&] { loop.Handle({next, base::Fd()}); });
    EXPECT_EQ(next == monitor::DisplayOff ? "A0 01 00 A1" : "A0 01 01 A2", pty.ReadHex(4));
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return ::access((fake.Dir() + "/begun").c_str(), F_OK) == 0; }));
    // Held while the switch-off runs; let go at once by the wake.
    EXPECT_EQ(next == monitor::DisplayOn, WriterClosed(lockRead.Get()));
    std::ofstream(fake.Dir() + "/go").close();
    handler.join();
    std::remove((fake.Dir() + "/go").c_str());
    std::remove((fake.Dir() + "/begun").c_str());
    EXPECT_TRUE(WriterClosed(lockRead.Get()));
    EXPECT_EQ(std::nullopt, loop.RetryDue());
    const std::string word =
        next == monitor::DisplayOff ? "OFF \u2014 disabling" : "ON \u2014 enabling";
    EXPECT_EQ(
        (Lines{"display OFF \u2014 disabling LEDs",
               "openrgb: disabling LEDs cut short by a newer event", "display " + word + " LEDs"}),
        log.Messages());
  }
}

// DisplayLocked: the relay off and OpenRGB in the lock screen's look (with
// the openrgb program, the colour scaled, or the lock screen's colour), which
// gives way to off once locked_for has passed; with locked_for 0 it stays,
// and with the look "off" DisplayLocked is a switch-off.
TEST(DaemonLoopTest, TheLockScreensLookThenOffAfterLockedFor) {
  struct Case {
    const char* name;
    config::LockedSetting locked;
    int64_t lockedFor;
    const char* line;
    const char* color;  // what the lock screen gets
    bool thenOff;       // locked_for ends it
  } cases[] = {
      {"dimmed, for a second",
       {config::LockedLook::kDim, ""},
       1,
       "display LOCKED \u2014 LEDs to the lock screen's look",
       "331A00",
       true},
      {"a colour, until the unlock",
       {config::LockedLook::kColor, "2040FF"},
       0,
       "display LOCKED \u2014 LEDs to the lock screen's look",
       "2040FF",
       false},
      {"off", {}, 1, "display LOCKED \u2014 disabling LEDs", "000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    testsupport::FakeOpenRGB fake;
    testsupport::ScopedEnv path("PATH", fake.Dir() + ":/usr/bin:/bin");
    config::Config cfg;
    cfg.Relay.Device = pty.Path();
    cfg.OpenRGB.Color = "FF8000";
    cfg.OpenRGB.Locked = c.locked;
    cfg.OpenRGB.LockedFor = c.lockedFor;
    controller::Controller ctl = controller::New(cfg);
    fake.Script({"exit 0"});
    Loop loop(ctl);
    LogCapture log;
    loop.Handle({monitor::DisplayLocked, base::Fd()});
    EXPECT_EQ("A0 01 00 A1", pty.ReadHex(4));
    Lines want = {c.line};
    std::vector<std::vector<std::string>> calls = {
        testsupport::ProbeArgs("localhost:6742"),
        testsupport::ColorArgs("localhost:6742", c.color)};
    EXPECT_EQ(want, log.Lines());
    EXPECT_EQ(calls, fake.Calls());
    EXPECT_EQ(std::nullopt, loop.RetryDue());
    if (c.thenOff) {
      ASSERT_NE(std::nullopt, loop.NextDue());
      loop.Due();  // not due yet: nothing
      EXPECT_EQ(want, log.Lines());
      ASSERT_TRUE(testsupport::Eventually([&] { return Clock::now() >= *loop.NextDue(); }));
      loop.Due();
      want.push_back("locked for 1s \u2014 disabling LEDs");
      calls.push_back(testsupport::ColorArgs("localhost:6742", "000000"));
      EXPECT_EQ("A0 01 00 A1", pty.ReadHex(4));
      EXPECT_EQ(want, log.Lines());
      EXPECT_EQ(calls, fake.Calls());
    }
    EXPECT_EQ(std::nullopt, loop.NextDue());
    // An event ends the lock screen's look, and its time with it.
    loop.Handle({monitor::DisplayLocked, base::Fd()});
    loop.Handle({monitor::DisplayOn, base::Fd()});
    EXPECT_EQ(std::nullopt, loop.NextDue());
  }
}

}  // namespace
}  // namespace daemon_loop
