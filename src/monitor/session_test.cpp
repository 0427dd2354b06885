// The logind watcher's following of the user's session (Lock, Unlock,
// LockedHint), against python3-dbusmock's logind template on a private
// system bus, and with the idle watcher against the stand-in compositor for
// the activity after a lock.
#include <gtest/gtest.h>

#include <optional>

#include "monitor/monitor.hpp"
#include "support/compositor.hpp"
#include "support/log_capture.hpp"
#include "support/monitor_run.hpp"
#include "support/test_bus.hpp"

namespace monitor {
namespace {

using testsupport::BusType;
using testsupport::Eventually;
using testsupport::Peer;
using testsupport::ScopedEnv;
using testsupport::TestBus;

using Lines = std::vector<std::string>;

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kListening[] = "logind monitor: listening for PrepareForSleep signals";
constexpr char kSessionPath[] = "/org/freedesktop/login1/session/c1";
constexpr char kLocked[] = "logind monitor: session locked";
constexpr char kUnlocked[] = "logind monitor: session unlocked";

// A monitor against a private system bus with dbusmock's logind, holding
// session c1 (and c2). GetSession("auto") answers as logind does: with the
// path of the caller's session, here c1 (the template alone would answer
// /session/auto, where logind never sends anything), or, with noSession,
// logind's error for a caller without one.
struct SessionHarness : testsupport::MonitorRun {
  TestBus session{BusType::Session};
  TestBus system{BusType::System};
  ScopedEnv env;
  std::optional<testsupport::Child> logind;
  bool ok = false;

  explicit SessionHarness(bool noSession = false) {
    if (!session.Ok() || !system.Ok()) return;
    env.Set("DBUS_SESSION_BUS_ADDRESS", session.Address());
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", system.Address());
    logind.emplace(testsupport::StartDbusmock(system, {"--template", "logind"}));
    if (!testsupport::WaitForName(system, kLogin1)) return;
    std::string code = noSession
                           ? "raise dbus.exceptions.DBusException(\"Caller does not belong to any "
                             "known session and doesn't own any suitable session.\", "
                             "name='org.freedesktop.login1.NoSessionForPID')"
                           : "ret = '/org/freedesktop/login1/session/' + ('c1' if args[0] == "
                             "'auto' else args[0])";
    ok = Mock("AddSession", {"c1", "seat0", "1000", "user", "true"}) &&
         Mock("AddSession", {"c2", "seat0", "1001", "other", "false"}) &&
         Mock("AddMethod", {"org.freedesktop.login1.Manager", "GetSession", "s", "o", code});
  }

  bool Mock(const std::string& method, const std::vector<std::string>& args) {
    return Call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock." + method, args);
  }

  // A method of logind's mock, as gdbus calls it.
  bool Call(const std::string& path, const std::string& method,
            const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"gdbus", "call", "--system", "-d",  kLogin1,
                                     "-o",    path,   "-m",       method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = system.Run(argv);
    EXPECT_EQ(0, r.status) << r.output;
    return r.status == 0;
  }

  // The session's three match rules are in (the last one added is
  // PropertiesChanged's), as the bus daemon's statistics show them.
  bool SessionFollowed() {
    std::string last;
    bool in = Eventually([&] {
      auto r = system.Run({"gdbus", "call", "--system", "-d", "org.freedesktop.DBus", "-o",
                           "/org/freedesktop/DBus", "-m",
                           "org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"});
      last = r.output;
      return r.output.find(
                 "member='PropertiesChanged',path='/org/freedesktop/login1/session/"
                 "c1',sender='org.freedesktop.login1',arg0='org.freedesktop.login1."
                 "Session'") != std::string::npos;
    });
    if (!in) ADD_FAILURE() << last;
    return in;
  }

  ~SessionHarness() { Stop(); }
};

// Unlock always switches, Lock unless LockedHint reported the lock already;
// LockedHint switches only where it reports a change of the state the last
// Lock, Unlock or hint left. A step without an event is proven taken by the
// next step's event.
TEST(SessionWatcherTest, LockUnlockAndLockedHint) {
  SessionHarness h;
  ASSERT_TRUE(h.ok);
  h.Start("logind");
  ASSERT_TRUE(h.log->WaitForLine(kListening));
  ASSERT_TRUE(h.SessionFollowed());
  struct Step {
    const char* method;
    const char* arg;
    std::optional<Event> want;
  } steps[] = {
      {"Lock", nullptr, DisplayOff},
      {"SetLockedHint", "true", std::nullopt},
      {"SetLockedHint", "false", DisplayOn},
      {"Unlock", nullptr, DisplayOn},
      {"SetLockedHint", "false", std::nullopt},
      {"SetLockedHint", "true", DisplayOff},
      {"Lock", nullptr, std::nullopt},  // the hint reported the lock already
      {"Unlock", nullptr, DisplayOn},
      {"SetLockedHint", "false", std::nullopt},
      {"Lock", nullptr, DisplayOff},
  };
  Lines want = {kListening};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + (s.arg ? s.arg : ""));
    std::vector<std::string> args;
    if (s.arg) args.push_back(s.arg);
    ASSERT_TRUE(
        h.Call(kSessionPath, std::string("org.freedesktop.login1.Session.") + s.method, args));
    if (!s.want) continue;
    EXPECT_EQ(s.want, h.Next());
    want.push_back(*s.want == DisplayOff ? kLocked : kUnlocked);
    EXPECT_EQ(want, h.log->Lines());
  }
  EXPECT_EQ(0u, h.events.Size());
}

// Only logind's own signals on the session it named count: a forged Lock or
// LockedHint (broadcast or aimed at the watcher) and logind's signals on
// another session change nothing.
TEST(SessionWatcherTest, OnlyLogindsSignalsOnTheSessionCount) {
  SessionHarness h;
  ASSERT_TRUE(h.ok);
  Peer forger(h.system.Address());
  ASSERT_TRUE(forger.Ok());
  auto before = forger.ListNames();
  h.Start("logind");
  ASSERT_TRUE(h.log->WaitForLine(kListening));
  ASSERT_TRUE(h.SessionFollowed());
  std::string watcher;
  for (const auto& n : forger.ListNames()) {
    if (n[0] == ':' && std::find(before.begin(), before.end(), n) == before.end()) watcher = n;
  }
  ASSERT_FALSE(watcher.empty());
  for (const std::string& dest : {std::string(), watcher}) {
    ASSERT_TRUE(forger.Emit(dest, kSessionPath, "org.freedesktop.login1.Session", "Lock", ""));
    ASSERT_TRUE(forger.Emit(dest, kSessionPath, "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", "sa{sv}as", "org.freedesktop.login1.Session", 1,
                            "LockedHint", "b", 1, 0));
  }
  ASSERT_TRUE(h.Call("/org/freedesktop/login1/session/c2", "org.freedesktop.login1.Session.Lock"));
  ASSERT_TRUE(h.Call("/org/freedesktop/login1/session/c2",
                     "org.freedesktop.login1.Session.SetLockedHint", {"true"}));
  ASSERT_TRUE(h.Call(kSessionPath, "org.freedesktop.login1.Session.Unlock"));
  EXPECT_EQ(DisplayOn, h.Next());
  EXPECT_EQ(0u, h.events.Size());
  EXPECT_EQ((Lines{kListening, kUnlocked}), h.log->Lines());
}

// No session: one line, and sleep and wake are still followed.
TEST(SessionWatcherTest, NoSessionIsOneLine) {
  SessionHarness h(/*noSession=*/true);
  ASSERT_TRUE(h.ok);
  h.Start("logind");
  const std::string none =
      "logind monitor: no session to follow: org.freedesktop.login1.NoSessionForPID: Caller does "
      "not belong to any known session and doesn't own any suitable session.";
  ASSERT_TRUE(h.log->WaitForLine(none)) << testing::PrintToString(h.log->Lines());
  auto r = testsupport::DbusmockPrepareForSleep(h.system, true);
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(DisplayOff, h.Next());
  EXPECT_EQ((Lines{kListening, none, "logind monitor: system preparing to sleep"}), h.log->Lines());
}

// After a Lock the next activity switches on, once, whether or not the idle
// timeout's notification is idle too; an Unlock makes it unneeded.
TEST(SessionWatcherTest, ActivityAfterALockSwitchesOn) {
  testsupport::FakeCompositor comp;
  ASSERT_TRUE(comp.Ok()) << comp.Error();
  SessionHarness h;
  ASSERT_TRUE(h.ok);
  h.env.Set("XDG_RUNTIME_DIR", comp.RuntimeDir());
  h.env.Set("WAYLAND_DISPLAY", comp.Display());
  h.cfg.Monitor.IdleTimeout = 300;
  h.Start("all");
  const std::string idleListening = "idle monitor: listening (ext-idle-notify, 300s)";
  ASSERT_TRUE(h.log->WaitForLine(kListening));
  ASSERT_TRUE(h.SessionFollowed());
  ASSERT_TRUE(h.log->WaitForLine(idleListening));
  ASSERT_TRUE(h.log->WaitForLine("screensaver monitor: listening for ActiveChanged signals"));
  ASSERT_TRUE(h.log->WaitForLines(3));
  auto list = [&](const std::string& want) {
    EXPECT_TRUE(Eventually([&] { return comp.Command("list") == want; })) << comp.Command("list");
  };
  auto call = [&](const char* method) {
    ASSERT_TRUE(h.Call(kSessionPath, std::string("org.freedesktop.login1.Session.") + method));
  };
  const std::string awake = "ext:300000:active";
  list(awake);
  Lines want;

  // Lock, then activity: the zero-timeout notification reports it and goes.
  call("Lock");
  EXPECT_EQ(DisplayOff, h.Next());
  list(awake + " ext:0:idle");
  ASSERT_EQ("ok", comp.Command("resume"));
  EXPECT_EQ(DisplayOn, h.Next());
  list(awake);
  want.insert(want.end(), {kLocked, "idle monitor: resumed"});

  // Idle, then Lock: one activity, one DisplayOn, whichever notification
  // reports it first (the next event is the following idle's DisplayOff).
  for (const char* resume : {"resume", "resume-newest-first"}) {
    SCOPED_TRACE(resume);
    ASSERT_EQ("ok", comp.Command("idle"));
    EXPECT_EQ(DisplayOff, h.Next());
    call("Lock");
    EXPECT_EQ(DisplayOff, h.Next());
    list("ext:300000:idle ext:0:idle");
    ASSERT_EQ("ok", comp.Command(resume));
    EXPECT_EQ(DisplayOn, h.Next());
    list(awake);
    ASSERT_EQ("ok", comp.Command("idle"));
    EXPECT_EQ(DisplayOff, h.Next());
    ASSERT_EQ("ok", comp.Command("resume"));
    EXPECT_EQ(DisplayOn, h.Next());
    want.insert(want.end(), {"idle monitor: idle", kLocked, "idle monitor: resumed",
                             "idle monitor: idle", "idle monitor: resumed"});
  }

  // Lock and Unlock: the activity is no longer asked for.
  call("Lock");
  EXPECT_EQ(DisplayOff, h.Next());
  list(awake + " ext:0:idle");
  call("Unlock");
  EXPECT_EQ(DisplayOn, h.Next());
  list(awake);
  want.insert(want.end(), {kLocked, kUnlocked});
  EXPECT_EQ(0u, h.events.Size());

  Lines lines = h.log->Lines();
  ASSERT_LE(3u, lines.size());
  EXPECT_EQ(want, Lines(lines.begin() + 3, lines.end()));
}

}  // namespace
}  // namespace monitor
