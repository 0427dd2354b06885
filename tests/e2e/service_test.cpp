// The daemon's bus service and lumenwatchctl, run as a user would: the
// built daemon on private session and system buses (python3-dbusmock's
// logind with the user's session), the relay on a pty, and the built
// lumenwatchctl against it; the service's PropertiesChanged signals as
// `gdbus monitor` prints them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/eventually.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {
namespace {

const std::string kOn = "A0 01 01 A2";
const std::string kOff = "A0 01 00 A1";
constexpr char kName[] = "io.github.lumenwatch.Lumenwatch1";
constexpr char kSession[] = "/org/freedesktop/login1/session/c1";

// Replaces each run of digits that follows `prefix` with "T".
std::string MaskNumbersAfter(std::string text, const std::string& prefix) {
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    size_t from = at + prefix.size(), to = from;
    while (to < text.size() && std::isdigit(static_cast<unsigned char>(text[to]))) ++to;
    if (to > from) text.replace(from, to - from, "T");
  }
  return text;
}

// Replaces each text of the form `pattern` ('9' a digit, anything else
// itself) with `with`.
std::string MaskPattern(std::string text, const std::string& pattern, const std::string& with) {
  auto matches = [&](size_t at) {
    for (size_t i = 0; i < pattern.size(); ++i) {
      const char c = text[at + i];
      if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i]) {
        return false;
      }
    }
    return true;
  };
  for (size_t at = 0; at + pattern.size() <= text.size(); ++at) {
    if (matches(at)) text.replace(at, pattern.size(), with);
  }
  return text;
}

// Masks what no test can know: the Since values, dates and times of day.
std::string MaskTimes(std::string text) {
  text = MaskNumbersAfter(MaskNumbersAfter(std::move(text), "uint64 "), "\"since\":");
  return MaskPattern(MaskPattern(std::move(text), "9999-99-99", "DATE"), "99:99:99", "HH:MM:SS");
}

class ServiceTest : public ::testing::Test {
 protected:
  TempDir dir;
  Pty pty;
  std::unique_ptr<TestBus> session, system;
  std::optional<Child> logind;
  std::optional<Child> monitor;

  void SetUp() override {
    session = std::make_unique<TestBus>(BusType::Session);
    system = std::make_unique<TestBus>(BusType::System);
    ASSERT_TRUE(session->Ok()) << session->Error();
    ASSERT_TRUE(system->Ok()) << system->Error();
    logind.emplace(StartDbusmock(*system, {"--template", "logind"}));
    ASSERT_TRUE(WaitForName(*system, "org.freedesktop.login1"));
    // The user's session is c1, as GetSession("auto") says.
    RunResult r = DbusmockAddUserSession(*system);
    ASSERT_EQ(0, r.status) << r.output;
  }

  void Mock(const std::string& path, const std::string& method,
            const std::vector<std::string>& args) {
    RunResult r = DbusmockLogindCall(*system, path, method, args);
    ASSERT_EQ(0, r.status) << r.output;
  }

  // The daemon with the relay alone (on the pty unless `device` says
  // otherwise) and the logind watcher; its delay lock for shutdowns off.
  Command Daemon(const std::string& device = "") {
    std::string config =
        dir.Write("config.toml", "[openrgb]\nenabled = false\n[relay]\ndevice = \"" +
                                     (device.empty() ? pty.Path() : device) +
                                     "\"\n[monitor]\nmethod = \"logind\"\nshutdown = false\n");
    Command c = Lumenwatch({"--config", config});
    c.env["DBUS_SESSION_BUS_ADDRESS"] = session->Address();
    c.env["DBUS_SYSTEM_BUS_ADDRESS"] = system->Address();
    return c;
  }

  // Waits until the daemon serves its name and follows the session.
  void WaitServing(Process& p) {
    ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
    ASSERT_TRUE(WaitForName(*session, kName)) << p.Err();
    ASSERT_TRUE(
        Eventually([&] { return FollowsSession(*system, "/org/freedesktop/login1/session/c1"); }));
    // The sleep lock is held.
    ASSERT_TRUE(Eventually([&] {
      return Json().find("\"locks\":[\"sleep\"]") != std::string::npos;
    })) << Json();
  }

  Command Ctl(std::vector<std::string> args) {
    Command c;
    c.path = LUMENWATCHCTL_BINARY;
    c.argv = {"lumenwatchctl"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env["DBUS_SESSION_BUS_ADDRESS"] = session->Address();
    return c;
  }

  std::string Json() { return MaskTimes(RunToEnd(Ctl({"status", "--json"})).out); }

  // The service's PropertiesChanged signals from now on, as gdbus prints them.
  void WatchSignals() {
    monitor.emplace(std::vector<std::string>{"gdbus", "monitor", "--session", "--dest", kName,
                                             "--object-path", "/io/github/lumenwatch/Lumenwatch1"},
                    std::map<std::string, std::optional<std::string>>{
                        {"DBUS_SESSION_BUS_ADDRESS", session->Address()}});
    // Watching once gdbus has named the owner.
    ASSERT_TRUE(Eventually([&] {
      return monitor->Output().find("is owned by") != std::string::npos;
    })) << monitor->Output();
  }
  std::vector<std::string> Signals() {
    std::vector<std::string> out;
    std::string text = monitor->Output();
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) break;
      std::string line = text.substr(pos, end - pos);
      if (line.find("PropertiesChanged") != std::string::npos) out.push_back(MaskTimes(line));
      pos = end + 1;
    }
    return out;
  }
  bool WaitSignals(size_t n) {
    return Eventually([&] { return Signals().size() >= n; });
  }
};

std::string Changed(const std::string& props) {
  return "/io/github/lumenwatch/Lumenwatch1: org.freedesktop.DBus.Properties.PropertiesChanged "
         "('io.github.lumenwatch.Lumenwatch1', {" +
         props + "}, @as [])";
}

TEST_F(ServiceTest, PropertiesFollowALockAnUnlockASleepAndTheWake) {
  Process p(Daemon());
  WaitServing(p);
  EXPECT_EQ(kOn, pty.ReadHex(4));
  EXPECT_EQ(
      "{\"lights\":\"on\",\"reason\":\"startup\",\"since\":T,\"outputs\":[{\"name\":\"relay\","
      "\"ok\":true,\"error\":\"\"}],\"locks\":[\"sleep\"],\"paused\":false,\"pauses\":[],"
      "\"text\":\"on\",\"alt\":\"on\",\"class\":\"on\",\"tooltip\":\"on (startup since "
      "HH:MM:SS); relay ok; locks: sleep\"}\n",
      Json());
  WatchSignals();

  Mock(kSession, "org.freedesktop.login1.Session.Lock", {});
  EXPECT_EQ(kOff, pty.ReadHex(4));
  ASSERT_TRUE(WaitSignals(1)) << monitor->Output();
  EXPECT_EQ("lights: off since DATE HH:MM:SS (lock)\nrelay: ok\nlocks: sleep\npaused: no\n",
            MaskTimes(RunToEnd(Ctl({"status"})).out));
  Mock(kSession, "org.freedesktop.login1.Session.Unlock", {});
  EXPECT_EQ(kOn, pty.ReadHex(4));
  ASSERT_TRUE(WaitSignals(2)) << monitor->Output();
  ASSERT_EQ(0, DbusmockPrepareForSleep(*system, true).status);
  EXPECT_EQ(kOff, pty.ReadHex(4));
  ASSERT_TRUE(WaitSignals(3)) << monitor->Output();
  ASSERT_EQ(0, DbusmockPrepareForSleep(*system, false).status);
  EXPECT_EQ(kOn, pty.ReadHex(4));
  // The wake's switch and the lock taken again, in either order: the lock is
  // asked for as the wake is sent, and logind may answer before the switch
  // is over.
  ASSERT_TRUE(WaitSignals(5)) << monitor->Output();
  std::vector<std::string> want = {
      Changed("'Lights': <'off'>, 'Reason': <'lock'>, 'Since': <uint64 T>"),
      Changed("'Lights': <'on'>, 'Reason': <'unlock'>, 'Since': <uint64 T>"),
      Changed("'Lights': <'off'>, 'Reason': <'sleep'>, 'Since': <uint64 T>, "
              "'Locks': <@as []>"),
      Changed("'Lights': <'on'>, 'Reason': <'wake'>, 'Since': <uint64 T>"),
      Changed("'Locks': <['sleep']>"),
  };
  std::vector<std::string> got = Signals();
  std::sort(want.begin() + 3, want.end());
  if (got.size() == want.size()) std::sort(got.begin() + 3, got.end());
  EXPECT_EQ(want, got);
  p.Signal(SIGTERM);
  EXPECT_EQ(0, p.Wait().exitCode);
}

// The replies come once the switch is over (its frame is on the relay by
// then), the error reply with the switch's failure; the failure shows in
// Outputs.
TEST_F(ServiceTest, SwitchRepliesAfterTheSwitchWithItsFailure) {
  Process p(Daemon());
  WaitServing(p);
  EXPECT_EQ(kOn, pty.ReadHex(4));
  WatchSignals();

  // The frame was written before the reply; the pty hands it on through
  // the kernel's work queue, hence the short wait. (The stalled relay below
  // shows that the reply waits for the switch's end.)
  Outcome off = RunToEnd(Ctl({"off"}));
  EXPECT_EQ(0, off.exitCode) << off.err;
  EXPECT_EQ("", off.out + off.err);
  EXPECT_EQ(kOff, pty.ReadHex(4, std::chrono::seconds(1)));
  Outcome on = RunToEnd(Ctl({"on"}));
  EXPECT_EQ(0, on.exitCode) << on.err;
  EXPECT_EQ(kOn, pty.ReadHex(4, std::chrono::seconds(1)));

  // A board that takes no more bytes: the write's time limit fails it.
  pty.Stall();
  Outcome failed = RunToEnd(Ctl({"off"}));
  EXPECT_EQ(1, failed.exitCode);
  const std::string error = "relay write " + pty.Path() + ": timed out after 1s";
  EXPECT_EQ(
      "lumenwatchctl: io.github.lumenwatch.Lumenwatch1.Error.Failed: [relay: " + error + "]\n",
      failed.err);
  ASSERT_TRUE(WaitSignals(3)) << monitor->Output();
  EXPECT_EQ((std::vector<std::string>{
                Changed("'Lights': <'off'>, 'Reason': <'request'>, 'Since': <uint64 T>"),
                Changed("'Lights': <'on'>, 'Since': <uint64 T>"),
                Changed("'Lights': <'off'>, 'Since': <uint64 T>, 'Outputs': <[('relay', false, '" +
                        error + "')]>"),
            }),
            Signals());
  EXPECT_NE(std::string::npos,
            Json().find("\"outputs\":[{\"name\":\"relay\",\"ok\":false,\"error\":\"" + error))
      << Json();
  p.Signal(SIGTERM);
  EXPECT_EQ(0, p.Wait().exitCode);
  const std::string log = MaskLogPrefix(p.Err());
  EXPECT_NE(std::string::npos, log.find("LOG switch-off requested \u2014 disabling LEDs\n"
                                        "LOG switch-on requested \u2014 enabling LEDs\n"
                                        "LOG switch-off requested \u2014 disabling LEDs\n"
                                        "LOG error disabling LEDs: [relay: " +
                                        error + "]\n"))
      << log;
}

// A pause held by a running command: a lock switches nothing, a sleep still
// switches off and its wake brings back the lights as they were before it;
// when the command ends, the lights go to what the display wants (the lock
// is still on), and lumenwatchctl exits with the command's status.
TEST_F(ServiceTest, PauseHeldByACommand) {
  Process p(Daemon());
  WaitServing(p);
  EXPECT_EQ(kOn, pty.ReadHex(4));
  const std::string go = dir.Path() + "/go";
  Process pause(Ctl({"pause", "--why", "a film", "sh", "-c",
                     "while [ ! -e " + go + " ]; do sleep 0.01; done; exit 5"}));
  ASSERT_TRUE(
      p.WaitForErr("pause by sh: a film (display events switch nothing while it is held)\n"))
      << p.Err();
  EXPECT_EQ("lights: on\npaused: yes, by sh (a film)\n", [&] {
    std::string s = RunToEnd(Ctl({"status"})).out;
    return s.substr(0, s.find(" since")) + "\n" + s.substr(s.find("paused:"));
  }());

  Mock(kSession, "org.freedesktop.login1.Session.Lock", {});
  ASSERT_TRUE(p.WaitForErr("paused: display OFF (lock) switches nothing\n")) << p.Err();
  // The sleep's switch-off is the next frame: the lock sent none.
  ASSERT_EQ(0, DbusmockPrepareForSleep(*system, true).status);
  EXPECT_EQ(kOff, pty.ReadHex(4));
  ASSERT_EQ(0, DbusmockPrepareForSleep(*system, false).status);
  EXPECT_EQ(kOn, pty.ReadHex(4));
  // A switch asked for works while paused.
  EXPECT_EQ(0, RunToEnd(Ctl({"on"})).exitCode);
  EXPECT_EQ(kOn, pty.ReadHex(4));

  dir.Write("go", "");
  Outcome o = pause.Wait();
  EXPECT_EQ(5, o.exitCode) << o.err;
  EXPECT_EQ(kOff, pty.ReadHex(4));
  ASSERT_TRUE(Eventually([&] { return Json().find("\"paused\":false") != std::string::npos; }));
  EXPECT_NE(std::string::npos, Json().find("\"lights\":\"off\",\"reason\":\"lock\"")) << Json();

  p.Signal(SIGTERM);
  EXPECT_EQ(0, p.Wait().exitCode);
  const std::string log = MaskLogPrefix(p.Err());
  EXPECT_NE(std::string::npos,
            log.find("LOG logind monitor: session locked\n"
                     "LOG paused: display OFF (lock) switches nothing\n"
                     "LOG logind monitor: system preparing to sleep\n"
                     "LOG display OFF \u2014 disabling LEDs\n"
                     "LOG logind monitor: system woke up\n"
                     "LOG wake while paused \u2014 enabling LEDs as before the sleep\n"
                     "LOG switch-on requested \u2014 enabling LEDs\n"
                     "LOG pause by sh ended\n"
                     "LOG no pause held: the lights follow the display again (display OFF, lock)\n"
                     "LOG display OFF \u2014 disabling LEDs\n"))
      << log;
}

// A pause without a command lasts until SIGINT or SIGTERM.
TEST_F(ServiceTest, PauseWithoutACommandEndsAtASignal) {
  Process p(Daemon());
  WaitServing(p);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Process pause(Ctl({"pause"}));
    ASSERT_TRUE(Eventually([&] {
      return Json().find("\"pauses\":[{\"who\":\"lumenwatchctl\",\"why\":\"\"}]") !=
             std::string::npos;
    })) << Json();
    pause.Signal(sig);
    EXPECT_EQ(0, pause.Wait().exitCode);
    ASSERT_TRUE(Eventually([&] { return Json().find("\"paused\":false") != std::string::npos; }));
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(0, p.Wait().exitCode);
}

// A reload that starts a new monitor (its [monitor] settings changed) ends
// the service with it and starts it again on the new one's loop: the name
// is served again, and the pause held before still holds until it ends.
TEST_F(ServiceTest, PauseOutlivesAReloadThatRestartsTheMonitor) {
  Command c = Daemon();
  Process p(c);
  WaitServing(p);
  EXPECT_EQ(kOn, pty.ReadHex(4));
  Process pause(Ctl({"pause", "--who", "test"}));
  ASSERT_TRUE(p.WaitForErr("pause by test (display events switch nothing while it is held)\n"))
      << p.Err();
  dir.Write("config.toml", "[openrgb]\nenabled = false\n[relay]\ndevice = \"" + pty.Path() +
                               "\"\n[monitor]\nmethod = \"logind\"\nshutdown = false\n"
                               "wait_for_unlock = true\n");
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForErr("logind monitor: listening for PrepareForSleep signals\n", 10s, 2))
      << p.Err();
  WaitServing(p);
  EXPECT_NE(std::string::npos, Json().find("\"pauses\":[{\"who\":\"test\",\"why\":\"\"}]"))
      << Json();
  Mock(kSession, "org.freedesktop.login1.Session.Lock", {});
  ASSERT_TRUE(p.WaitForErr("paused: display OFF (lock) switches nothing\n")) << p.Err();
  pause.Signal(SIGTERM);
  EXPECT_EQ(0, pause.Wait().exitCode);
  EXPECT_EQ(kOff, pty.ReadHex(4));
  p.Signal(SIGTERM);
  EXPECT_EQ(0, p.Wait().exitCode);
}

// A session bus that goes and comes back: the service connects again (after
// 1 s) and serves its name there, the pause held still holding.
TEST_F(ServiceTest, ServedAgainAfterTheSessionBusComesBack) {
  Process p(Daemon());
  WaitServing(p);
  Process pause(Ctl({"pause", "--who", "test"}));
  ASSERT_TRUE(p.WaitForErr("pause by test (display events switch nothing while it is held)\n"))
      << p.Err();
  session->Kill();
  ASSERT_TRUE(p.WaitForErr("service: lost the session bus connection: dbus: connection to " +
                           session->Address() + " ended (trying again)\n"))
      << p.Err();
  ASSERT_TRUE(session->Restart()) << session->Error();
  ASSERT_TRUE(p.WaitForErr("service: reconnected to session bus\n")) << p.Err();
  EXPECT_NE(std::string::npos, Json().find("\"pauses\":[{\"who\":\"test\",\"why\":\"\"}]"))
      << Json();
  p.Signal(SIGTERM);
  EXPECT_EQ(0, p.Wait().exitCode);
}

// A caller of another uid is refused, whatever the bus lets it do.
TEST_F(ServiceTest, CallerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as nobody (setpriv)";
  // The bus's socket reachable for nobody.
  ASSERT_EQ(0, ::chmod(session->Dir().c_str(), 0755));
  Process p(Daemon());
  WaitServing(p);
  EXPECT_EQ(kOn, pty.ReadHex(4));
  const std::string denied =
      "lumenwatchctl: org.freedesktop.DBus.Error.AccessDenied: lumenwatch serves only the user it "
      "runs as (uid 0)\n";
  for (const char* word : {"off", "status", "pause"}) {
    SCOPED_TRACE(word);
    Command c = Ctl({word});
    c.argv = {"setpriv",        "--reuid=65534",      "--regid=65534",
              "--clear-groups", LUMENWATCHCTL_BINARY, word};
    c.path = "/usr/bin/setpriv";
    Outcome o = RunToEnd(c);
    EXPECT_EQ(1, o.exitCode);
    EXPECT_EQ(denied, o.err);
  }
  // Nothing was switched or paused.
  EXPECT_NE(std::string::npos, Json().find("\"lights\":\"on\",\"reason\":\"startup\"")) << Json();
  EXPECT_NE(std::string::npos, Json().find("\"paused\":false")) << Json();
  EXPECT_EQ("", pty.ReadHex(1, std::chrono::milliseconds(0)));
}

// A second daemon of the user finds the name taken: one warning, and it
// goes on switching without the service.
TEST_F(ServiceTest, SecondDaemonGoesOnWithoutTheService) {
  Process first(Daemon());
  WaitServing(first);
  Pty other;
  Process second(Daemon(other.Path()));
  ASSERT_TRUE(second.WaitForErr(
      "service: not serving: io.github.lumenwatch.Lumenwatch1 is owned by another connection on "
      "the session bus\n"))
      << second.Err();
  EXPECT_EQ(kOn, other.ReadHex(4));
  // The first one still answers.
  EXPECT_EQ(0, RunToEnd(Ctl({"off"})).exitCode);
  EXPECT_EQ(kOn, pty.ReadHex(4));
  EXPECT_EQ(kOff, pty.ReadHex(4));
  for (Process* p : {&first, &second}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(0, p->Wait().exitCode);
  }
  EXPECT_EQ(1, [&] {
    std::string log = second.Err();
    int n = 0;
    for (size_t at = log.find("service:"); at != std::string::npos;
         at = log.find("service:", at + 1)) {
      ++n;
    }
    return n;
  }());
}

// Without a daemon (or a bus) lumenwatchctl says so in one line and exits
// with 3; a usage error exits with 2 before any bus is asked.
TEST(CtlTest, NoDaemonAndUsageErrors) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  struct Case {
    std::vector<std::string> args;
    std::string address;
    int status;
    std::string err;
  } cases[] = {
      {{"status"},
       bus.Address(),
       3,
       "lumenwatchctl: no lumenwatch daemon on the session bus "
       "(org.freedesktop.DBus.Error.ServiceUnknown: The name io.github.lumenwatch.Lumenwatch1 was "
       "not provided by any .service files)\n"},
      {{"on"},
       "unix:path=/nonexistent",
       3,
       "lumenwatchctl: no lumenwatch daemon: dbus: connect unix:path=/nonexistent: No such file or "
       "directory\n"},
      {{"bogus"},
       bus.Address(),
       2,
       "lumenwatchctl: unknown command \"bogus\" (see lumenwatchctl --help)\n"},
      {{"status", "--bogus"},
       bus.Address(),
       2,
       "lumenwatchctl: unknown option --bogus (see lumenwatchctl --help)\n"},
      {{"on", "--json"},
       bus.Address(),
       2,
       "lumenwatchctl: --json and --follow go with status only (see lumenwatchctl --help)\n"},
      {{"pause", "--why"},
       bus.Address(),
       2,
       "lumenwatchctl: --why needs a text (see lumenwatchctl --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Command cmd;
    cmd.path = LUMENWATCHCTL_BINARY;
    cmd.argv = {"lumenwatchctl"};
    cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
    cmd.env["DBUS_SESSION_BUS_ADDRESS"] = c.address;
    Outcome o = RunToEnd(cmd);
    EXPECT_EQ(c.status, o.exitCode);
    EXPECT_EQ(c.err, o.err);
    EXPECT_EQ("", o.out);
  }
  Command version;
  version.path = LUMENWATCHCTL_BINARY;
  version.argv = {"lumenwatchctl", "--version"};
  EXPECT_EQ(std::string("lumenwatchctl ") + LUMENWATCH_VERSION + "\n", RunToEnd(version).out);
}

}  // namespace
}  // namespace testsupport
