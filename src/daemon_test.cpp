#include "daemon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/pty.hpp"

namespace daemon_loop {
namespace {

using testsupport::LogCapture;
using testsupport::Pty;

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

}  // namespace
}  // namespace daemon_loop
