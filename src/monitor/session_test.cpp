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

// How the stand-in logind's GetSession("auto") answers.
enum class Sessions {
  kC1,    // the caller's session is c1
  kNone,  // the caller has none
  // The newest session (by name) of user 1000, "this user", that exists
  // now, as logind's display session; none until one is added.
  kAsTheyCome,
};

// A monitor against a private system bus with dbusmock's logind, holding
// session c1 (and c2 of another user) unless sessions come as they come.
// GetSession("auto") answers as logind does: with the path of the caller's
// session (the template alone would answer /session/auto, where logind never
// sends anything), or with logind's error for a caller without one.
struct SessionHarness : testsupport::MonitorRun {
  TestBus session{BusType::Session};
  TestBus system{BusType::System};
  ScopedEnv env;
  std::optional<testsupport::Child> logind;
  bool ok = false;

  explicit SessionHarness(bool noSession = false)
      : SessionHarness(noSession ? Sessions::kNone : Sessions::kC1) {}
  explicit SessionHarness(Sessions sessions) {
    if (!session.Ok() || !system.Ok()) return;
    env.Set("DBUS_SESSION_BUS_ADDRESS", session.Address());
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", system.Address());
    logind.emplace(testsupport::StartDbusmock(system, {"--template", "logind"}));
    if (!testsupport::WaitForName(system, kLogin1)) return;
    const std::string none =
        "raise dbus.exceptions.DBusException(\"Caller does not belong to any known session and "
        "doesn't own any suitable session.\", name='org.freedesktop.login1.NoSessionForPID')";
    std::string code;
    switch (sessions) {
      case Sessions::kC1:
        code =
            "ret = '/org/freedesktop/login1/session/' + ('c1' if args[0] == 'auto' else args[0])";
        break;
      case Sessions::kNone:
        code = none;
        break;
      case Sessions::kAsTheyCome:
        code =
            "s = sorted(p for p, o in objects.items() if '/session/' in p and "
            "o.Get('org.freedesktop.login1.Session', 'User')[0] == 1000)\n"
            "if not s: " +
            none + "\nret = s[-1]";
        break;
    }
    ok = Mock("AddMethod", {"org.freedesktop.login1.Manager", "GetSession", "s", "o", code});
    if (sessions == Sessions::kAsTheyCome) return;
    ok = ok && Mock("AddSession", {"c1", "seat0", "1000", "user", "true"}) &&
         Mock("AddSession", {"c2", "seat0", "1001", "other", "false"});
  }

  // A login: session `id` of user `uid` is added and logind announces it.
  bool Login(const std::string& id, const std::string& uid) {
    return Mock("AddSession", {id, "seat0", uid, "u" + uid, "true"}) && Manager("SessionNew", id);
  }
  // A logout: session `id` goes and logind announces it.
  bool Logout(const std::string& id) {
    return Mock("RemoveObject", {"/org/freedesktop/login1/session/" + id}) &&
           Manager("SessionRemoved", id);
  }
  // logind's SessionNew or SessionRemoved for session `id`.
  bool Manager(const std::string& member, const std::string& id) {
    return Mock("EmitSignal",
                {"org.freedesktop.login1.Manager", member, "so",
                 "[<'" + id + "'>, <objectpath '/org/freedesktop/login1/session/" + id + "'>]"});
  }
  // The bus daemon's match rules (all connections').
  std::string MatchRules() { return testsupport::MatchRules(system); }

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
      last = MatchRules();
      return last.find(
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

// No session at start: one line. A session of another user changes
// nothing; this user's new session is followed (one line) and its Lock
// switches off. Once it is removed (one line, its rules gone) a new login's
// session is followed in its place, and another user's logout changes
// nothing.
TEST(SessionWatcherTest, FollowsTheSessionAsItComesAndGoes) {
  SessionHarness h(Sessions::kAsTheyCome);
  ASSERT_TRUE(h.ok);
  h.Start("logind");
  const std::string none =
      "logind monitor: no session to follow: org.freedesktop.login1.NoSessionForPID: Caller does "
      "not belong to any known session and doesn't own any suitable session.";
  ASSERT_TRUE(h.log->WaitForLines(2));
  EXPECT_EQ((Lines{kListening, none}), h.log->Lines());
  auto path = [](const std::string& id) { return "/org/freedesktop/login1/session/" + id; };
  auto lock = [&](const std::string& id) {
    ASSERT_TRUE(h.Call(path(id), "org.freedesktop.login1.Session.Lock"));
  };

  ASSERT_TRUE(h.Login("c5", "1001"));
  ASSERT_TRUE(h.Login("c1", "1000"));
  const std::string followC1 = "logind monitor: following session " + path("c1");
  ASSERT_TRUE(h.log->WaitForLine(followC1));
  lock("c5");
  lock("c1");
  EXPECT_EQ(DisplayOff, h.Next());
  EXPECT_EQ((Lines{kListening, none, followC1, kLocked}), h.log->Lines());

  ASSERT_TRUE(h.Logout("c1"));
  const std::string endedC1 = "logind monitor: session " + path("c1") + " ended";
  ASSERT_TRUE(h.log->WaitForLine(endedC1));
  EXPECT_TRUE(Eventually([&] {
    return h.MatchRules().find("path='" + path("c1") + "'") == std::string::npos;
  })) << h.MatchRules();
  ASSERT_TRUE(h.Login("c2", "1000"));
  const std::string followC2 = "logind monitor: following session " + path("c2");
  ASSERT_TRUE(h.log->WaitForLine(followC2));
  ASSERT_TRUE(h.Logout("c5"));
  lock("c2");
  EXPECT_EQ(DisplayOff, h.Next());
  EXPECT_EQ(0u, h.events.Size());
  EXPECT_EQ((Lines{kListening, none, followC1, kLocked, endedC1, followC2, kLocked}),
            h.log->Lines());
}

// The monitor with every watcher, the idle watcher against the stand-in
// compositor (timeout 300 s), listening and following session c1.
struct LockScreenRig {
  testsupport::FakeCompositor comp;
  std::optional<SessionHarness> h;
  std::optional<Peer> screenSaver;  // emits ActiveChanged on the session bus
  Lines want;                       // the lines after the three listening ones

  void Start(bool waitForUnlock = false, config::LockedLook locked = config::LockedLook::kOff) {
    ASSERT_TRUE(comp.Ok()) << comp.Error();
    h.emplace();
    ASSERT_TRUE(h->ok);
    h->cfg.OpenRGB.Locked.look = locked;
    h->env.Set("XDG_RUNTIME_DIR", comp.RuntimeDir());
    h->env.Set("WAYLAND_DISPLAY", comp.Display());
    h->cfg.Monitor.IdleTimeout = 300;
    h->cfg.Monitor.WaitForUnlock = waitForUnlock;
    screenSaver.emplace(h->session.Address());
    ASSERT_TRUE(screenSaver->Ok());
    h->Start("all");
    ASSERT_TRUE(h->log->WaitForLine(kListening));
    ASSERT_TRUE(h->SessionFollowed());
    ASSERT_TRUE(h->log->WaitForLine("idle monitor: listening (ext-idle-notify, 300s)"));
    ASSERT_TRUE(h->log->WaitForLine("screensaver monitor: listening for ActiveChanged signals"));
    ASSERT_TRUE(h->log->WaitForLines(3));
    List("ext:300000:active");
  }

  // The compositor's notifications, once they are as wanted.
  void List(const std::string& wanted) {
    EXPECT_TRUE(Eventually([&] { return comp.Command("list") == wanted; })) << comp.Command("list");
  }
  void Session(const char* method, const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(
        h->Call(kSessionPath, std::string("org.freedesktop.login1.Session.") + method, args));
  }
  void Compositor(const char* command) { ASSERT_EQ("ok", comp.Command(command)); }
  void ActiveChanged(bool active) {
    ASSERT_TRUE(screenSaver->Emit("", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                  "ActiveChanged", "b", active ? 1 : 0));
  }
  // The next event, and the lines logged so far.
  void Expect(Event e, const Lines& lines) {
    EXPECT_EQ(e, h->Next());
    Logged(lines);
  }
  // The lines logged so far, once they are all there.
  void Logged(const Lines& lines) {
    want.insert(want.end(), lines.begin(), lines.end());
    ASSERT_TRUE(h->log->WaitForLines(3 + want.size()));
    Lines got = h->log->Lines();
    EXPECT_EQ(want, Lines(got.begin() + 3, got.end()));
  }
};

constexpr char kIdle[] = "idle monitor: idle";
constexpr char kResumed[] = "idle monitor: resumed";
constexpr char kIdleLocked[] = "idle monitor: idle (ignored: the session is locked)";
constexpr char kResumedLocked[] = "idle monitor: resumed (ignored: the session is locked)";
constexpr char kIdleOff[] = "idle monitor: idle (ignored: the lights are off already)";
constexpr char kSsUnlocked[] = "screensaver monitor: screen unlocked/unblanked";

// A Lock that LockedHint follows (GNOME, KDE): activity, idle and resume
// switch nothing until the unlock, whichever of the three it is, also when
// idle came before the lock. A Lock without the hint: the next activity
// switches on.
TEST(SessionWatcherTest, LockedHintKeepsTheLightsOffUntilTheUnlock) {
  LockScreenRig r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  struct Case {
    const char* name;
    bool idleFirst;
    const char* unlock;  // a method of the session, or "ActiveChanged"
    Lines unlockLines;
  } cases[] = {
      {"Unlock", false, "Unlock", {kUnlocked}},
      {"idle first, LockedHint(false)", true, "SetLockedHint", {kUnlocked}},
      // KDE then clears the hint too, which switches on once more.
      {"the screen saver's end", false, "ActiveChanged", {kSsUnlocked, kUnlocked}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.idleFirst) {
      r.Compositor("idle");
      r.Expect(DisplayOff, {kIdle});
    }
    r.Session("Lock");
    r.Expect(DisplayOff, {kLocked});
    r.Session("SetLockedHint", {"true"});
    // The activity after the Lock is no longer asked for.
    r.List(c.idleFirst ? "ext:300000:idle" : "ext:300000:active");
    r.Compositor("resume");
    if (c.idleFirst) r.Logged({kResumedLocked});
    r.Compositor("idle");
    r.Logged({kIdleLocked});
    r.Compositor("resume");  // not idle for the watcher: nothing at all
    r.Compositor("idle");
    r.Logged({kIdleLocked});
    if (std::string_view(c.unlock) == "ActiveChanged") {
      r.ActiveChanged(false);
      EXPECT_EQ(DisplayOn, r.h->Next());
      r.Session("SetLockedHint", {"false"});
    } else if (std::string_view(c.unlock) == "SetLockedHint") {
      r.Session("SetLockedHint", {"false"});
    } else {
      r.Session(c.unlock);
      r.Session("SetLockedHint", {"false"});  // reports the state left: nothing
    }
    r.Expect(DisplayOn, c.unlockLines);
    r.Compositor("resume");
  }
  // Unlocked, idle and activity switch again.
  r.Compositor("idle");
  r.Expect(DisplayOff, {kIdle});
  r.Compositor("resume");
  r.Expect(DisplayOn, {kResumed});
  // A Lock without the hint (swaylock): the next activity switches on.
  r.Session("Lock");
  r.Expect(DisplayOff, {kLocked});
  r.List("ext:300000:active ext:0:idle");
  r.Compositor("resume");
  r.Expect(DisplayOn, {kResumed});
  EXPECT_EQ(0u, r.h->events.Size());
}

// With wait_for_unlock a Lock without the hint keeps the lights off too:
// no activity is asked for, and idle, activity and resume switch nothing
// until the unlock, whichever of the three it is.
TEST(SessionWatcherTest, WaitForUnlockKeepsTheLightsOffAfterAnyLock) {
  LockScreenRig r;
  ASSERT_NO_FATAL_FAILURE(r.Start(/*waitForUnlock=*/true));
  struct Case {
    const char* unlock;
    Lines lines;
  } cases[] = {
      {"Unlock", {kUnlocked}},
      {"SetLockedHint", {kUnlocked}},
      {"ActiveChanged", {kSsUnlocked}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unlock);
    r.Session("Lock");
    r.Expect(DisplayOff, {kLocked});
    r.Compositor("idle");
    r.Logged({kIdleLocked});
    r.Compositor("resume");  // not idle for the watcher: nothing at all
    r.List("ext:300000:active");
    r.Compositor("idle");
    r.Logged({kIdleLocked});
    if (std::string_view(c.unlock) == "ActiveChanged") {
      r.ActiveChanged(false);
    } else if (std::string_view(c.unlock) == "SetLockedHint") {
      r.Session("SetLockedHint", {"false"});
    } else {
      r.Session(c.unlock);
    }
    r.Expect(DisplayOn, c.lines);
    r.Compositor("resume");
  }
  r.Compositor("idle");
  r.Expect(DisplayOff, {kIdle});
  EXPECT_EQ(0u, r.h->events.Size());
}

// No second switch-off from idle while the display is off for a lock or the
// screen saver; once something switched on, idle switches off again. A lock
// then a sleep still give two switch-offs.
TEST(SessionWatcherTest, IdleWhileOffForALockOrTheScreenSaverSwitchesNothing) {
  LockScreenRig r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  r.Session("Lock");
  r.Expect(DisplayOff, {kLocked});
  r.Compositor("idle");
  r.Logged({kIdleOff});
  r.Compositor("resume");  // the activity after the Lock
  r.Expect(DisplayOn, {kResumed});

  r.ActiveChanged(true);
  r.Expect(DisplayOff, {"screensaver monitor: screen locked/blanked"});
  r.Compositor("idle");
  r.Logged({kIdleOff});
  r.ActiveChanged(false);
  r.Expect(DisplayOn, {kSsUnlocked});
  r.Compositor("resume");
  r.Compositor("idle");
  r.Expect(DisplayOff, {kIdle});
  r.Compositor("resume");
  r.Expect(DisplayOn, {kResumed});

  r.Session("Unlock");  // the Lock's state ends
  r.Expect(DisplayOn, {kUnlocked});
  r.Session("Lock");
  r.Expect(DisplayOff, {kLocked});
  auto sleep = testsupport::DbusmockPrepareForSleep(r.h->system, true);
  ASSERT_EQ(0, sleep.status) << sleep.output;
  r.Expect(DisplayOff, {"logind monitor: system preparing to sleep"});
  EXPECT_EQ(0u, r.h->events.Size());
}

// With a look of its own, the lock screen shows it while lit: a lock that
// only its unlock ends (the hint after a Lock, or a hint alone) and the
// screen saver send DisplayLocked once; idle there DisplayOff, activity
// DisplayLocked again; a lock while idle already leaves the lights off until
// the activity. A wake while the hint holds gives the look again. A Lock
// without the hint goes off as always.
TEST(SessionWatcherTest, LockScreenWithALookOfItsOwn) {
  LockScreenRig r;
  ASSERT_NO_FATAL_FAILURE(r.Start(false, config::LockedLook::kDim));
  const char* const kUntilUnlock = "logind monitor: session locked until its unlock";
  const char* const kIdleAtLock = "idle monitor: idle at the lock screen";
  const char* const kResumedAtLock = "idle monitor: resumed at the lock screen";
  const char* const kSsLocked = "screensaver monitor: screen locked/blanked";
  r.Session("Lock");
  r.Expect(DisplayOff, {kLocked});
  r.Session("SetLockedHint", {"true"});
  r.Expect(DisplayLocked, {kUntilUnlock});
  r.ActiveChanged(true);  // up already: nothing more
  r.Logged({kSsLocked});
  r.Compositor("idle");
  r.Expect(DisplayOff, {kIdleAtLock});
  r.Compositor("resume");
  r.Expect(DisplayLocked, {kResumedAtLock});
  r.ActiveChanged(false);
  r.Expect(DisplayOn, {kSsUnlocked});
  r.Session("SetLockedHint", {"false"});
  r.Expect(DisplayOn, {kUnlocked});

  // Idle, then the lock: dark until the activity.
  r.Compositor("idle");
  r.Expect(DisplayOff, {kIdle});
  r.Session("SetLockedHint", {"true"});
  r.Expect(DisplayOff, {kLocked});
  r.Compositor("resume");
  r.Expect(DisplayLocked, {kResumedAtLock});

  // A sleep while locked, and the wake.
  auto sleep = testsupport::DbusmockPrepareForSleep(r.h->system, true);
  ASSERT_EQ(0, sleep.status) << sleep.output;
  r.Expect(DisplayOff, {"logind monitor: system preparing to sleep"});
  auto wake = testsupport::DbusmockPrepareForSleep(r.h->system, false);
  ASSERT_EQ(0, wake.status) << wake.output;
  r.Expect(DisplayLocked, {"logind monitor: system woke up (the session is locked)"});
  r.Session("Unlock");
  r.Expect(DisplayOn, {kUnlocked});

  // The screen saver alone.
  r.ActiveChanged(true);
  r.Expect(DisplayLocked, {kSsLocked});
  r.ActiveChanged(false);
  r.Expect(DisplayOn, {kSsUnlocked});

  // A Lock without the hint: off, and the next activity switches on.
  r.Session("Lock");
  r.Expect(DisplayOff, {kLocked});
  r.Compositor("resume");
  r.Expect(DisplayOn, {kResumed});
  EXPECT_EQ(0u, r.h->events.Size());
}

// With the lock screen's look off (the default) a lock goes off and idle
// and activity at the lock screen switch nothing, as ever; but a wake while
// the hint holds gives DisplayLocked (off, for the daemon), not DisplayOn;
// without the hint the wake switches on.
TEST(SessionWatcherTest, WakeWhileLockedHintHoldsGivesTheLockedLook) {
  LockScreenRig r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  auto prepare = [&](bool sleeping) {
    auto run = testsupport::DbusmockPrepareForSleep(r.h->system, sleeping);
    ASSERT_EQ(0, run.status) << run.output;
  };
  r.Session("SetLockedHint", {"true"});
  r.Expect(DisplayOff, {kLocked});
  r.Compositor("idle");
  r.Logged({kIdleLocked});
  prepare(true);
  r.Expect(DisplayOff, {"logind monitor: system preparing to sleep"});
  prepare(false);
  r.Expect(DisplayLocked, {"logind monitor: system woke up (the session is locked)"});
  r.Session("SetLockedHint", {"false"});
  r.Expect(DisplayOn, {kUnlocked});
  prepare(true);
  r.Expect(DisplayOff, {"logind monitor: system preparing to sleep"});
  prepare(false);
  r.Expect(DisplayOn, {"logind monitor: system woke up"});
  EXPECT_EQ(0u, r.h->events.Size());
}

}  // namespace
}  // namespace monitor
