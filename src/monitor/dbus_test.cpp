/*
 * Tests the D-Bus client layer from the outside, first how the bus addresses are chosen and then
 * how connections behave. The address tests change environment variables and point the session
 * lookup at a temporary runtime directory, so each step of the fallback order can be reached
 * alone. The connection tests start a bus of their own, connect to it through Connect, and use a
 * second client as the sender of signals or the target of calls. Signals come back through a
 * registered queue, whose closing also tells a test that the connection has ended.
 */
#include "monitor/dbus.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/exec.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace dbus {
namespace {

using testsupport::BusType;
using testsupport::Eventually;
using testsupport::Peer;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestBus;

// The next signal that is not the bus's own (NameAcquired and the like).
std::optional<Signal> NextSignal(SignalQueue& q) {
  // Blocks until a signal from another sender arrives. An empty result means the queue is closed
  // and is passed on as it is, so callers can use it to wait for the end of a connection.
  for (;;) {
    auto s = q.Receive();
    if (!s || s->sender != "org.freedesktop.DBus") return s;
  }
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the mode changes. Setting the mode with chmod makes it exact whatever the
// umask, which a script that has to be executable relies on.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(DbusTest, SystemBusAddress) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "unix:path=/var/run/dbus/system_bus_socket"},
      {"", "unix:path=/var/run/dbus/system_bus_socket"},
      {"unix:path=/x/y", "unix:path=/x/y"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.env) {
      env.Set("DBUS_SYSTEM_BUS_ADDRESS", *c.env);
    } else {
      env.Unset("DBUS_SYSTEM_BUS_ADDRESS");
    }
    EXPECT_EQ(c.want, SystemBusAddress()) << c.env.value_or("(unset)");
  }
}

TEST(DbusTest, SessionBusAddressFromEnvironmentAndRuntimeDir) {
  TempDir dir;
  std::string busPath = dir.Path() + "/bus";
  WriteFile(busPath, "");  // only its existence counts
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"unix:path=/s", "unix:path=/s"},
      {"autolaunch:", "unix:path=" + busPath},
      {"", "unix:path=" + busPath},
      {std::nullopt, "unix:path=" + busPath},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.env) {
      env.Set("DBUS_SESSION_BUS_ADDRESS", *c.env);
    } else {
      env.Unset("DBUS_SESSION_BUS_ADDRESS");
    }
    auto got = SessionBusAddress(dir.Path());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(c.want, *got);
    // An address found in the runtime directory's socket is not stored.
    bool isSet = false;
    // An unset and an empty variable both read as "", so isSet is needed to tell them apart: the
    // "" case expects true here and the nullopt case false.
    std::string now = GetEnv("DBUS_SESSION_BUS_ADDRESS", &isSet);
    EXPECT_EQ(c.env.has_value(), isSet);
    EXPECT_EQ(c.env.value_or(""), now);
  }
}

TEST(DbusTest, SessionBusAddressFromFileIsStored) {
  TempDir dir;
  // With no "bus" entry in the directory the lookup goes on to this file. The value holds '=' and
  // ',' itself and another variable follows it, so only the text between the first '=' and the
  // line end may be returned.
  WriteFile(dir.Path() + "/dbus-session",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/f,guid=abc\nDBUS_SESSION_BUS_PID=1\n");
  ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  auto got = SessionBusAddress(dir.Path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ("unix:path=/tmp/f,guid=abc", *got);
  EXPECT_EQ("unix:path=/tmp/f,guid=abc", GetEnv("DBUS_SESSION_BUS_ADDRESS"));
}

TEST(DbusTest, StoringTheAddressWaitsForTheProcessEnvironmentLock) {
  // The daemon loop may be starting openrgb (posix_spawn hands it environ
  // under base::EnvironmentMutex) while the screen-saver watcher stores the
  // address it found: the store must wait for that lock, not another one.
  TempDir dir;
  WriteFile(dir.Path() + "/dbus-session", "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/g\n");
  ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  // Atomic because this thread reads it while the watcher may be writing. The plain result next to
  // it is read only after the join.
  std::atomic<bool> done{false};
  base::Result<std::string> got = base::Fail(base::Error("not returned"));
  // Taken before the thread starts, otherwise the watcher could finish its store before the lock
  // is held.
  std::unique_lock spawning(base::EnvironmentMutex());
  std::thread watcher([&] {
    got = SessionBusAddress(dir.Path());
    done = true;
  });
  // Nothing to wait for while the lock is held: give the lookup time to get
  // through if it wrongly could.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // An EXPECT rather than an ASSERT: returning from the test here would destroy a joinable
  // std::thread, which terminates the program.
  EXPECT_FALSE(done.load());
  // Has to come before the join, since the watcher is waiting for this mutex, and before GetEnv
  // below, which takes the same one.
  spawning.unlock();
  watcher.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ("unix:path=/tmp/g", *got);
  EXPECT_EQ("unix:path=/tmp/g", GetEnv("DBUS_SESSION_BUS_ADDRESS"));
}

TEST(DbusTest, SessionBusAddressFromDbusLaunch) {
  TempDir runtime;  // neither "bus" nor "dbus-session"
  TempDir bin;
  // A file without the wanted variable must not end the lookup; it has to go on to dbus-launch.
  WriteFile(runtime.Path() + "/dbus-session", "SOMETHING_ELSE=1\n");
  // Only the first line of output counts: "A\nB=c\n" fails although its second line has the
  // NAME=value form. In the good case the PID line is likewise left out of the address.
  struct Case {
    std::string script;  // body of the stand-in dbus-launch; empty: none on PATH
    std::string want;    // address, or the error's message
    bool ok;
  } cases[] = {
      {"printf 'DBUS_SESSION_BUS_ADDRESS=unix:path=/l,guid=1\\nDBUS_SESSION_BUS_PID=9\\n'",
       "unix:path=/l,guid=1", true},
      {"printf 'no address here'", "dbus: couldn't determine address of session bus", false},
      {"printf 'A\\nB=c\\n'", "dbus: couldn't determine address of session bus", false},
      {"echo broken; exit 3", "dbus: dbus-launch: exit status 3", false},
      {"", "dbus: exec: \"dbus-launch\": executable file not found in $PATH", false},
  };
  for (const auto& c : cases) {
    std::string launcher = bin.Path() + "/dbus-launch";
    ::unlink(launcher.c_str());
    if (!c.script.empty()) WriteFile(launcher, "#!/bin/sh\n" + c.script + "\n", 0755);
    ScopedEnv env;
    env.Unset("DBUS_SESSION_BUS_ADDRESS");
    // The PATH holds this directory alone, so a dbus-launch installed on the machine cannot be
    // picked up. The scripts still run because /bin/sh is named in full and printf, echo and exit
    // are built into the shell.
    env.Set("PATH", bin.Path());
    auto got = SessionBusAddress(runtime.Path());
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(c.want, *got);
      EXPECT_EQ(c.want, GetEnv("DBUS_SESSION_BUS_ADDRESS"));
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(c.want, got.error().Message());
    }
  }
}

TEST(DbusTest, ConnectFailures) {
  TempDir dir;
  std::string missing = "unix:path=" + dir.Path() + "/none.sock";
  auto r = Connect(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("dbus: connect " + missing + ": No such file or directory", r.error().Message());
  // The error keeps the errno value as well as its text, so callers can test for a cause without
  // comparing messages.
  EXPECT_TRUE(r.error().Is(ENOENT));

  // A stale socket left by a bus daemon that was killed.
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  // SIGKILL gives the daemon no chance to remove its socket, so the expected error is a refused
  // connection and not a missing file.
  bus.Kill(SIGKILL);
  r = Connect(bus.Address());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("dbus: connect " + bus.Address() + ": Connection refused", r.error().Message());

  r = Connect("garbage");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("dbus: connect garbage: Connection refused", r.error().Message());

  // A peer that accepts, reads the start of authentication and hangs up:
  // sd_bus_start
  // has already returned; the failure surfaces here, as a connection error.
  std::string path = dir.Path() + "/hangup.sock";
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  // Listening before Connect is called lets the kernel queue the client's connection even if the
  // thread has not reached accept4 yet.
  ASSERT_EQ(0, ::listen(ls, 1));
  // The read comes before the close because on Linux closing a Unix socket with unread bytes gives
  // the other end a connection reset instead of a plain end of stream.
  std::thread hangup([ls] {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[256];
    (void)!::read(c, buf, sizeof buf);  // the client's first authentication bytes
    ::close(c);
  });
  r = Connect("unix:path=" + path);
  hangup.join();
  ::close(ls);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("dbus: authenticate and Hello with unix:path=" + path +
                ": Transport endpoint is not connected",
            r.error().Message());
}

TEST(DbusTest, SignalsReachTheQueueInOrderWithTheirArguments) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  auto conn = Connect(bus.Address());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(':', (*conn)->UniqueName()[0]);
  ASSERT_TRUE((*conn)->AddMatch("type='signal',interface='org.example.T'").has_value());
  Peer peer(bus.Address());
  ASSERT_TRUE(peer.Ok());
  // A signal the connection has received before the registration is not
  // delivered. (The peer's call makes the bus pass the signal on first; our
  // call's reply comes after it.)
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Before", ""));
  peer.NameHasOwner("x.y");
  ASSERT_TRUE((*conn)
                  ->Call({"org.freedesktop.DBus",
                          "/org/freedesktop/DBus",
                          "org.freedesktop.DBus",
                          "ListNames",
                          {}})
                  .has_value());
  // "Before" has already been received with no queue to go to. Were it delivered after all, it
  // would show up first and fail the comparison with "None".
  auto q = std::make_shared<SignalQueue>(16);
  (*conn)->RegisterSignals(q);

  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "None", ""));
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Bool", "bs", 1, "more"));
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Str", "s", "true"));
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Int", "i", 1));
  // For a variant the content's signature "b" comes before its value. The receiver reports only
  // the type "v" and no value.
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Var", "v", "b", 1));
  // The 1 is the length of the array, "x" its single element and 7u the separate 'u' argument.
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Arr", "asu", 1, "x", 7u));
  // Aimed straight at the connection: no match rule is needed for it.
  ASSERT_TRUE(peer.Emit((*conn)->UniqueName(), "/q", "org.example.U", "Direct", "b", 0));

  struct Want {
    std::string member;
    std::vector<std::string> types;
  } wants[] = {
      {"None", {}},   {"Bool", {"b", "s"}}, {"Str", {"s"}},    {"Int", {"i"}},
      {"Var", {"v"}}, {"Arr", {"as", "u"}}, {"Direct", {"b"}},
  };
  for (const auto& w : wants) {
    auto s = NextSignal(*q);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(w.member, s->member);
    EXPECT_EQ(peer.UniqueName(), s->sender);
    std::vector<std::string> types;
    for (const auto& a : s->args) types.push_back(a.type);
    EXPECT_EQ(w.types, types) << w.member;
    if (w.member == "Bool") {
      EXPECT_EQ("org.example.T.Bool", s->Name());
      EXPECT_EQ("/p", s->path);
      EXPECT_EQ(true, std::get<bool>(s->args[0].value));
      EXPECT_EQ("more", std::get<std::string>(s->args[1].value));
    }
    if (w.member == "Int") {
      EXPECT_EQ(1, std::get<int64_t>(s->args[0].value));
    }
    if (w.member == "Var") {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(s->args[0].value));
    }
    // The array carries no value but still takes up args[0], so the number is found at index 1.
    if (w.member == "Arr") {
      EXPECT_EQ(7u, std::get<uint64_t>(s->args[1].value));
    }
    if (w.member == "Direct") {
      EXPECT_EQ(false, std::get<bool>(s->args[0].value));
    }
  }
}

TEST(DbusTest, FullQueueHoldsSignalsWithoutLosingAny) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  auto conn = Connect(bus.Address());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_TRUE((*conn)->AddMatch("type='signal',interface='org.example.T'").has_value());
  auto q = std::make_shared<SignalQueue>(16);
  (*conn)->RegisterSignals(q);

  constexpr int kCount = 10000;
  Peer peer(bus.Address());
  ASSERT_TRUE(peer.Ok());
  // All 10000 signals are sent before the first is read, far more than the 16 the queue can take.
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "N", "i", i));
  // Nobody has read yet: the queue is full and the rest is held.
  ASSERT_TRUE(Eventually([&] { return q->Size() == 16; }));
  // The connection keeps reading meanwhile: a call still gets its reply.
  auto names = (*conn)->Call(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", {}});
  EXPECT_TRUE(names.has_value());
  // Matching each number in turn shows a loss, a repeat or a swap at once: if 57 were missing, 58
  // would arrive in its place.
  for (int i = 0; i < kCount; ++i) {
    auto s = NextSignal(*q);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(i, std::get<int64_t>(s->args.at(0).value));
  }
}

TEST(DbusTest, CloseIsRepeatableAndEndsEverything) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  auto conn = Connect(bus.Address());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  Connection& c = **conn;
  auto q = std::make_shared<SignalQueue>(16);
  c.RegisterSignals(q);

  // A call that is never answered (the peer does not read) waits without a
  // limit until the close fails it.
  Peer peer(bus.Address());
  ASSERT_TRUE(peer.Ok());
  base::Result<Reply> waiting = base::Fail(base::Error("not returned"));
  std::thread caller([&] {
    // The peer is a live name on the bus, so the bus passes the call on instead of answering with
    // an error itself.
    waiting = c.Call({peer.UniqueName(), "/", "org.example.T", "Never", {}}, kNoTimeout);
  });
  // Gives the call time to be under way. If the close still comes first, the call fails with the
  // same message, so the checks below hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string unique = c.UniqueName();
  c.Close();
  c.Close();
  caller.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ("dbus: connection closed", waiting.error().Message());
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(std::nullopt, NextSignal(*q));
  // AddMatch waits without a time limit, so on a closed connection it has to fail by itself or
  // this line would hang.
  auto r = c.AddMatch("type='signal'");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("dbus: connection closed", r.error().Message());
  // A queue registered after the close is closed at once.
  auto late = std::make_shared<SignalQueue>(1);
  c.RegisterSignals(late);
  EXPECT_TRUE(late->Closed());
  // The bus has seen the connection go.
  EXPECT_TRUE(Eventually([&] { return !peer.NameHasOwner(unique); }));
}

TEST(DbusTest, LostBusClosesByItself) {
  // SIGTERM lets the daemon shut down in order, while SIGKILL leaves only the kernel closing its
  // sockets. The connection has to notice both.
  for (int sig : {SIGTERM, SIGKILL}) {
    TestBus bus(BusType::System);
    ASSERT_TRUE(bus.Ok()) << bus.Error();
    auto conn = Connect(bus.Address());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    auto q = std::make_shared<SignalQueue>(16);
    (*conn)->RegisterSignals(q);
    bus.Kill(sig);
    // This is also the wait for the loss to be noticed: it returns once the queue is closed, and
    // by then Closed() must already be true.
    EXPECT_EQ(std::nullopt, NextSignal(*q));
    EXPECT_TRUE((*conn)->Closed());
    auto r = (*conn)->AddMatch("type='signal'");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ("dbus: connection closed", r.error().Message());
    (*conn)->Close();
  }
}

TEST(DbusTest, AddMatchErrorReply) {
  // A limit of 0 makes the very first rule one too many, which gives a real error reply from the
  // bus while the connection stays open.
  TestBus bus(BusType::Session, {{"max_match_rules_per_connection", 0}});
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  auto conn = Connect(bus.Address());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto r = (*conn)->AddMatch("type='signal'");
  ASSERT_FALSE(r.has_value());
  // The expected text is the error's name, a colon and its message. The ":1.0" in it is the unique
  // name the bus gave this connection.
  EXPECT_EQ(
      "org.freedesktop.DBus.Error.LimitsExceeded: Connection \":1.0\" is not allowed to add more "
      "match rules (increase limits in configuration file if required; "
      "max_match_rules_per_connection=0)",
      r.error().Message());
}

}  // namespace
}  // namespace dbus
