#include "monitor/monitor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/env.hpp"
#include "dbus/bus_address.hpp"
#include "support/bus_relay.hpp"
#include "support/fake_logind.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"
#include "support/thread_wait.hpp"

namespace monitor {
namespace {

using testsupport::BusType;
using testsupport::Eventually;
using testsupport::FakeLogind;
using testsupport::LogCapture;
using testsupport::Peer;
using testsupport::ScopedEnv;
using testsupport::TestBus;

using Lines = std::vector<std::string>;

constexpr char kSsListening[] = "screensaver monitor: listening for ActiveChanged signals";
constexpr char kLdListening[] = "logind monitor: listening for PrepareForSleep signals";
constexpr char kLocked[] = "screensaver monitor: screen locked/blanked";
constexpr char kUnlocked[] = "screensaver monitor: screen unlocked/unblanked";
constexpr char kSleep[] = "logind monitor: system preparing to sleep";
constexpr char kWoke[] = "logind monitor: system woke up";
constexpr char kShutdown[] = "logind monitor: system shutting down";
constexpr char kCancelled[] = "logind monitor: shutdown cancelled";
constexpr char kLogin1[] = "org.freedesktop.login1";
// The delay locks as the stand-in logind records them: "what|who|why|mode".
constexpr char kSleepLock[] = "sleep|lumenwatch|Switching the lights off before sleep|delay";
constexpr char kShutdownLock[] =
    "shutdown|lumenwatch|Switching the lights off before shutdown|delay";
// The session the stand-in logind names, once followed after a line that
// said there was none.
constexpr char kFollowing31[] =
    "logind monitor: following session /org/freedesktop/login1/session/_31";

using namespace std::chrono_literals;

// The unique names on the bus that are not in `before`.
std::set<std::string> NewNames(Peer& peer, const std::set<std::string>& before) {
  std::set<std::string> out;
  for (const auto& n : peer.ListNames()) {
    if (n[0] == ':' && !before.count(n)) out.insert(n);
  }
  return out;
}

std::set<std::string> UniqueNames(Peer& peer) { return NewNames(peer, {}); }

// A monitor running against two private buses, with the log captured. Peers
// made before Start are not mistaken for the watchers' connections.
struct Harness {
  std::map<std::string, int> sessionLimits, systemLimits;
  std::unique_ptr<TestBus> session, system;
  ScopedEnv env;
  std::unique_ptr<LogCapture> log;
  EventQueue events{16};
  config::Config cfg;
  std::stop_source stop;
  std::optional<Monitor> mon;
  std::thread runner;
  std::atomic<pid_t> runnerTid{0};  // the thread that runs the monitor's loop
  std::unique_ptr<Peer> sessionPeer, systemPeer;
  std::set<std::string> sessionBefore, systemBefore;
  uint64_t callTimeoutUsec = kCallTimeoutUsec;
  ReconnectPauses pauses;

  explicit Harness(std::map<std::string, int> sessLimits = {},
                   std::map<std::string, int> sysLimits = {}) {
    session = std::make_unique<TestBus>(BusType::Session, sessLimits);
    system = std::make_unique<TestBus>(BusType::System, sysLimits);
    env.Set("DBUS_SESSION_BUS_ADDRESS", session->Address());
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", system->Address());
    sessionPeer = std::make_unique<Peer>(session->Address());
    systemPeer = std::make_unique<Peer>(system->Address());
  }

  bool Ok() const { return session->Ok() && system->Ok() && sessionPeer->Ok() && systemPeer->Ok(); }

  void Start(const std::string& method) {
    sessionBefore = UniqueNames(*sessionPeer);
    systemBefore = UniqueNames(*systemPeer);
    log = std::make_unique<LogCapture>();
    cfg.Monitor.Method = method;
    mon.emplace(New(cfg, events));
    mon->SetCallTimeout(callTimeoutUsec);
    mon->SetReconnectPauses(pauses);
    runner = std::thread([this] {
      runnerTid = testsupport::ThisThreadId();
      auto ran = mon->Run(stop.get_token());
      EXPECT_TRUE(ran.has_value()) << ran.error().Message();
    });
  }

  // The unique name of the watcher's connection on the bus (waits for it).
  std::string WatcherName(bool onSession) {
    Peer& p = onSession ? *sessionPeer : *systemPeer;
    const auto& before = onSession ? sessionBefore : systemBefore;
    std::set<std::string> names;
    Eventually([&] { return (names = NewNames(p, before)).size() == 1; });
    return names.size() == 1 ? *names.begin() : "";
  }

  // Takes the next item, waiting up to 10 s.
  std::optional<EventItem> NextItem() {
    std::optional<EventItem> item;
    Eventually([&] { return (item = events.TryReceive()).has_value(); });
    return item;
  }

  // Takes the next event, waiting up to 10 s.
  std::optional<Event> Next() {
    auto item = NextItem();
    if (!item) return std::nullopt;
    return item->event;
  }

  void Stop() {
    if (!runner.joinable()) return;
    stop.request_stop();
    runner.join();
    mon.reset();
  }

  ~Harness() { Stop(); }
};

// The set-up most tests share: a monitor listening with one watcher, the
// logind watcher against a stand-in logind or the screen-saver watcher.
class MonitorListening : public ::testing::Test {
 protected:
  void StartLogind(FakeLogind::Options options = {}) {
    ASSERT_TRUE(h.Ok());
    logind.emplace(*h.system, options);
    ASSERT_TRUE(logind->Ok());
    h.Start("logind");
    ASSERT_TRUE(h.log->WaitForLine(kLdListening));
  }

  void StartScreenSaver() {
    ASSERT_TRUE(h.Ok());
    h.Start("screensaver");
    ASSERT_TRUE(h.log->WaitForLine(kSsListening));
  }

  Harness h;
  std::optional<FakeLogind> logind;  // made before the watcher starts, gone before it stops
};

// The socket descriptors this process holds.
size_t OpenSockets() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

void EmitActive(Peer& p, const char* iface, bool active, const std::string& dest = "") {
  std::string path = std::string("/") + iface;
  std::replace(path.begin(), path.end(), '.', '/');
  ASSERT_TRUE(p.Emit(dest, path.c_str(), iface, "ActiveChanged", "b", active ? 1 : 0));
}

TEST_F(MonitorListening, ScreenSaverSignalsGiveLineThenEvent) {
  ASSERT_NO_FATAL_FAILURE(StartScreenSaver());
  Peer& p = *h.sessionPeer;
  struct Step {
    const char* iface;
    bool active;
    Event want;
    const char* line;
  } steps[] = {
      {"org.freedesktop.ScreenSaver", true, DisplayOff, kLocked},
      {"org.freedesktop.ScreenSaver", false, DisplayOn, kUnlocked},
      {"org.gnome.ScreenSaver", true, DisplayOff, kLocked},
      {"org.gnome.ScreenSaver", true, DisplayOff, kLocked},  // repeated: repeated event
      {"org.gnome.ScreenSaver", false, DisplayOn, kUnlocked},
  };
  Lines want = {kSsListening};
  for (const auto& s : steps) {
    EmitActive(p, s.iface, s.active);
    want.push_back(s.line);
    EXPECT_EQ(s.want, h.Next());
    // The line is logged before the event is sent.
    EXPECT_EQ(want, h.log->Lines());
  }
  EXPECT_EQ(0u, h.events.Size());
}

TEST(MonitorTest, ScreenSaverFromDbusmockTemplateAndEmitters) {
  Harness h;
  ASSERT_TRUE(h.Ok());
  auto gnome = testsupport::StartDbusmock(*h.session, {"--template", "gnome_screensaver"});
  ASSERT_TRUE(testsupport::WaitForName(*h.session, "org.gnome.ScreenSaver"));
  h.Start("screensaver");
  ASSERT_TRUE(h.log->WaitForLine(kSsListening));

  auto r =
      h.session->Run({"gdbus", "call", "--session", "-d", "org.gnome.ScreenSaver", "-o",
                      "/org/gnome/ScreenSaver", "-m", "org.gnome.ScreenSaver.SetActive", "true"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(DisplayOff, h.Next());
  r = h.session->Run({"gdbus", "emit", "--session", "-o", "/org/freedesktop/ScreenSaver", "-s",
                      "org.freedesktop.ScreenSaver.ActiveChanged", "false"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(DisplayOn, h.Next());
  r = h.session->Run({"dbus-send", "--session", "--type=signal", "/org/gnome/ScreenSaver",
                      "org.gnome.ScreenSaver.ActiveChanged", "boolean:true"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(DisplayOff, h.Next());
  EXPECT_EQ((Lines{kSsListening, kLocked, kUnlocked, kLocked}), h.log->Lines());
}

TEST_F(MonitorListening, ScreenSaverSkipsEverythingElseSilently) {
  ASSERT_NO_FATAL_FAILURE(StartScreenSaver());
  std::string watcher = h.WatcherName(true);
  ASSERT_FALSE(watcher.empty());
  Peer& p = *h.sessionPeer;
  const char* fd = "org.freedesktop.ScreenSaver";
  // Each broadcast and also aimed at the watcher's connection, which no
  // match rule filters.
  for (const std::string& dest : {std::string(), watcher}) {
    ASSERT_TRUE(p.Emit(dest, "/x", "org.example.ScreenSaver", "ActiveChanged", "b", 1));
    ASSERT_TRUE(p.Emit(dest, "/x", fd, "ActiveChangedX", "b", 1));
    ASSERT_TRUE(p.Emit(dest, "/x", fd, "ActiveChanged", ""));
    ASSERT_TRUE(p.Emit(dest, "/x", fd, "ActiveChanged", "s", "true"));
    ASSERT_TRUE(p.Emit(dest, "/x", fd, "ActiveChanged", "i", 1));
    ASSERT_TRUE(p.Emit(dest, "/x", fd, "ActiveChanged", "v", "b", 1));
    ASSERT_TRUE(p.Emit(dest, "/x", "org.gnome.ScreenSaver", "ActiveChanged", "u", 1u));
  }
  // A last accepted signal: it must be the only event.
  EmitActive(p, "org.gnome.ScreenSaver", false, watcher);
  EXPECT_EQ(DisplayOn, h.Next());
  EXPECT_EQ(0u, h.events.Size());
  EXPECT_EQ((Lines{kSsListening, kUnlocked}), h.log->Lines());
}

TEST(MonitorTest, LogindFromDbusmockTemplate) {
  Harness h;
  ASSERT_TRUE(h.Ok());
  auto logind = testsupport::StartDbusmock(*h.system, {"--template", "logind"});
  ASSERT_TRUE(testsupport::WaitForName(*h.system, kLogin1));
  h.Start("logind");
  ASSERT_TRUE(h.log->WaitForLine(kLdListening));

  auto emit = [&](const char* signature, const char* args) {
    auto r = testsupport::DbusmockPrepareForSleep(*h.system, signature, args);
    ASSERT_EQ(0, r.status) << r.output;
  };
  emit("b", "[<true>]");
  EXPECT_EQ(DisplayOff, h.Next());
  emit("b", "[<false>]");
  EXPECT_EQ(DisplayOn, h.Next());
  // From the owner, but not a plain boolean: skipped.
  emit("", "@av []");
  emit("s", "[<'true'>]");
  emit("i", "[<1>]");
  emit("v", "[<<true>>]");
  emit("b", "[<false>]");
  EXPECT_EQ(DisplayOn, h.Next());
  EXPECT_EQ(0u, h.events.Size());
  EXPECT_EQ((Lines{kLdListening, kSleep, kWoke, kWoke}), h.log->Lines());
}

TEST(MonitorTest, LogindIgnoresSpoofedPrepareForSleep) {
  Harness h;
  ASSERT_TRUE(h.Ok());
  auto logind = testsupport::StartDbusmock(*h.system, {"--template", "logind"});
  ASSERT_TRUE(testsupport::WaitForName(*h.system, kLogin1));
  h.Start("logind");
  ASSERT_TRUE(h.log->WaitForLine(kLdListening));
  std::string watcher = h.WatcherName(false);
  ASSERT_FALSE(watcher.empty());

  // A peer that does not own org.freedesktop.login1: broadcast (the bus
  // drops it for the rule's sender) and aimed at the watcher (delivered,
  // then refused for its sender).
  Peer& spoofer = *h.systemPeer;
  ASSERT_TRUE(spoofer.PrepareForSleep(true));
  ASSERT_TRUE(spoofer.PrepareForSleep(true, watcher));
  ASSERT_TRUE(spoofer.PrepareForShutdown(true));
  ASSERT_TRUE(spoofer.PrepareForShutdown(true, watcher));
  auto r = h.system->Run({"dbus-send", "--system", "--dest=" + watcher, "--type=signal",
                          "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:true"});
  ASSERT_EQ(0, r.status) << r.output;

  // The owner's signal goes through, and is the only event.
  r = testsupport::DbusmockPrepareForSleep(*h.system, false);
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(DisplayOn, h.Next());
  EXPECT_EQ(0u, h.events.Size());
  EXPECT_EQ((Lines{kLdListening, kWoke}), h.log->Lines());

  // logind restarts under a new unique name: its signals are accepted, the
  // old owner's name means nothing any more.
  logind.Kill(SIGTERM);
  Peer newLogind(h.system->Address());
  ASSERT_TRUE(newLogind.RequestName(kLogin1));
  ASSERT_TRUE(newLogind.PrepareForSleep(true, watcher));
  EXPECT_EQ(DisplayOff, h.Next());
  EXPECT_EQ((Lines{kLdListening, kWoke, kSleep}), h.log->Lines());
}

TEST(MonitorTest, MethodSelectsWatchers) {
  struct Case {
    std::string method;
    bool screensaver, logind;
  } cases[] = {
      {"all", true, true},    {"screensaver", true, false}, {"logind", false, true},
      {"", false, false},     {"none", false, false},       {"All", false, false},
      {"both", false, false}, {"logind ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("method \"" + c.method + "\"");
    Harness h;
    ASSERT_TRUE(h.Ok());
    FakeLogind logind(*h.system);
    ASSERT_TRUE(logind.Ok());
    const size_t sockets = OpenSockets();
    h.Start(c.method);
    std::set<std::string> want;
    if (c.screensaver) want.insert(kSsListening);
    if (c.logind) want.insert(kLdListening);
    if (!want.empty()) {
      ASSERT_TRUE(h.log->WaitForLines(want.size()));
    } else {
      // The barrier: the loop waits with nothing to do, so Run has started
      // every watcher it would, and a watcher opens its bus socket as it
      // starts.
      ASSERT_TRUE(Eventually([&] {
        return h.runnerTid.load() != 0 && testsupport::SleepsInEpoll(h.runnerTid.load());
      }));
      EXPECT_EQ(sockets, OpenSockets());
    }
    Lines lines = h.log->Lines();
    EXPECT_EQ(want, std::set<std::string>(lines.begin(), lines.end()));
    EXPECT_EQ(want.size(), lines.size());
    EXPECT_EQ(c.screensaver ? 1u : 0u, NewNames(*h.sessionPeer, h.sessionBefore).size());
    EXPECT_EQ(c.logind ? 1u : 0u, NewNames(*h.systemPeer, h.systemBefore).size());
    h.Stop();  // Run returns on cancellation whatever it started
    EXPECT_EQ(lines, h.log->Lines());
  }
}

TEST(MonitorTest, MissingSessionBusLeavesLogindWorking) {
  Harness h;
  ASSERT_TRUE(h.Ok());
  std::string missing = "unix:path=" + h.session->Dir() + "/none.sock";
  h.env.Set("DBUS_SESSION_BUS_ADDRESS", missing);
  FakeLogind logind(*h.system);
  ASSERT_TRUE(logind.Ok());
  h.Start("all");
  std::string fail = "screensaver monitor: cannot connect to session bus: dbus: connect " +
                     missing + ": No such file or directory";
  ASSERT_TRUE(h.log->WaitForLine(fail));
  ASSERT_TRUE(h.log->WaitForLine(kLdListening));
  ASSERT_TRUE(logind.PrepareForSleep(true));
  EXPECT_EQ(DisplayOff, h.Next());
  Lines lines = h.log->Lines();
  EXPECT_EQ((std::set<std::string>{fail, kLdListening}),
            std::set<std::string>(lines.begin(), lines.begin() + 2));
  EXPECT_EQ((Lines{kSleep}), Lines(lines.begin() + 2, lines.end()));
}

// Replaces every "{watcher}" in `text` with `name`.
std::string WithWatcher(std::string text, const std::string& name) {
  const std::string mark = "{watcher}";
  for (size_t pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos)) {
    text.replace(pos, mark.size(), name);
    pos += name.size();
  }
  return text;
}

// A refused AddMatch is logged with the rule and the bus's answer. The
// screen-saver watcher goes on listening with the rules it got (and signals
// aimed at its connection need none); the logind watcher, which has one
// rule, ends and closes its connection without a listening line.
TEST(MonitorTest, AddMatchFailures) {
  const std::string limits1 =
      ": org.freedesktop.DBus.Error.LimitsExceeded: Connection \"{watcher}\" is not allowed to add "
      "more match rules (increase limits in configuration file if required; "
      "max_match_rules_per_connection=1)";
  const std::string limits0 =
      ": org.freedesktop.DBus.Error.LimitsExceeded: Connection \"{watcher}\" is not allowed to add "
      "more match rules (increase limits in configuration file if required; "
      "max_match_rules_per_connection=0)";
  const std::string fdRule =
      "screensaver monitor: AddMatch failed for "
      "\"type='signal',interface='org.freedesktop.ScreenSaver',member='ActiveChanged'\"";
  const std::string gnomeRule =
      "screensaver monitor: AddMatch failed for "
      "\"type='signal',interface='org.gnome.ScreenSaver',member='ActiveChanged'\"";
  struct Case {
    const char* name;
    std::string method;
    int maxRules;  // max_match_rules_per_connection on the watcher's bus; -1: the default
    // A relay in front of the session bus spoils the first rule on its way
    // (an empty element makes the interface name invalid), so the bus
    // refuses that AddMatch alone. Empty: no relay.
    std::string spoil, spoiled;
    Lines failures;  // "{watcher}": the watcher's unique name
    // Screen saver only: a broadcast that no longer reaches the watcher
    // (empty: none), then the accepted signal, broadcast or aimed at the
    // watcher.
    const char* unheard;
    const char* heard;
    bool toWatcher;
  } cases[] = {
      {"room for one rule: the first is added, the second refused",
       "screensaver",
       1,
       "",
       "",
       {gnomeRule + limits1},
       nullptr,
       "org.freedesktop.ScreenSaver",
       false},
      {"the first refused, the second added",
       "screensaver",
       -1,
       "interface='org.freedesktop.ScreenSaver'",
       "interface='org.freedesktop..creenSaver'",
       {fdRule + ": org.freedesktop.DBus.Error.MatchRuleInvalid: Interface name "
                 "'org.freedesktop..creenSaver' is invalid"},
       "org.freedesktop.ScreenSaver",
       "org.gnome.ScreenSaver",
       false},
      {"both refused",
       "screensaver",
       0,
       "",
       "",
       {fdRule + limits0, gnomeRule + limits0},
       nullptr,
       "org.gnome.ScreenSaver",
       true},
      // The system bus numbers its connections: the harness's peer is
      // :1.0, the watcher :1.1.
      {"logind: the watcher ends",
       "logind",
       0,
       "",
       "",
       {"logind monitor: AddMatch failed" + WithWatcher(limits0, ":1.1")},
       nullptr,
       nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool logind = c.method == "logind";
    std::map<std::string, int> limits;
    if (c.maxRules >= 0) limits["max_match_rules_per_connection"] = c.maxRules;
    Harness h(logind ? std::map<std::string, int>{} : limits,
              logind ? limits : std::map<std::string, int>{});
    ASSERT_TRUE(h.Ok());
    std::optional<testsupport::BusRelay> relay;
    if (!c.spoil.empty()) {
      relay.emplace(*h.session, c.spoil, c.spoiled);
      ASSERT_TRUE(relay->Ok());
      h.env.Set("DBUS_SESSION_BUS_ADDRESS", relay->Address());
    }
    h.Start(c.method);
    if (logind) {
      ASSERT_TRUE(h.log->WaitForLines(c.failures.size()));
      EXPECT_EQ(c.failures, h.log->Lines());
      // The connection is closed and no listening line follows.
      EXPECT_TRUE(Eventually([&] { return NewNames(*h.systemPeer, h.systemBefore).empty(); }));
      EXPECT_EQ(c.failures, h.log->Lines());
      continue;
    }
    ASSERT_TRUE(h.log->WaitForLine(kSsListening));
    std::string watcher = h.WatcherName(true);
    Lines want;
    for (const auto& line : c.failures) want.push_back(WithWatcher(line, watcher));
    want.push_back(kSsListening);
    EXPECT_EQ(want, h.log->Lines());
    if (c.unheard != nullptr) EmitActive(*h.sessionPeer, c.unheard, false);
    EmitActive(*h.sessionPeer, c.heard, true, c.toWatcher ? watcher : "");
    EXPECT_EQ(DisplayOff, h.Next());
    EXPECT_EQ(0u, h.events.Size());
    want.push_back(kLocked);
    EXPECT_EQ(want, h.log->Lines());
  }
}

// A Unix socket at `path` that takes connections and closes each at once, as
// a bus daemon that dies during the handshake would; the test accepts.
class ClosingListener {
 public:
  explicit ClosingListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 16) == 0;
  }
  ~ClosingListener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Ok() const { return ok_; }
  // Accepts and closes what waits; the connections taken so far.
  int AcceptAndClose() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(c);
      ++taken_;
    }
    return taken_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  int taken_ = 0;
};

// A bus that goes away is followed back: one line when the connection is
// lost; none for the tries that fail while the bus is away (refused during
// the handshake on the session bus, no socket at all on the system bus);
// one line once the watcher has its rules, and logind's watcher its lock,
// again; and its signals count again. The lock of the lost connection is
// dropped at once: nothing could act on a sleep while the bus is away.
TEST(MonitorTest, LostBusIsFollowedBack) {
  Harness h;
  ASSERT_TRUE(h.Ok());
  h.pauses = {10ms, 40ms};
  auto logind = std::make_unique<FakeLogind>(*h.system);
  ASSERT_TRUE(logind->Ok());
  h.Start("all");
  ASSERT_TRUE(h.log->WaitForLines(2));
  ASSERT_TRUE(Eventually([&] { return logind->HeldLocks() == 2; }));
  Lines lines = h.log->Lines();
  EXPECT_EQ((std::set<std::string>{kSsListening, kLdListening}),
            std::set<std::string>(lines.begin(), lines.end()));

  const std::string sessionLost =
      "screensaver monitor: lost session bus connection: dbus: "
      "connection to " +
      h.session->Address() + " ended";
  h.session->Kill(SIGKILL);
  ASSERT_TRUE(h.log->WaitForLine(sessionLost));
  {
    ClosingListener refusing(h.session->Dir() + "/bus.sock");
    ASSERT_TRUE(refusing.Ok());
    ASSERT_TRUE(Eventually([&] { return refusing.AcceptAndClose() >= 3; }));
  }
  ASSERT_TRUE(h.session->Restart()) << h.session->Error();
  ASSERT_TRUE(h.log->WaitForLine("screensaver monitor: reconnected to session bus"));
  Peer session(h.session->Address());
  ASSERT_TRUE(session.Ok());
  EmitActive(session, "org.gnome.ScreenSaver", true);
  EXPECT_EQ(DisplayOff, h.Next());

  const std::string systemLost =
      "logind monitor: lost system bus connection: dbus: connection "
      "to " +
      h.system->Address() + " ended";
  h.system->Kill(SIGTERM);
  ASSERT_TRUE(h.log->WaitForLine(systemLost));
  EXPECT_TRUE(logind->WaitReleased());
  // logind is on the new bus before the watcher can reach it.
  ASSERT_TRUE(h.system->Restart([&](const std::string& address) {
    logind = std::make_unique<FakeLogind>(address, FakeLogind::Options{});
  })) << h.system->Error();
  ASSERT_TRUE(logind->Ok());
  ASSERT_TRUE(h.log->WaitForLine("logind monitor: reconnected to system bus"));
  ASSERT_TRUE(Eventually([&] { return logind->HeldLocks() == 2; }));
  EXPECT_EQ((std::vector<std::string>{kSleepLock, kShutdownLock}), logind->InhibitCalls());
  ASSERT_TRUE(logind->PrepareForSleep(true));
  auto off = h.NextItem();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(DisplayOff, off->event);
  EXPECT_TRUE(off->sleepLock.Valid());

  lines = h.log->Lines();
  EXPECT_EQ((Lines{sessionLost, "screensaver monitor: reconnected to session bus", kLocked,
                   systemLost, "logind monitor: reconnected to system bus", kSleep}),
            Lines(lines.begin() + 2, lines.end()));
}

TEST(MonitorTest, ReconnectPausesDoubleUpToTheLast) {
  const ReconnectPauses p;
  std::vector<std::chrono::milliseconds> got = {p.first};
  while (got.size() < 8) got.push_back(NextPause(got.back(), p));
  EXPECT_EQ((std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}), got);
}

// A GetSession that logind never answers is asked again after the pauses of
// a lost bus (here 50 ms doubling), quietly, until an answer comes: one line
// said there was no session, one says it is followed now.
TEST_F(MonitorListening, UnansweredGetSessionIsAskedAgain) {
  h.callTimeoutUsec = 100'000;
  h.pauses = {std::chrono::milliseconds(50), std::chrono::milliseconds(200)};
  ASSERT_NO_FATAL_FAILURE(StartLogind({.unansweredGetSessions = 3}));
  const std::string following =
      "logind monitor: following session /org/freedesktop/login1/session/_31";
  ASSERT_TRUE(h.log->WaitForLine(following)) << testing::PrintToString(h.log->Lines());
  EXPECT_EQ(4, logind->GetSessionCalls());
  EXPECT_EQ((Lines{kLdListening,
                   "logind monitor: no session to follow: org.freedesktop.DBus.Error.NoReply: "
                   "Method call timed out",
                   following}),
            h.log->Lines());
}

TEST_F(MonitorListening, FullEventQueueHoldsSleepsAndWakesInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartLogind());
  auto emit = [&](bool v) { return logind->PrepareForSleep(v); };
  // Nobody takes events: 16 fill the queue, the 17th is logged and waits in
  // the monitor's holding list.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(emit(i % 2 == 0));
  ASSERT_TRUE(h.log->WaitForLines(18));
  EXPECT_EQ(16u, h.events.Size());
  // A flood of sleeps and wakes while the queue is full: the watcher reads
  // on and holds every one, in order, far past the holding list's bound
  // (a sleep's switch-off is never dropped, nor the wake that follows it).
  // Each line comes as its event is handed over.
  constexpr int kFlood = 10000;
  for (int i = 17; i < 17 + kFlood; ++i) ASSERT_TRUE(emit(i % 2 == 0));
  for (int i = 0; i < 17 + kFlood; ++i) {
    auto e = h.events.Receive();
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(i % 2 == 0 ? DisplayOff : DisplayOn, e->event) << i;
  }
  ASSERT_TRUE(h.log->WaitForLines(18 + kFlood));
  Lines lines = h.log->Lines();
  ASSERT_EQ(18u + kFlood, lines.size());
  for (int i = 0; i < 17 + kFlood; ++i) ASSERT_EQ(i % 2 == 0 ? kSleep : kWoke, lines[1 + i]) << i;
}

// A flood of screen-saver signals while the daemon takes nothing: past the
// holding list's bound, an event that undoes the last one held goes with it
// and a repeat goes alone, so what is held stays bounded; the events handed
// over keep their order and end in the last state sent, each with its line,
// and one line counts what was dropped.
TEST_F(MonitorListening, FloodBehindAFullQueueIsBounded) {
  ASSERT_NO_FATAL_FAILURE(StartScreenSaver());
  const std::string watcher = h.WatcherName(true);
  ASSERT_FALSE(watcher.empty());
  Peer& p = *h.sessionPeer;
  // Off, on, on, off, on, ...: undoing pairs and repeats; the last is on.
  constexpr int kFlood = 5000;
  auto active = [](int i) { return i % 3 == 0; };
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_NO_FATAL_FAILURE(EmitActive(p, "org.freedesktop.ScreenSaver", active(i)));
  }
  ASSERT_TRUE(p.Ping(watcher));
  EXPECT_EQ(16u, h.events.Size());
  std::vector<Event> got;
  // The monitor hands over what it held as room comes; once it has nothing
  // left held its drop line is the last one logged.
  auto dropLine = [&] { return h.log->Lines().back().starts_with("monitor: "); };
  for (;;) {
    ASSERT_TRUE(Eventually([&] { return h.events.Size() > 0 || dropLine(); }));
    auto e = h.events.TryReceive();
    if (!e) break;
    got.push_back(e->event);
  }
  ASSERT_LE(got.size(), 16u + kMaxHeld + 1);
  EXPECT_EQ(DisplayOn, got.back());
  // In order: what was handed over is the start of what was sent, then
  // events that each repeat or undo something the flood sent later.
  for (int i = 0; i < 17; ++i) ASSERT_EQ(active(i) ? DisplayOff : DisplayOn, got[i]) << i;
  Lines want = {kSsListening};
  for (Event e : got) want.push_back(e == DisplayOff ? kLocked : kUnlocked);
  want.push_back("monitor: " + std::to_string(kFlood - got.size()) +
                 " events dropped while the daemon was busy, each undone or repeated by the next "
                 "(the order and the last state are kept)");
  EXPECT_EQ(want, h.log->Lines());
}

TEST(MonitorTest, CancellationEndsListeningWatchersAndClosesTheirConnections) {
  Harness h;
  ASSERT_TRUE(h.Ok());
  FakeLogind logind(*h.system);
  ASSERT_TRUE(logind.Ok());
  h.Start("all");
  ASSERT_TRUE(h.log->WaitForLines(2));
  ASSERT_FALSE(h.WatcherName(true).empty());
  ASSERT_FALSE(h.WatcherName(false).empty());
  // The locks are asked for without waiting: let them arrive before the stop.
  ASSERT_TRUE(Eventually([&] { return logind.HeldLocks() == 2; }));
  h.stop.request_stop();
  h.runner.join();  // Run returns
  // The watchers end and close their connections without waiting for
  // anything (the event queue is still open and empty).
  h.mon.reset();
  EXPECT_TRUE(Eventually([&] { return NewNames(*h.sessionPeer, h.sessionBefore).empty(); }));
  EXPECT_TRUE(Eventually([&] { return NewNames(*h.systemPeer, h.systemBefore).empty(); }));
  EXPECT_EQ(2u, h.log->Lines().size());
  // The watcher that ended has closed its delay locks.
  EXPECT_EQ(2u, logind.InhibitCalls().size());
  EXPECT_TRUE(Eventually([&] { return logind.HeldLocks() == 0; }));
}

TEST_F(MonitorListening, SleepDelayLockTravelsWithDisplayOff) {
  ASSERT_NO_FATAL_FAILURE(StartLogind());
  // Taken once listening, with the shutdown lock.
  ASSERT_TRUE(Eventually([&] { return logind->HeldLocks() == 2; }));
  EXPECT_EQ((std::vector<std::string>{kSleepLock, kShutdownLock}), logind->InhibitCalls());

  ASSERT_TRUE(logind->PrepareForSleep(true));
  auto off = h.NextItem();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(DisplayOff, off->event);
  ASSERT_TRUE(off->sleepLock.Valid());
  EXPECT_EQ(FD_CLOEXEC, ::fcntl(off->sleepLock.Get(), F_GETFD) & FD_CLOEXEC);
  // Held while the item lives (the loop is switching), gone once it is closed.
  EXPECT_EQ(1, logind->HeldLocks("sleep"));
  off->sleepLock.Reset();
  EXPECT_TRUE(Eventually([&] { return logind->HeldLocks("sleep") == 0; }));
  EXPECT_EQ(1, logind->HeldLocks("shutdown"));

  // A second PrepareForSleep(true) before any wake has no lock to carry.
  ASSERT_TRUE(logind->PrepareForSleep(true));
  auto again = h.NextItem();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(DisplayOff, again->event);
  EXPECT_FALSE(again->sleepLock.Valid());

  // After the wake's DisplayOn a new lock is taken, exactly one, also after
  // a further wake.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(logind->PrepareForSleep(false));
    auto on = h.NextItem();
    ASSERT_TRUE(on.has_value());
    EXPECT_EQ(DisplayOn, on->event);
    EXPECT_FALSE(on->sleepLock.Valid());
    ASSERT_TRUE(Eventually([&] { return logind->InhibitCalls().size() == 3; }));
    EXPECT_EQ(1, logind->HeldLocks("sleep"));
  }
  EXPECT_EQ(kSleepLock, logind->InhibitCalls().back());
  EXPECT_EQ((Lines{kLdListening, kSleep, kSleep, kWoke, kWoke}), h.log->Lines());
  // A watcher that ends drops its lock.
  h.Stop();
  EXPECT_TRUE(Eventually([&] { return logind->HeldLocks() == 0; }));
}

TEST_F(MonitorListening, NoSleepDelayLockIsLoggedAndRetriedAtWake) {
  ASSERT_NO_FATAL_FAILURE(StartLogind({.withInhibit = false}));
  const std::string noLock =
      "logind monitor: no sleep delay lock: org.freedesktop.DBus.Error.UnknownObject: Unknown "
      "object '/org/freedesktop/login1'.";
  const std::string noShutdownLock =
      "logind monitor: no shutdown delay lock: org.freedesktop.DBus.Error.UnknownObject: Unknown "
      "object '/org/freedesktop/login1'.";
  // Without the manager's object there is no session to follow either.
  const std::string noSession =
      "logind monitor: no session to follow: org.freedesktop.DBus.Error.UnknownObject: Unknown "
      "object '/org/freedesktop/login1'.";
  ASSERT_TRUE(h.log->WaitForLines(4));
  EXPECT_EQ((Lines{kLdListening, noLock, noShutdownLock, noSession}), h.log->Lines());
  // Sleep and wake still switch; the wake tries again.
  ASSERT_TRUE(logind->PrepareForSleep(true));
  auto off = h.NextItem();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(DisplayOff, off->event);
  EXPECT_FALSE(off->sleepLock.Valid());
  ASSERT_TRUE(logind->PrepareForSleep(false));
  EXPECT_EQ(DisplayOn, h.Next());
  ASSERT_TRUE(h.log->WaitForLines(7));
  EXPECT_EQ((Lines{kLdListening, noLock, noShutdownLock, noSession, kSleep, kWoke, noLock}),
            h.log->Lines());
}

// Each delay lock is asked for alone, so a logind that refuses a combined
// what (as logind does for a process outside a session) grants both; each
// travels with its own switch-off, and is taken again after its own wake or
// cancelled shutdown.
TEST_F(MonitorListening, EachDelayLockIsTakenAloneAndGoesWithItsSwitchOff) {
  ASSERT_NO_FATAL_FAILURE(StartLogind());
  ASSERT_TRUE(Eventually([&] { return logind->HeldLocks() == 2; }));
  EXPECT_EQ((std::vector<std::string>{kSleepLock, kShutdownLock}), logind->InhibitCalls());
  struct Step {
    bool sleep;  // PrepareForSleep, else PrepareForShutdown
    const char* line;
    int sleepHeld, shutdownHeld;  // once the switch-off's lock is closed
  } steps[] = {
      {true, kSleep, 0, 1},
      {false, kShutdown, 0, 0},
  };
  Lines want = {kLdListening};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    ASSERT_TRUE(s.sleep ? logind->PrepareForSleep(true) : logind->PrepareForShutdown(true));
    auto off = h.NextItem();
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(DisplayOff, off->event);
    ASSERT_TRUE(off->sleepLock.Valid());
    EXPECT_EQ(s.sleep ? 1 : 0, logind->HeldLocks("sleep"));
    EXPECT_EQ(1, logind->HeldLocks("shutdown"));
    off->sleepLock.Reset();
    EXPECT_TRUE(Eventually([&] {
      return logind->HeldLocks("sleep") == s.sleepHeld &&
             logind->HeldLocks("shutdown") == s.shutdownHeld;
    }));
    want.push_back(s.line);
  }
  // The wake takes the sleep lock again, the cancellation the shutdown lock.
  ASSERT_TRUE(logind->PrepareForSleep(false));
  EXPECT_EQ(DisplayOn, h.Next());
  ASSERT_TRUE(Eventually([&] { return logind->HeldLocks("sleep") == 1; }));
  EXPECT_EQ(0, logind->HeldLocks("shutdown"));
  ASSERT_TRUE(logind->PrepareForShutdown(false));
  EXPECT_EQ(DisplayOn, h.Next());
  ASSERT_TRUE(Eventually([&] { return logind->HeldLocks("shutdown") == 1; }));
  EXPECT_EQ(1, logind->HeldLocks("sleep"));
  EXPECT_EQ((std::vector<std::string>{kSleepLock, kShutdownLock, kSleepLock, kShutdownLock}),
            logind->InhibitCalls());
  want.insert(want.end(), {kWoke, kCancelled});
  EXPECT_EQ(want, h.log->Lines());
}

// A lock that logind refuses is one warning naming it; the other is held
// and travels with its switch-off, and only the refused one is asked for
// again at its wake or cancellation.
TEST(MonitorTest, ARefusedDelayLockLeavesTheOtherWorking) {
  struct Case {
    const char* refused;
    const char* line;
  } cases[] = {
      {"sleep",
       "logind monitor: no sleep delay lock: org.freedesktop.DBus.Error.AccessDenied: Permission "
       "denied"},
      {"shutdown",
       "logind monitor: no shutdown delay lock: org.freedesktop.DBus.Error.AccessDenied: "
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    Harness h;
    ASSERT_TRUE(h.Ok());
    FakeLogind logind(*h.system, FakeLogind::Options{.refuse = {c.refused}});
    ASSERT_TRUE(logind.Ok());
    h.Start("logind");
    ASSERT_TRUE(h.log->WaitForLines(2));
    EXPECT_EQ((Lines{kLdListening, c.line}), h.log->Lines());
    const bool sleepRefused = std::string_view(c.refused) == "sleep";
    const std::string granted = sleepRefused ? "shutdown" : "sleep";
    ASSERT_TRUE(Eventually([&] { return logind.HeldLocks(granted) == 1; }));
    EXPECT_EQ(1, logind.HeldLocks());
    // The granted lock goes with its switch-off.
    ASSERT_TRUE(sleepRefused ? logind.PrepareForShutdown(true) : logind.PrepareForSleep(true));
    auto off = h.NextItem();
    ASSERT_TRUE(off.has_value());
    EXPECT_TRUE(off->sleepLock.Valid());
    off->sleepLock.Reset();
    EXPECT_TRUE(Eventually([&] { return logind.HeldLocks() == 0; }));
    // The refused kind's switch-off carries none; its wake asks again.
    ASSERT_TRUE(sleepRefused ? logind.PrepareForSleep(true) : logind.PrepareForShutdown(true));
    off = h.NextItem();
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->sleepLock.Valid());
    ASSERT_TRUE(sleepRefused ? logind.PrepareForSleep(false) : logind.PrepareForShutdown(false));
    EXPECT_EQ(DisplayOn, h.Next());
    ASSERT_TRUE(h.log->WaitForLines(6));
    Lines lines = h.log->Lines();
    EXPECT_EQ(c.line, lines.back());
    EXPECT_EQ(3u, logind.InhibitCalls().size());
  }
}

TEST(MonitorTest, SleepDelayLockFromDbusmockLogind) {
  Harness h;
  ASSERT_TRUE(h.Ok());
  auto mock = testsupport::StartDbusmock(*h.system, {"--template", "logind"});
  ASSERT_TRUE(testsupport::WaitForName(*h.system, kLogin1));
  h.Start("logind");
  ASSERT_TRUE(h.log->WaitForLine(kLdListening));
  auto inhibitors = [&] {
    return h.system
        ->Run({"gdbus", "call", "--system", "-d", kLogin1, "-o", "/org/freedesktop/login1", "-m",
               "org.freedesktop.login1.Manager.ListInhibitors"})
        .output;
  };
  // gdbus names the types of the first element alone.
  auto lock = [](const std::string& what, const std::string& why, bool first) {
    return "('" + what + "', 'lumenwatch', 'Switching the lights off before " + why +
           "', 'delay', " + (first ? "uint32 1000, uint32 123456)" : "1000, 123456)");
  };
  const std::string both =
      "([" + lock("sleep", "sleep", true) + ", " + lock("shutdown", "shutdown", false) + "],)\n";
  ASSERT_TRUE(Eventually([&] { return inhibitors() == both; })) << inhibitors();
  auto emit = [&](bool preparing) {
    auto r = testsupport::DbusmockPrepareForSleep(*h.system, preparing);
    ASSERT_EQ(0, r.status) << r.output;
  };
  emit(true);
  auto off = h.NextItem();
  ASSERT_TRUE(off.has_value());
  ASSERT_TRUE(off->sleepLock.Valid());
  EXPECT_EQ(both, inhibitors());
  off->sleepLock.Reset();
  const std::string justShutdown = "([" + lock("shutdown", "shutdown", true) + "],)\n";
  EXPECT_TRUE(Eventually([&] { return inhibitors() == justShutdown; })) << inhibitors();
  emit(false);
  EXPECT_EQ(DisplayOn, h.Next());
  const std::string again =
      "([" + lock("shutdown", "shutdown", true) + ", " + lock("sleep", "sleep", false) + "],)\n";
  EXPECT_TRUE(Eventually([&] { return inhibitors() == again; })) << inhibitors();
}

TEST(MonitorTest, ScreenSaverRulesFollowTheConfiguredNames) {
  // With no room for any rule every AddMatch fails, so the log shows each
  // rule that was tried, in order; an empty list tries none.
  const std::vector<std::string> lists[] = {
      {"org.cinnamon.ScreenSaver", "org.xfce.ScreenSaver", "org.mate.ScreenSaver"},
      {},
  };
  for (const auto& names : lists) {
    Harness h({{"max_match_rules_per_connection", 0}});
    ASSERT_TRUE(h.Ok());
    h.cfg.Monitor.Screensavers = names;
    h.Start("screensaver");
    ASSERT_TRUE(h.log->WaitForLine(kSsListening));
    std::string watcher = h.WatcherName(true);
    Lines want;
    for (const auto& name : names) {
      want.push_back("screensaver monitor: AddMatch failed for \"type='signal',interface='" + name +
                     "',member='ActiveChanged'\": org.freedesktop.DBus.Error.LimitsExceeded: "
                     "Connection \"" +
                     watcher +
                     "\" is not allowed to add more match rules (increase limits in "
                     "configuration file if required; max_match_rules_per_connection=0)");
    }
    want.push_back(kSsListening);
    EXPECT_EQ(want, h.log->Lines());
  }
}

TEST_F(MonitorListening, ScreenSaverAcceptsExactlyTheConfiguredNames) {
  h.cfg.Monitor.Screensavers = {"org.cinnamon.ScreenSaver", "org.xfce.ScreenSaver"};
  ASSERT_NO_FATAL_FAILURE(StartScreenSaver());
  std::string watcher = h.WatcherName(true);
  ASSERT_FALSE(watcher.empty());
  Peer& p = *h.sessionPeer;
  // The default names and MATE's are not listed: skipped, also when aimed at
  // the watcher's connection, which no match rule filters.
  for (const std::string& dest : {std::string(), watcher}) {
    EmitActive(p, "org.freedesktop.ScreenSaver", true, dest);
    EmitActive(p, "org.gnome.ScreenSaver", true, dest);
    EmitActive(p, "org.mate.ScreenSaver", true, dest);
  }
  EmitActive(p, "org.cinnamon.ScreenSaver", true);
  EXPECT_EQ(DisplayOff, h.Next());
  EmitActive(p, "org.xfce.ScreenSaver", false);
  EXPECT_EQ(DisplayOn, h.Next());
  EXPECT_EQ(0u, h.events.Size());
  EXPECT_EQ((Lines{kSsListening, kLocked, kUnlocked}), h.log->Lines());
}

TEST_F(MonitorListening, ScreenSaverWithNoNamesListensForNothing) {
  h.cfg.Monitor.Screensavers.clear();
  ASSERT_NO_FATAL_FAILURE(StartScreenSaver());
  std::string watcher = h.WatcherName(true);
  ASSERT_FALSE(watcher.empty());
  for (const char* iface : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
    EmitActive(*h.sessionPeer, iface, true, watcher);
  }
  // Nothing can be accepted, so there is no later event to wait for: a
  // round trip through the watcher's connection proves that it has read
  // (and judged) the signals sent before.
  ASSERT_TRUE(h.sessionPeer->Ping(watcher));
  EXPECT_EQ(0u, h.events.Size());
  EXPECT_EQ((Lines{kSsListening}), h.log->Lines());
}

// A logind that owns the name but never answers a method call: start-up,
// sleep and wake all go on at once; the lock request ends at its time limit
// with one warning, and the wake asks again.
TEST(MonitorTest, LogindThatNeverAnswersHoldsNothingUp) {
  const std::string timedOut =
      "logind monitor: no sleep delay lock: org.freedesktop.DBus.Error.NoReply: Method call timed "
      "out";
  const std::string shutdownTimedOut =
      "logind monitor: no shutdown delay lock: org.freedesktop.DBus.Error.NoReply: Method call "
      "timed out";
  const std::string noSession =
      "logind monitor: no session to follow: org.freedesktop.DBus.Error.NoReply: Method call timed "
      "out";
  struct Case {
    uint64_t timeoutUsec;
    bool warned;  // the time limit passes before the sleep
  } cases[] = {{3600'000'000, false}, {100'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutUsec);
    Harness h;
    ASSERT_TRUE(h.Ok());
    Peer logind(h.system->Address());  // never reads what it is sent
    ASSERT_TRUE(logind.RequestName(kLogin1));
    h.callTimeoutUsec = c.timeoutUsec;
    h.Start("logind");
    ASSERT_TRUE(h.log->WaitForLine(kLdListening));
    std::string watcher = h.WatcherName(false);
    Lines want = {kLdListening};
    if (c.warned) {
      // The session is asked for right after the locks, and times out after them.
      ASSERT_TRUE(h.log->WaitForLine(noSession));
      want.insert(want.end(), {timedOut, shutdownTimedOut, noSession});
    }
    ASSERT_TRUE(logind.PrepareForSleep(true, watcher));
    EXPECT_EQ(DisplayOff, h.Next());
    ASSERT_TRUE(logind.PrepareForSleep(false));
    EXPECT_EQ(DisplayOn, h.Next());
    want.insert(want.end(), {kSleep, kWoke});
    if (c.warned) {
      // The wake asked again, and that request timed out too.
      ASSERT_TRUE(h.log->WaitForLines(want.size() + 1));
      want.push_back(timedOut);
    }
    EXPECT_EQ(want, h.log->Lines());
  }
}

// A lock whose answer comes while the system prepares to sleep is closed at
// once (the shutdown lock answered with it is kept); one that comes after the
// wake is kept.
TEST_F(MonitorListening, LockAnsweredDuringTheSleepIsClosedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartLogind({.holdInhibit = true}));
  ASSERT_TRUE(Eventually([&] { return logind->InhibitCalls().size() == 2; }));

  ASSERT_TRUE(logind->PrepareForSleep(true));
  auto off = h.NextItem();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(DisplayOff, off->event);
  EXPECT_FALSE(off->sleepLock.Valid());
  ASSERT_TRUE(logind->AnswerHeld());
  // While it travels the bus holds a copy; then the watcher closes it.
  EXPECT_TRUE(Eventually([&] { return logind->HeldLocks("sleep") == 0; }));
  EXPECT_TRUE(Eventually([&] { return logind->HeldLocks("shutdown") == 1; }));

  ASSERT_TRUE(logind->PrepareForSleep(false));
  EXPECT_EQ(DisplayOn, h.Next());
  ASSERT_TRUE(Eventually([&] { return logind->InhibitCalls().size() == 3; }));
  ASSERT_TRUE(logind->AnswerHeld());
  ASSERT_TRUE(Eventually([&] { return logind->HeldLocks("sleep") == 1; }));
  // The kept lock travels with the next DisplayOff.
  ASSERT_TRUE(logind->PrepareForSleep(true));
  auto next = h.NextItem();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->sleepLock.Valid());
  EXPECT_EQ((Lines{kLdListening, kSleep, kWoke, kSleep}), h.log->Lines());
}

// The name changes hands: from the NameOwnerChanged on, the old owner's
// signals are refused and the new owner's accepted, and a lock is requested
// from the new owner, whether the old one had refused one or never answered
// (its late answer is then dropped). A NameOwnerChanged that does not come
// from the bus itself changes nothing.
TEST(MonitorTest, OwnerHandoverIsFollowedFromNameOwnerChanged) {
  const std::string noLock =
      "logind monitor: no sleep delay lock: org.freedesktop.DBus.Error.UnknownObject: Unknown "
      "object '/org/freedesktop/login1'.";
  const std::string noShutdownLock =
      "logind monitor: no shutdown delay lock: org.freedesktop.DBus.Error.UnknownObject: Unknown "
      "object '/org/freedesktop/login1'.";
  const std::string noSession =
      "logind monitor: no session to follow: org.freedesktop.DBus.Error.UnknownObject: Unknown "
      "object '/org/freedesktop/login1'.";
  struct Case {
    const char* name;
    FakeLogind::Options old;
    Lines startup, wake;                   // the lines up to the handover
    std::optional<std::string> following;  // the line once the new owner names the session
  } cases[] = {
      // The wake asks again, and is refused again.
      // (Without the manager's object it has no session either; the new
      // owner is asked again, and knows it.)
      {"old owner without Inhibit",
       {.withInhibit = false, .allowReplacement = true},
       {kLdListening, noLock, noShutdownLock, noSession},
       {kLdListening, noLock, noShutdownLock, noSession, kWoke, noLock},
       kFollowing31},
      // The request still waits: the wake sends no other.
      {"old owner that holds its answer",
       {.holdInhibit = true, .allowReplacement = true},
       {kLdListening},
       {kLdListening, kWoke},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.Ok());
    FakeLogind old(*h.system, c.old);
    ASSERT_TRUE(old.Ok());
    h.Start("logind");
    ASSERT_TRUE(h.log->WaitForLines(c.startup.size()));
    // The request has reached the old owner (the warning shows it without Inhibit).
    if (c.old.holdInhibit) {
      ASSERT_TRUE(Eventually([&] { return old.InhibitCalls().size() == 2; }));
    }
    std::string watcher = h.WatcherName(false);
    ASSERT_FALSE(watcher.empty());

    // A forged handover, sent straight to the watcher: the bus did not send it.
    Peer& forger = *h.systemPeer;
    ASSERT_TRUE(forger.Emit(watcher, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", "sss", kLogin1, old.UniqueName().c_str(),
                            forger.UniqueName().c_str()));
    ASSERT_TRUE(forger.PrepareForSleep(true, watcher));
    ASSERT_TRUE(old.PrepareForSleep(false, watcher));
    EXPECT_EQ(DisplayOn, h.Next());
    ASSERT_TRUE(h.log->WaitForLines(c.wake.size()));
    EXPECT_EQ(c.wake, h.log->Lines());

    FakeLogind next(*h.system, FakeLogind::Options{.replaceExisting = true});
    ASSERT_TRUE(next.Ok());
    ASSERT_TRUE(Eventually([&] { return next.HeldLocks() == 2; }));
    EXPECT_EQ((std::vector<std::string>{kSleepLock, kShutdownLock}), next.InhibitCalls());
    Lines want = c.wake;
    if (c.following) {
      ASSERT_TRUE(h.log->WaitForLine(*c.following));
      want.push_back(*c.following);
    }
    ASSERT_TRUE(old.PrepareForSleep(true, watcher));
    ASSERT_TRUE(old.PrepareForSleep(true));
    ASSERT_TRUE(next.PrepareForSleep(true, watcher));
    auto off = h.NextItem();
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(DisplayOff, off->event);
    EXPECT_TRUE(off->sleepLock.Valid());  // the new owner's
    off->sleepLock.Reset();
    EXPECT_TRUE(Eventually([&] { return next.HeldLocks("sleep") == 0; }));
    // The old owner's late answers are not kept.
    ASSERT_TRUE(old.AnswerHeld());
    EXPECT_TRUE(Eventually([&] { return old.HeldLocks() == 0; }));
    EXPECT_EQ(0u, h.events.Size());
    want.push_back(kSleep);
    EXPECT_EQ(want, h.log->Lines());
  }
}

// No logind at start-up: the lock request fails (one warning); when logind
// appears, a lock is taken from it and its signals count.
TEST(MonitorTest, LogindAppearingLaterGetsALockRequest) {
  Harness h;
  ASSERT_TRUE(h.Ok());
  h.Start("logind");
  const std::string noLock =
      "logind monitor: no sleep delay lock: org.freedesktop.DBus.Error.ServiceUnknown: The name "
      "org.freedesktop.login1 was not provided by any .service files";
  const std::string noShutdownLock =
      "logind monitor: no shutdown delay lock: org.freedesktop.DBus.Error.ServiceUnknown: The "
      "name org.freedesktop.login1 was not provided by any .service files";
  // Nor a session; the logind that appears is asked again (and knows it).
  const std::string noSession =
      "logind monitor: no session to follow: org.freedesktop.DBus.Error.ServiceUnknown: The name "
      "org.freedesktop.login1 was not provided by any .service files";
  ASSERT_TRUE(h.log->WaitForLines(4));
  EXPECT_EQ((Lines{kLdListening, noLock, noShutdownLock, noSession}), h.log->Lines());
  FakeLogind logind(*h.system);
  ASSERT_TRUE(logind.Ok());
  ASSERT_TRUE(Eventually([&] { return logind.HeldLocks() == 2; }));
  EXPECT_EQ((std::vector<std::string>{kSleepLock, kShutdownLock}), logind.InhibitCalls());
  ASSERT_TRUE(h.log->WaitForLine(kFollowing31));
  ASSERT_TRUE(logind.PrepareForSleep(true));
  auto off = h.NextItem();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(DisplayOff, off->event);
  EXPECT_TRUE(off->sleepLock.Valid());
  EXPECT_EQ((Lines{kLdListening, noLock, noShutdownLock, noSession, kFollowing31, kSleep}),
            h.log->Lines());
}

// With no session bus but through dbus-launch, dbus-launch runs beside the
// loop: the sleep watcher goes on meanwhile; then its address is used (and
// stored for the programs started later).
TEST(MonitorTest, DbusLaunchDoesNotHoldUpTheLoop) {
  const std::string runtime = "/run/user/" + std::to_string(::getuid());
  if (::access((runtime + "/bus").c_str(), F_OK) == 0 ||
      ::access((runtime + "/dbus-session").c_str(), F_OK) == 0) {
    GTEST_SKIP() << "this machine has a session bus in " << runtime;
  }
  Harness h;
  ASSERT_TRUE(h.Ok());
  FakeLogind logind(*h.system);
  ASSERT_TRUE(logind.Ok());
  testsupport::TempDir bin;
  // The stand-in answers once the test lets it (it gives up after ~20 s).
  bin.Write("dbus-launch",
            "#!/bin/sh\ni=0\nwhile [ ! -e '" + bin.Path() +
                "/go' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
                "printf 'DBUS_SESSION_BUS_ADDRESS=" +
                h.session->Address() + "\\nDBUS_SESSION_BUS_PID=1\\n'\n",
            0755);
  h.env.Unset("DBUS_SESSION_BUS_ADDRESS");
  h.env.Set("PATH", bin.Path() + ":/usr/bin:/bin");
  h.Start("all");
  ASSERT_TRUE(h.log->WaitForLine(kLdListening));
  ASSERT_TRUE(logind.PrepareForSleep(true));
  EXPECT_EQ(DisplayOff, h.Next());
  EXPECT_EQ((Lines{kLdListening, kSleep}), h.log->Lines());

  bin.Write("go", "");
  ASSERT_TRUE(h.log->WaitForLine(kSsListening));
  EXPECT_EQ(h.session->Address(), base::GetEnv("DBUS_SESSION_BUS_ADDRESS"));
  EmitActive(*h.sessionPeer, "org.freedesktop.ScreenSaver", false);
  EXPECT_EQ(DisplayOn, h.Next());
  EXPECT_EQ((Lines{kLdListening, kSleep, kSsListening, kUnlocked}), h.log->Lines());
}

// While the event queue is full and events wait in the holding list, the
// watcher still reads its bus: a wake's lock request is answered and kept,
// and the next sleep's DisplayOff, held too, carries that lock.
TEST_F(MonitorListening, TheBusIsReadWhileTheQueueIsFull) {
  ASSERT_NO_FATAL_FAILURE(StartLogind());
  ASSERT_TRUE(Eventually([&] { return logind->HeldLocks("sleep") == 1; }));
  // Sleep and wake in turn, nobody taking events: each wake asks for a lock,
  // each sleep's DisplayOff carries one. 16 fill the queue.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(logind->PrepareForSleep(i % 2 == 0));
    if (i % 2 == 1) {
      ASSERT_TRUE(Eventually([&] { return logind->HeldLocks("sleep") == i / 2 + 2; }));
    }
  }
  ASSERT_EQ(16u, h.events.Size());
  // Two more wait in the holding list; the wake's lock still comes.
  ASSERT_TRUE(logind->PrepareForSleep(true));
  ASSERT_TRUE(logind->PrepareForSleep(false));
  EXPECT_TRUE(Eventually([&] { return logind->HeldLocks("sleep") == 10; }));
  EXPECT_EQ(11u, logind->InhibitCalls().size());  // and the one shutdown lock
  EXPECT_EQ(16u, h.events.Size());
  for (int i = 0; i < 18; ++i) {
    auto item = h.events.Receive();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(i % 2 == 0 ? DisplayOff : DisplayOn, item->event) << i;
    EXPECT_EQ(i % 2 == 0, item->sleepLock.Valid()) << i;
  }
  EXPECT_TRUE(Eventually([&] { return logind->HeldLocks("sleep") == 1; }));
  EXPECT_EQ(19u, h.log->Lines().size());
}

// PrepareForShutdown from logind: true switches off like a sleep (the lock
// travels with the DisplayOff, which carries the deadline of the window and
// the going-down mark), false, a cancelled shutdown, switches on like a wake
// and takes the lock again. With shutdown off neither is followed, and the
// lock covers sleep alone.
TEST(MonitorTest, ShutdownIsFollowedAsConfigured) {
  struct Case {
    bool shutdown;
    std::vector<std::string> locks;
  } cases[] = {{true, {kSleepLock, kShutdownLock}}, {false, {kSleepLock}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shutdown);
    Harness h;
    ASSERT_TRUE(h.Ok());
    h.cfg.Monitor.Shutdown = c.shutdown;
    FakeLogind logind(*h.system, FakeLogind::Options{.inhibitDelayMaxUsec = 2'000'000});
    ASSERT_TRUE(logind.Ok());
    h.Start("logind");
    ASSERT_TRUE(h.log->WaitForLine(kLdListening));
    ASSERT_TRUE(Eventually([&] { return logind.HeldLocks() == static_cast<int>(c.locks.size()); }));
    EXPECT_EQ(c.locks, logind.InhibitCalls());

    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(logind.PrepareForShutdown(true));
    ASSERT_TRUE(logind.PrepareForShutdown(false));
    if (!c.shutdown) {
      // A sleep after them is the first event.
      ASSERT_TRUE(logind.PrepareForSleep(true));
      auto off = h.NextItem();
      ASSERT_TRUE(off.has_value());
      EXPECT_EQ(DisplayOff, off->event);
      EXPECT_TRUE(off->sleepLock.Valid());
      EXPECT_EQ((Lines{kLdListening, kSleep}), h.log->Lines());
      EXPECT_EQ(1u, logind.InhibitCalls().size());
      continue;
    }
    auto off = h.NextItem();
    auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(DisplayOff, off->event);
    EXPECT_TRUE(off->sleepLock.Valid());
    EXPECT_TRUE(off->suspending);
    ASSERT_TRUE(off->deadline.has_value());
    EXPECT_LE(before + 1500ms, *off->deadline);
    EXPECT_GE(after + 1500ms, *off->deadline);
    auto on = h.NextItem();
    ASSERT_TRUE(on.has_value());
    EXPECT_EQ(DisplayOn, on->event);
    EXPECT_FALSE(on->sleepLock.Valid());
    EXPECT_FALSE(on->suspending);
    EXPECT_FALSE(on->deadline.has_value());
    // The shutdown lock taken again after the cancellation; the first still
    // held by the DisplayOff until the loop would close it.
    ASSERT_TRUE(Eventually([&] { return logind.HeldLocks("shutdown") == 2; }));
    EXPECT_EQ((std::vector<std::string>{kSleepLock, kShutdownLock, kShutdownLock}),
              logind.InhibitCalls());
    off->sleepLock.Reset();
    EXPECT_TRUE(Eventually([&] { return logind.HeldLocks("shutdown") == 1; }));
    EXPECT_EQ(1, logind.HeldLocks("sleep"));
    EXPECT_EQ((Lines{kLdListening, kShutdown, kCancelled}), h.log->Lines());
  }
}

TEST(MonitorTest, SwitchOffTimeKeepsAMarginInsideTheWindow) {
  struct Case {
    uint64_t windowUsec;
    std::chrono::microseconds want;
  } cases[] = {
      {5'000'000, 4500ms},
      {2'000'000, 1500ms},
      {1'000'000, 500ms},
      {999'999, 499'999us},
      {600'000, 300ms},
      {0, 0us},
      {UINT64_MAX, std::chrono::hours(24) - 500ms},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, SwitchOffTime(c.windowUsec)) << c.windowUsec;
}

// The DisplayOff of a sleep carries a deadline from the owner's
// InhibitDelayMaxUSec, read when the owner is found and again from each new
// owner, or from logind's default of 5 s when the property cannot be read.
TEST(MonitorTest, SleepDeadlineFollowsTheOwnersWindow) {
  struct Case {
    const char* name;
    std::optional<uint64_t> window;  // the first owner's property; none: no such property
    std::chrono::microseconds want;
    std::optional<uint64_t> nextWindow;  // a new owner takes the name over
    std::chrono::microseconds nextWant;
  } cases[] = {
      {"2 s", 2'000'000, 1500ms, std::nullopt, 0us},
      {"0.6 s: half", 600'000, 300ms, std::nullopt, 0us},
      {"no such property: 5 s", std::nullopt, 4500ms, std::nullopt, 0us},
      {"a new owner's 3 s", 2'000'000, 1500ms, 3'000'000, 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.Ok());
    // Inhibit calls are held: the one request still waiting for the first
    // owner's answer goes to the new owner when it comes.
    FakeLogind logind(*h.system, FakeLogind::Options{.holdInhibit = true,
                                                     .allowReplacement = true,
                                                     .inhibitDelayMaxUsec = c.window});
    ASSERT_TRUE(logind.Ok());
    h.Start("logind");
    ASSERT_TRUE(h.log->WaitForLine(kLdListening));
    // The window is asked for before the locks, and answered first.
    ASSERT_TRUE(Eventually([&] { return logind.InhibitCalls().size() == 2; }));
    auto sleep = [&](FakeLogind& from, std::chrono::microseconds want) {
      auto before = std::chrono::steady_clock::now();
      ASSERT_TRUE(from.PrepareForSleep(true));
      auto off = h.NextItem();
      auto after = std::chrono::steady_clock::now();
      ASSERT_TRUE(off.has_value());
      EXPECT_TRUE(off->suspending);
      ASSERT_TRUE(off->deadline.has_value());
      EXPECT_LE(before + want, *off->deadline);
      EXPECT_GE(after + want, *off->deadline);
      ASSERT_TRUE(from.PrepareForSleep(false));
      auto on = h.NextItem();
      ASSERT_TRUE(on.has_value());
      EXPECT_FALSE(on->deadline.has_value());
    };
    sleep(logind, c.want);
    if (!c.nextWindow) continue;
    FakeLogind next(*h.system, FakeLogind::Options{.holdInhibit = true,
                                                   .replaceExisting = true,
                                                   .inhibitDelayMaxUsec = c.nextWindow});
    ASSERT_TRUE(next.Ok());
    ASSERT_TRUE(Eventually([&] { return next.InhibitCalls().size() == 2; }));
    sleep(next, c.nextWant);
  }
}

// python3-dbusmock's logind template has no InhibitDelayMaxUSec (so the
// default holds); given one through its Mock interface, the window is its.
TEST(MonitorTest, SleepDeadlineFromDbusmockLogind) {
  for (std::optional<uint64_t> window :
       {std::optional<uint64_t>(2'000'000), std::optional<uint64_t>()}) {
    SCOPED_TRACE(window.value_or(0));
    Harness h;
    ASSERT_TRUE(h.Ok());
    auto mock = testsupport::StartDbusmock(*h.system, {"--template", "logind"});
    ASSERT_TRUE(testsupport::WaitForName(*h.system, kLogin1));
    if (window) {
      auto r = testsupport::DbusmockAddInhibitDelayMax(*h.system, *window);
      ASSERT_EQ(0, r.status) << r.output;
    }
    h.Start("logind");
    ASSERT_TRUE(h.log->WaitForLine(kLdListening));
    // dbusmock answers in order: the lock shows once the window is read.
    ASSERT_TRUE(Eventually([&] {
      return h.system
                 ->Run({"gdbus", "call", "--system", "-d", kLogin1, "-o", "/org/freedesktop/login1",
                        "-m", "org.freedesktop.login1.Manager.ListInhibitors"})
                 .output != "(@a(ssssuu) [],)\n";
    }));
    auto before = std::chrono::steady_clock::now();
    auto r = testsupport::DbusmockPrepareForShutdown(*h.system, true);
    ASSERT_EQ(0, r.status) << r.output;
    auto off = h.NextItem();
    auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(off.has_value());
    ASSERT_TRUE(off->deadline.has_value());
    auto want = window ? 1500ms : 4500ms;
    EXPECT_LE(before + want, *off->deadline);
    EXPECT_GE(after + want, *off->deadline);
    EXPECT_TRUE(off->sleepLock.Valid());
    EXPECT_EQ((Lines{kLdListening, kShutdown}), h.log->Lines());
  }
}

}  // namespace
}  // namespace monitor
