// The Wayland idle watcher of the monitor, against the stand-in compositor
// (ext_idle_notifier_v1, and org_kde_kwin_idle on request) and against
// Debian's sway run headless (org_kde_kwin_idle).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "monitor/monitor.hpp"
#include "support/compositor.hpp"
#include "support/fake_logind.hpp"
#include "support/log_capture.hpp"
#include "support/monitor_run.hpp"
#include "support/test_bus.hpp"

namespace monitor {
namespace {

using testsupport::Eventually;
using testsupport::FakeCompositor;
using testsupport::ScopedEnv;

using Lines = std::vector<std::string>;

constexpr char kIdle[] = "idle monitor: idle";
constexpr char kResumed[] = "idle monitor: resumed";

// A monitor with the idle watcher (and whatever else `method` names), its log
// captured, pointed at a compositor's runtime directory and display. The
// session bus is none unless a test sets one, so that a watcher that asks
// the user manager never reaches the machine's.
struct IdleHarness : testsupport::MonitorRun {
  ScopedEnv env;

  IdleHarness(const std::string& runtimeDir, const std::string& display) {
    env.Set("XDG_RUNTIME_DIR", runtimeDir);
    env.Set("WAYLAND_DISPLAY", display);
    env.Unset("WAYLAND_SOCKET");
    env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  }

  void Start(int64_t timeoutSeconds, const std::string& method = "idle") {
    cfg.Monitor.IdleTimeout = timeoutSeconds;
    MonitorRun::Start(method);
  }

  ~IdleHarness() { Stop(); }
};

// Idle and resumed as the compositor reports them, each logged before its
// event; activity with nothing idle sends nothing (the next idle's
// DisplayOff is the next event).
TEST(IdleWatcherTest, IdleAndResumedFromExtIdleNotify) {
  FakeCompositor comp;
  ASSERT_TRUE(comp.Ok()) << comp.Error();
  IdleHarness h(comp.RuntimeDir(), comp.Display());
  h.Start(300);
  const std::string listening = "idle monitor: listening (ext-idle-notify, 300s)";
  ASSERT_TRUE(h.log->WaitForLine(listening));
  ASSERT_TRUE(Eventually([&] { return comp.Command("list") == "ext:300000:active"; }));
  struct Step {
    const char* command;
    std::optional<Event> want;  // nullopt: none
    const char* line;
  } steps[] = {
      {"idle", DisplayOff, kIdle}, {"resume", DisplayOn, kResumed}, {"resume", std::nullopt, ""},
      {"idle", DisplayOff, kIdle}, {"idle", std::nullopt, ""},      {"resume", DisplayOn, kResumed},
  };
  Lines want = {listening};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    ASSERT_EQ("ok", comp.Command(s.command));
    if (!s.want) continue;
    EXPECT_EQ(s.want, h.Next());
    want.push_back(s.line);
    EXPECT_EQ(want, h.log->Lines());
  }
  EXPECT_EQ(0u, h.events.Size());
  EXPECT_EQ("ext:300000:active", comp.Command("list"));
}

// What the compositor offers decides the protocol; with neither, or without
// a seat, one line says so and the connection is closed.
TEST(IdleWatcherTest, ProtocolFollowsTheGlobalsOffered) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string notification;  // as the stand-in lists it; "" when not watching
  } cases[] = {
      {{}, "idle monitor: listening (ext-idle-notify, 5s)", "ext:5000:active"},
      {{"--kde"}, "idle monitor: listening (ext-idle-notify, 5s)", "ext:5000:active"},
      {{"--no-ext", "--kde"}, "idle monitor: listening (kde-idle, 5s)", "kde:5000:active"},
      {{"--no-ext"},
       "idle monitor: not watching: the compositor offers neither ext_idle_notifier_v1 nor "
       "org_kde_kwin_idle",
       ""},
      {{"--no-seat"}, "idle monitor: not watching: the compositor offers no seat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakeCompositor comp(c.args);
    ASSERT_TRUE(comp.Ok()) << comp.Error();
    IdleHarness h(comp.RuntimeDir(), comp.Display());
    h.Start(5);
    ASSERT_TRUE(h.log->WaitForLines(1));
    EXPECT_EQ((Lines{c.line}), h.log->Lines());
    if (c.notification.empty()) {
      EXPECT_TRUE(Eventually([&] { return comp.Command("clients") == "0"; }));
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return comp.Command("list") == c.notification; }));
    ASSERT_EQ("ok", comp.Command("idle"));
    EXPECT_EQ(DisplayOff, h.Next());
    EXPECT_EQ((Lines{c.line, kIdle}), h.log->Lines());
  }
}

TEST(IdleWatcherTest, NoDisplayIsOneLine) {
  testsupport::TempDir empty;
  struct Case {
    std::optional<std::string> runtimeDir, display;
    std::string line;
  } cases[] = {
      {empty.Path(), "wayland-7",
       "idle monitor: cannot connect to Wayland display \"wayland-7\": No such file or directory"},
      {empty.Path(), std::nullopt,
       "idle monitor: cannot connect to Wayland display \"wayland-0\": No such file or directory"},
      {std::nullopt, "wayland-1",
       "idle monitor: cannot connect to Wayland display \"wayland-1\": XDG_RUNTIME_DIR is not "
       "set"},
      {std::nullopt, empty.Path() + "/wayland-1",
       "idle monitor: cannot connect to Wayland display \"" + empty.Path() +
           "/wayland-1\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    IdleHarness h("", "");
    c.runtimeDir ? h.env.Set("XDG_RUNTIME_DIR", *c.runtimeDir) : h.env.Unset("XDG_RUNTIME_DIR");
    c.display ? h.env.Set("WAYLAND_DISPLAY", *c.display) : h.env.Unset("WAYLAND_DISPLAY");
    h.Start(60);
    ASSERT_TRUE(h.log->WaitForLines(1));
    h.Stop();
    EXPECT_EQ((Lines{c.line}), h.log->Lines());
  }
}

// "all" takes the idle watcher in only with a timeout; "idle" without one
// says why it does not watch.
TEST(IdleWatcherTest, TimeoutZeroStartsNoIdleWatcher) {
  FakeCompositor comp;
  ASSERT_TRUE(comp.Ok()) << comp.Error();
  {
    IdleHarness h(comp.RuntimeDir(), comp.Display());
    h.Start(0, "idle");
    ASSERT_TRUE(h.log->WaitForLines(1));
    EXPECT_EQ((Lines{"idle monitor: not watching: idle_timeout is 0"}), h.log->Lines());
  }
  {
    // The other watchers have no buses here and say so; the idle watcher
    // says nothing and never connects.
    IdleHarness h(comp.RuntimeDir(), comp.Display());
    testsupport::TempDir none;
    h.env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + none.Path() + "/s");
    h.env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + none.Path() + "/s");
    h.Start(0, "all");
    ASSERT_TRUE(h.log->WaitForLines(2));
    h.Stop();
    EXPECT_EQ(2u, h.log->Lines().size());
    EXPECT_EQ("0", comp.Command("clients"));
  }
}

// A compositor that goes away ends the idle watcher with one line; the sleep
// watcher goes on.
TEST(IdleWatcherTest, CompositorGoneEndsOnlyTheIdleWatcher) {
  FakeCompositor comp;
  ASSERT_TRUE(comp.Ok()) << comp.Error();
  testsupport::TestBus session(testsupport::BusType::Session);
  testsupport::TestBus system(testsupport::BusType::System);
  ASSERT_TRUE(session.Ok() && system.Ok());
  testsupport::FakeLogind logind(system);
  ASSERT_TRUE(logind.Ok());
  IdleHarness h(comp.RuntimeDir(), comp.Display());
  h.env.Set("DBUS_SESSION_BUS_ADDRESS", session.Address());
  h.env.Set("DBUS_SYSTEM_BUS_ADDRESS", system.Address());
  h.Start(300, "all");
  const std::string listening = "idle monitor: listening (ext-idle-notify, 300s)";
  ASSERT_TRUE(h.log->WaitForLine(listening));
  ASSERT_TRUE(h.log->WaitForLine("logind monitor: listening for PrepareForSleep signals"));
  ASSERT_TRUE(h.log->WaitForLine("screensaver monitor: listening for ActiveChanged signals"));
  comp.Command("exit");
  const std::string lost = "idle monitor: Wayland connection lost: Broken pipe";
  ASSERT_TRUE(h.log->WaitForLine(lost));
  ASSERT_TRUE(logind.PrepareForSleep(true));
  EXPECT_EQ(DisplayOff, h.Next());
  Lines lines = h.log->Lines();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ(lost, lines[3]);
  EXPECT_EQ("logind monitor: system preparing to sleep", lines[4]);
  EXPECT_EQ(0u, h.events.Size());
}

// Short pauses between tries, for the tests that follow a display.
constexpr ReconnectPauses kShortPauses{std::chrono::milliseconds(20),
                                       std::chrono::milliseconds(100)};

// Started before the compositor (no socket yet): the first try's failure is
// one line, the tries after it are quiet, and the compositor is followed
// once it listens.
TEST(IdleWatcherTest, CompositorStartedLaterIsFollowed) {
  FakeCompositor comp({}, false);
  IdleHarness h(comp.RuntimeDir(), comp.Display());
  h.pauses = kShortPauses;
  h.Start(300);
  const std::string noSocket =
      "idle monitor: cannot connect to Wayland display \"wayland-test\": No such file or "
      "directory";
  ASSERT_TRUE(h.log->WaitForLine(noSocket));
  ASSERT_TRUE(comp.Start()) << comp.Error();
  const std::string listening = "idle monitor: listening (ext-idle-notify, 300s)";
  ASSERT_TRUE(h.log->WaitForLine(listening));
  ASSERT_TRUE(Eventually([&] { return comp.Command("list") == "ext:300000:active"; }));
  ASSERT_EQ("ok", comp.Command("idle"));
  EXPECT_EQ(DisplayOff, h.Next());
  EXPECT_EQ((Lines{noSocket, listening, kIdle}), h.log->Lines());
}

// A compositor that goes away (exits, or is killed and leaves its socket
// behind) is followed again once it is back; its idleness counts as before.
// One that ends the connection with a protocol error is reported with it,
// and a new connection follows at once.
TEST(IdleWatcherTest, CompositorBackIsFollowedAgain) {
  const std::string lost = "idle monitor: Wayland connection lost: Broken pipe";
  struct Case {
    const char* name;
    std::function<void(FakeCompositor&)> end;
    bool restart;  // the compositor is started again
    Lines lines;   // from the loss to listening again
  } cases[] = {
      {"exit", [](FakeCompositor& c) { c.Command("exit"); }, true, {lost}},
      {"killed", [](FakeCompositor& c) { c.Kill(); }, true, {lost}},
      {"protocol error",
       [](FakeCompositor& c) { ASSERT_EQ("ok", c.Command("error")); },
       false,
       {"idle monitor: libwayland: wl_display@1: error 3: fake-compositor: told to fail",
        "idle monitor: Wayland connection lost: protocol error 3 on wl_display@1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCompositor comp;
    ASSERT_TRUE(comp.Ok()) << comp.Error();
    IdleHarness h(comp.RuntimeDir(), comp.Display());
    h.pauses = kShortPauses;
    h.Start(300);
    const std::string listening = "idle monitor: listening (ext-idle-notify, 300s)";
    ASSERT_TRUE(h.log->WaitForLine(listening));
    ASSERT_TRUE(Eventually([&] { return comp.Command("list") == "ext:300000:active"; }));
    c.end(comp);
    ASSERT_TRUE(h.log->WaitForLine(c.lines.back()));
    if (c.restart) {
      ASSERT_TRUE(comp.Start()) << comp.Error();
    }
    const std::string again = "idle monitor: listening again (ext-idle-notify, 300s)";
    ASSERT_TRUE(h.log->WaitForLine(again));
    ASSERT_TRUE(Eventually([&] { return comp.Command("list") == "ext:300000:active"; }));
    ASSERT_EQ("ok", comp.Command("idle"));
    EXPECT_EQ(DisplayOff, h.Next());
    ASSERT_EQ("ok", comp.Command("resume"));
    EXPECT_EQ(DisplayOn, h.Next());
    Lines want = {listening};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    want.insert(want.end(), {again, kIdle, kResumed});
    EXPECT_EQ(want, h.log->Lines());
  }
}

// With no display in the daemon's environment, each try asks the user
// manager's (systemd's Environment, here python3-dbusmock's systemd on a
// private session bus): before the compositor has put WAYLAND_DISPLAY there
// the try goes to libwayland's default and fails; the next try after it is
// there follows it.
TEST(IdleWatcherTest, DisplayFromTheUserManagersEnvironment) {
  FakeCompositor comp;
  ASSERT_TRUE(comp.Ok()) << comp.Error();
  testsupport::TestBus session(testsupport::BusType::Session);
  ASSERT_TRUE(session.Ok()) << session.Error();
  auto systemd = testsupport::StartDbusmock(session, {"--session", "--template", "systemd"});
  ASSERT_TRUE(testsupport::WaitForName(session, "org.freedesktop.systemd1"));
  auto setEnvironment = [&](const std::string& value, const char* method) {
    std::vector<std::string> argv = {"gdbus",
                                     "call",
                                     session.BusFlag(),
                                     "-d",
                                     "org.freedesktop.systemd1",
                                     "-o",
                                     "/org/freedesktop/systemd1",
                                     "-m",
                                     method,
                                     "org.freedesktop.systemd1.Manager",
                                     "Environment",
                                     value};
    return session.Run(argv);
  };
  auto r =
      setEnvironment("<@as ['HOME=/nonexistent', 'XDG_RUNTIME_DIR=" + comp.RuntimeDir() + "']>",
                     "org.freedesktop.DBus.Mock.AddProperty");
  ASSERT_EQ(0, r.status) << r.output;
  IdleHarness h(comp.RuntimeDir(), "");
  h.env.Unset("WAYLAND_DISPLAY");
  h.env.Set("DBUS_SESSION_BUS_ADDRESS", session.Address());
  h.pauses = kShortPauses;
  h.Start(300);
  const std::string noDisplay =
      "idle monitor: cannot connect to Wayland display \"wayland-0\": No such file or directory";
  ASSERT_TRUE(h.log->WaitForLine(noDisplay));
  r = setEnvironment("<@as ['HOME=/nonexistent', 'WAYLAND_DISPLAY=" + comp.Display() + "']>",
                     "org.freedesktop.DBus.Properties.Set");
  ASSERT_EQ(0, r.status) << r.output;
  const std::string listening = "idle monitor: listening (ext-idle-notify, 300s)";
  ASSERT_TRUE(h.log->WaitForLine(listening));
  ASSERT_EQ("ok", comp.Command("idle"));
  EXPECT_EQ(DisplayOff, h.Next());
  EXPECT_EQ((Lines{noDisplay, listening, kIdle}), h.log->Lines());
}

// A socket that takes the connection and never speaks Wayland: one line once
// the first round trip has gone unanswered for the call time limit, the
// connection closed, and later tries (quiet while the display stays silent).
TEST(IdleWatcherTest, SilentDisplayIsOneLineAndTriedAgain) {
  testsupport::TempDir dir;
  testsupport::SilentDisplay silent(dir.Path(), "wayland-silent");
  ASSERT_TRUE(silent.Ok());
  IdleHarness h(dir.Path(), "wayland-silent");
  h.callTimeoutUsec = 200'000;
  h.pauses = kShortPauses;
  h.Start(300);
  ASSERT_TRUE(silent.Accept());
  const std::string line =
      "idle monitor: Wayland display \"wayland-silent\" did not answer within 200ms";
  ASSERT_TRUE(h.log->WaitForLine(line));
  EXPECT_TRUE(Eventually([&] { return silent.ClosedByClient() == 1; }));
  ASSERT_TRUE(silent.Accept());
  ASSERT_TRUE(silent.Accept());
  EXPECT_TRUE(Eventually([&] { return silent.ClosedByClient() >= 2; }));
  h.Stop();
  EXPECT_EQ((Lines{line}), h.log->Lines());
}

// Debian 12's sway 1.7 offers org_kde_kwin_idle only. Its seat goes idle
// after the timeout; a cursor moved through its IPC counts as activity.
TEST(IdleWatcherTest, SwayHeadless) {
  testsupport::Sway sway;
  if (!sway.Ok()) GTEST_SKIP() << sway.Error();
  IdleHarness h(sway.RuntimeDir(), sway.Display());
  h.Start(1);
  const std::string listening = "idle monitor: listening (kde-idle, 1s)";
  ASSERT_TRUE(h.log->WaitForLine(listening));
  EXPECT_EQ(DisplayOff, h.Next());
  auto r = sway.Msg({"seat", "seat0", "cursor", "move", "1", "1"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(DisplayOn, h.Next());
  EXPECT_EQ(DisplayOff, h.Next());
  EXPECT_EQ((Lines{listening, kIdle, kResumed, kIdle}), h.log->Lines());
  sway.Kill();
  ASSERT_TRUE(h.log->WaitForLines(5));
  EXPECT_EQ("idle monitor: Wayland connection lost: Broken pipe", h.log->Lines()[4]);
}

}  // namespace
}  // namespace monitor
