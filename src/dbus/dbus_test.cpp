// The D-Bus client layer against private dbus-daemons. The test thread runs
// the connection's loop itself: each wait runs it until what the test waits
// for has happened.
#include "dbus/dbus.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "support/fake_logind.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace dbus {
namespace {

using testsupport::BusType;
using testsupport::Peer;
using testsupport::TempDir;
using testsupport::TestBus;
using namespace std::chrono_literals;

const MethodCall kListNames{
    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", {}};

// A signal as the handler saw it: its header and the typed reads of its
// first argument.
struct Seen {
  std::string sender, path, interface, member;
  std::optional<bool> b;
  std::optional<std::string> str;
};

// The one unique name on the bus that is not in `before` (the client's).
std::string NewName(Peer& peer, const std::vector<std::string>& before) {
  std::string found;
  for (const auto& n : peer.ListNames()) {
    if (n[0] == ':' && n != peer.UniqueName() &&
        std::find(before.begin(), before.end(), n) == before.end()) {
      found = n;
    }
  }
  return found;
}

// A connection on a loop of its own, and what it has received.
struct Client {
  EventLoop loop = std::move(EventLoop::New().value());
  std::unique_ptr<Connection> conn;
  std::deque<Seen> signals;  // every signal but the bus's own, once collecting
  bool lost = false;
  std::string lostCause;

  // Runs the loop until pred holds; false after 10 s.
  template <typename P>
  bool RunUntil(P pred, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (sd_event_run(loop.Get(), 10000) < 0) return false;
    }
    return true;
  }

  // Connects and waits until the connection is ready or has failed.
  base::Result<void> Open(const std::string& address) {
    std::optional<base::Result<void>> ready;
    conn = Connect(loop.Get(), address, [&](base::Result<void> r) { ready = std::move(r); });
    // Never within Connect, even for a transport that cannot be connected.
    if (ready.has_value()) return base::Fail(base::Error("outcome within Connect"));
    if (!RunUntil([&] { return ready.has_value(); })) return base::Fail(base::Error("not ready"));
    return *ready;
  }

  void Collect() {
    conn->OnSignal([this](const Message& s) {
      if (s.Sender() == "org.freedesktop.DBus") return;
      std::optional<std::string_view> str = s.String();
      signals.push_back({std::string(s.Sender()), std::string(s.Path()), std::string(s.Interface()),
                         std::string(s.Member()), s.Bool(),
                         str ? std::optional<std::string>(*str) : std::nullopt});
    });
    conn->OnLost([this](const base::Error& cause) {
      lost = true;
      lostCause = cause.Message();
    });
  }

  // Sends a call to `peer` that is never answered (the peer does not read),
  // with a time limit of timeoutUsec; its outcome goes into `outcome`.
  Slot CallNeverAnswered(Peer& peer, std::optional<base::Result<void>>& outcome,
                         uint64_t timeoutUsec = kNoTimeout) {
    return conn->Call({peer.UniqueName(), "/", "org.example.T", "Never", {}}, timeoutUsec,
                      [&outcome](base::Result<Message> r) {
                        outcome = r ? base::Result<void>() : base::Fail(r.error());
                      });
  }

  // Calls and waits for the outcome; read(message) runs on the reply.
  template <typename Read>
  base::Result<void> Call(const MethodCall& call, Read read, uint64_t timeoutUsec = kNoTimeout) {
    std::optional<base::Result<void>> outcome;
    Slot slot = conn->Call(call, timeoutUsec, [&](base::Result<Message> r) {
      if (!r) return outcome.emplace(base::Fail(r.error())), void();
      read(*r);
      outcome.emplace();
    });
    if (outcome.has_value()) return base::Fail(base::Error("outcome within Call"));
    if (!RunUntil([&] { return outcome.has_value(); })) return base::Fail(base::Error("no reply"));
    EXPECT_FALSE(slot) << "the slot of a call that has ended";
    return std::move(*outcome);
  }
  base::Result<void> Call(const MethodCall& call) {
    return Call(call, [](const Message&) {});
  }

  base::Result<void> AddMatch(const std::string& rule) {
    std::optional<base::Result<void>> done;
    Slot slot = conn->AddMatch(rule, [&](base::Result<void> r) { done = std::move(r); });
    if (!RunUntil([&] { return done.has_value(); })) return base::Fail(base::Error("no reply"));
    return *done;
  }

  // The next signal collected; none when the connection was lost first.
  std::optional<Seen> NextSignal() {
    if (!RunUntil([&] { return !signals.empty() || lost; }) || signals.empty()) {
      return std::nullopt;
    }
    Seen s = std::move(signals.front());
    signals.pop_front();
    return s;
  }
};

TEST(DbusTest, ConnectFailures) {
  TempDir dir;
  std::string missing = "unix:path=" + dir.Path() + "/none.sock";
  Client c;
  auto r = c.Open(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("dbus: connect " + missing + ": No such file or directory", r.error().Message());
  EXPECT_TRUE(r.error().Is(ENOENT));

  // A stale socket left by a bus daemon that was killed.
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  bus.Kill(SIGKILL);
  r = c.Open(bus.Address());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("dbus: connect " + bus.Address() + ": Connection refused", r.error().Message());

  // A bus that refuses our authentication: the cause is kept.
  TestBus anonymous(BusType::Session, {}, "ANONYMOUS");
  ASSERT_TRUE(anonymous.Ok()) << anonymous.Error();
  r = c.Open(anonymous.Address());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      "dbus: authenticate and Hello with " + anonymous.Address() + ": Operation not permitted",
      r.error().Message());

  r = c.Open("garbage");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("dbus: connect garbage: Connection refused", r.error().Message());

  // A peer that accepts, reads the start of authentication and hangs up:
  // the transport is connected by then; the failure comes from the loop, as
  // a connection error.
  std::string path = dir.Path() + "/hangup.sock";
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ASSERT_EQ(0, ::listen(ls, 1));
  std::thread hangup([ls] {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[256];
    (void)!::read(c, buf, sizeof buf);  // the client's first authentication bytes
    ::close(c);
  });
  r = c.Open("unix:path=" + path);
  hangup.join();
  ::close(ls);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("dbus: authenticate and Hello with unix:path=" + path +
                ": Transport endpoint is not connected",
            r.error().Message());
  EXPECT_TRUE(c.conn->Closed());
}

TEST(DbusTest, SignalsReachTheHandlerInOrderWithTheirArguments) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  Peer peer(bus.Address());
  ASSERT_TRUE(peer.Ok());
  const std::vector<std::string> before = peer.ListNames();
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  const std::string unique = NewName(peer, before);
  ASSERT_EQ(':', unique[0]);
  ASSERT_TRUE(c.AddMatch("type='signal',interface='org.example.T'").has_value());
  // A signal the connection has received before the handler is set is not
  // delivered. (The peer's call makes the bus pass the signal on first; our
  // call's reply comes after it.)
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Before", ""));
  peer.NameHasOwner("x.y");
  ASSERT_TRUE(c.Call(kListNames).has_value());
  c.Collect();

  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "None", ""));
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Bool", "bs", 1, "more"));
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Str", "s", "true"));
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Int", "i", 1));
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Var", "v", "b", 1));
  ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "Arr", "asu", 1, "x", 7u));
  // Aimed straight at the connection: no match rule is needed for it.
  ASSERT_TRUE(peer.Emit(unique, "/q", "org.example.U", "Direct", "b", 0));

  using B = std::optional<bool>;
  using S = std::optional<std::string>;
  const std::string from = peer.UniqueName();
  const Seen wants[] = {
      {from, "/p", "org.example.T", "None", B(), S()},
      {from, "/p", "org.example.T", "Bool", true, S()},
      {from, "/p", "org.example.T", "Str", B(), "true"},
      {from, "/p", "org.example.T", "Int", B(), S()},
      // A boolean inside a variant is not a plain one.
      {from, "/p", "org.example.T", "Var", B(), S()},
      {from, "/p", "org.example.T", "Arr", B(), S()},
      {from, "/q", "org.example.U", "Direct", false, S()},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.member);
    auto s = c.NextSignal();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(w.sender, s->sender);
    EXPECT_EQ(w.path, s->path);
    EXPECT_EQ(w.interface, s->interface);
    EXPECT_EQ(w.member, s->member);
    EXPECT_EQ(w.b, s->b);
    EXPECT_EQ(w.str, s->str);
  }
}

// Each typed read of a signal's leading arguments, on arguments of its types
// and of others.
TEST(DbusTest, MessageReadsTheLeadingArguments) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  Peer peer(bus.Address());
  ASSERT_TRUE(peer.Ok());
  const std::vector<std::string> before = peer.ListNames();
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  const std::string to = NewName(peer, before);
  using S3 = std::array<std::string, 3>;
  struct Read {
    std::optional<bool> b = std::nullopt;
    std::optional<std::string> str = std::nullopt, path = std::nullopt;
    std::optional<S3> owners = std::nullopt;
    std::optional<bool> changed = std::nullopt;
    std::optional<std::vector<std::string>> strings = std::nullopt;
    std::optional<std::array<std::string, 2>> session = std::nullopt;
  };
  std::deque<Read> seen;
  c.conn->OnSignal([&](const Message& s) {
    if (s.Interface() != "org.example.T") return;
    Read x;
    x.b = s.Bool();
    if (auto v = s.String()) x.str = std::string(*v);
    if (auto v = s.ObjectPath()) x.path = std::string(*v);
    if (auto o = s.NameOwnerChange()) {
      x.owners = S3{std::string(o->name), std::string(o->oldOwner), std::string(o->newOwner)};
    }
    x.changed = s.ChangedBool("org.example.I", "Hint");
    if (auto v = s.VariantStrings()) x.strings = std::vector<std::string>(v->begin(), v->end());
    if (auto v = s.SessionNewOrRemoved()) x.session = {{std::string(v->id), std::string(v->path)}};
    seen.push_back(x);
  });
  struct Case {
    const char* types;
    std::function<bool()> emit;
    Read want;
  } cases[] = {
      {"b", [&] { return peer.Emit(to, "/p", "org.example.T", "S", "b", 1); }, {.b = true}},
      {"bs", [&] { return peer.Emit(to, "/p", "org.example.T", "S", "bs", 0, "x"); }, {.b = false}},
      {"v(b)", [&] { return peer.Emit(to, "/p", "org.example.T", "S", "v", "b", 1); }, {}},
      {"i", [&] { return peer.Emit(to, "/p", "org.example.T", "S", "i", 1); }, {}},
      {"", [&] { return peer.Emit(to, "/p", "org.example.T", "S", ""); }, {}},
      {"s", [&] { return peer.Emit(to, "/p", "org.example.T", "S", "s", "a"); }, {.str = "a"}},
      {"o",
       [&] { return peer.Emit(to, "/p", "org.example.T", "S", "o", "/a/b"); },
       {.path = "/a/b"}},
      {"sss",
       [&] { return peer.Emit(to, "/p", "org.example.T", "S", "sss", "a", "", ":1.9"); },
       {.str = "a", .owners = S3{"a", "", ":1.9"}}},
      {"ssb",
       [&] { return peer.Emit(to, "/p", "org.example.T", "S", "ssb", "a", "b", 1); },
       {.str = "a"}},
      {"so",
       [&] { return peer.Emit(to, "/p", "org.example.T", "S", "so", "c2", "/s/c2"); },
       {.str = "c2", .session = {{"c2", "/s/c2"}}}},
      {"ss",
       [&] { return peer.Emit(to, "/p", "org.example.T", "S", "ss", "c2", "/s/c2"); },
       {.str = "c2"}},
      {"sa{sv} with the boolean",
       [&] {
         return peer.Emit(to, "/p", "org.example.T", "S", "sa{sv}", "org.example.I", 2, "Other",
                          "s", "x", "Hint", "b", 1);
       },
       {.str = "org.example.I", .changed = true}},
      {"sa{sv} of another interface",
       [&] {
         return peer.Emit(to, "/p", "org.example.T", "S", "sa{sv}", "org.example.J", 1, "Hint", "b",
                          1);
       },
       {.str = "org.example.J"}},
      {"sa{sv} with the property of another type",
       [&] {
         return peer.Emit(to, "/p", "org.example.T", "S", "sa{sv}", "org.example.I", 1, "Hint", "s",
                          "yes");
       },
       {.str = "org.example.I"}},
      {"v(as)",
       [&] { return peer.Emit(to, "/p", "org.example.T", "S", "v", "as", 2, "A=1", "B="); },
       {.strings = std::vector<std::string>{"A=1", "B="}}},
      {"v(as) empty",
       [&] { return peer.Emit(to, "/p", "org.example.T", "S", "v", "as", 0); },
       {.strings = std::vector<std::string>{}}},
      {"v(s)", [&] { return peer.Emit(to, "/p", "org.example.T", "S", "v", "s", "A=1"); }, {}},
      {"as", [&] { return peer.Emit(to, "/p", "org.example.T", "S", "as", 1, "A=1"); }, {}},
  };
  for (const auto& k : cases) ASSERT_TRUE(k.emit()) << k.types;
  ASSERT_TRUE(c.RunUntil([&] { return seen.size() == std::size(cases); }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].types);
    EXPECT_EQ(cases[i].want.b, seen[i].b);
    EXPECT_EQ(cases[i].want.str, seen[i].str);
    EXPECT_EQ(cases[i].want.path, seen[i].path);
    EXPECT_EQ(cases[i].want.owners, seen[i].owners);
    EXPECT_EQ(cases[i].want.changed, seen[i].changed);
    EXPECT_EQ(cases[i].want.strings, seen[i].strings);
    EXPECT_EQ(cases[i].want.session, seen[i].session);
  }
}

TEST(DbusTest, FloodReachesTheHandlerWholeAndInOrder) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  ASSERT_TRUE(c.AddMatch("type='signal',interface='org.example.T'").has_value());
  c.Collect();

  constexpr int kCount = 10000;
  Peer peer(bus.Address());
  ASSERT_TRUE(peer.Ok());
  // Nobody runs the loop meanwhile: the signals wait in the bus and the socket.
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "N", "s", std::to_string(i).c_str()));
  }
  // A call meanwhile gets its reply, read among them.
  EXPECT_TRUE(c.Call(kListNames).has_value());
  ASSERT_TRUE(c.RunUntil([&] { return c.signals.size() >= kCount; }));
  ASSERT_EQ(static_cast<size_t>(kCount), c.signals.size());
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(std::to_string(i), c.signals[i].str);
}

TEST(DbusTest, CallsNeverAnswerWithinTheCallAndEndAtTheirTimeLimit) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  Peer peer(bus.Address());  // never reads what it is sent
  ASSERT_TRUE(peer.Ok());
  std::optional<base::Result<void>> got;
  Slot slot = c.CallNeverAnswered(peer, got, 50000);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(slot);
  ASSERT_TRUE(c.RunUntil([&] { return got.has_value(); }));
  EXPECT_FALSE(slot);
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ("org.freedesktop.DBus.Error.NoReply: Method call timed out", got->error().Message());
  // An error reply from the bus.
  auto r = c.Call({"org.freedesktop.DBus",
                   "/org/freedesktop/DBus",
                   "org.freedesktop.DBus",
                   "GetNameOwner",
                   {"org.example.Nobody"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      "org.freedesktop.DBus.Error.NameHasNoOwner: Could not get owner of name "
      "'org.example.Nobody': no such name",
      r.error().Message());
}

// Dropping a slot cancels its call: the handler never runs, neither for a
// reply already on its way nor for one that comes later. The barrier is a
// later call on the same connection, whose reply the bus sends after the
// dropped one's.
TEST(DbusTest, DroppingTheSlotCancelsTheCall) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  int ran = 0;
  {
    Slot dropped = c.conn->Call(kListNames, kNoTimeout, [&](base::Result<Message>) { ++ran; });
  }
  Slot replaced = c.conn->AddMatch("type='signal'", [&](base::Result<void>) { ++ran; });
  replaced = c.conn->Call(kListNames, kNoTimeout, [&](base::Result<Message>) { ran += 10; });
  ASSERT_TRUE(c.Call(kListNames).has_value());
  EXPECT_EQ(10, ran);
}

// The replies' typed reads: a string, an object path, a descriptor (owned
// by the reader: the stand-in logind sees the lock held until it is closed).
TEST(DbusTest, RepliesReadAsTheirTypes) {
  TestBus bus(BusType::System);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  testsupport::FakeLogind logind(bus);
  ASSERT_TRUE(logind.Ok());
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  std::optional<std::string> owner;
  ASSERT_TRUE(c.Call({"org.freedesktop.DBus",
                      "/org/freedesktop/DBus",
                      "org.freedesktop.DBus",
                      "GetNameOwner",
                      {"org.freedesktop.login1"}},
                     [&](const Message& m) {
                       if (auto s = m.String()) owner = std::string(*s);
                       EXPECT_EQ(std::nullopt, m.ObjectPath());
                     })
                  .has_value());
  EXPECT_EQ(logind.UniqueName(), owner);
  std::optional<std::string> session;
  ASSERT_TRUE(c.Call({"org.freedesktop.login1",
                      "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager",
                      "GetSession",
                      {"auto"}},
                     [&](const Message& m) {
                       if (auto p = m.ObjectPath()) session = std::string(*p);
                       EXPECT_EQ(std::nullopt, m.String());
                     })
                  .has_value());
  EXPECT_EQ("/org/freedesktop/login1/session/_31", session);
  std::optional<base::Fd> lock;
  ASSERT_TRUE(c.Call({"org.freedesktop.login1",
                      "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager",
                      "Inhibit",
                      {"sleep", "who", "why", "delay"}},
                     [&](const Message& m) {
                       lock = m.Fd();
                       EXPECT_EQ(std::nullopt, m.Bool());
                     })
                  .has_value());
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->Valid());
  EXPECT_EQ(FD_CLOEXEC, ::fcntl(lock->Get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(1, logind.HeldLocks());
  lock.reset();
  EXPECT_TRUE(logind.WaitReleased());
}

// A connection ends by a close asked for (twice: repeatable) or by its bus
// going away (SIGTERM removes the socket, SIGKILL leaves it): either way a
// call that is never answered (the peer does not read), waiting without a
// limit, ends without an outcome, and the connection takes nothing more; a
// call on the closed connection fails from the loop. Only the bus going
// away counts as a loss.
TEST(DbusTest, CloseOrLostBusEndsEverything) {
  struct Case {
    const char* name;
    BusType type;
    int killBus;  // 0: Close twice
  } cases[] = {
      {"Close, twice", BusType::Session, 0},
      {"bus ended by SIGTERM", BusType::System, SIGTERM},
      {"bus ended by SIGKILL", BusType::System, SIGKILL},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestBus bus(k.type);
    ASSERT_TRUE(bus.Ok()) << bus.Error();
    Peer peer(bus.Address());
    ASSERT_TRUE(peer.Ok());
    const std::vector<std::string> before = peer.ListNames();
    Client c;
    ASSERT_TRUE(c.Open(bus.Address()).has_value());
    c.Collect();
    std::optional<base::Result<void>> waiting;
    Slot slot = c.CallNeverAnswered(peer, waiting);
    std::string unique = NewName(peer, before);
    if (k.killBus == 0) {
      c.conn->Close();
      c.conn->Close();
      // The barrier: the bus has seen the connection go, and the loop has
      // run meanwhile.
      EXPECT_TRUE(c.RunUntil([&] { return !peer.NameHasOwner(unique); }));
    } else {
      bus.Kill(k.killBus);
      // The barrier: sd-bus ends the calls still waiting before it tells of
      // the loss.
      EXPECT_EQ(std::nullopt, c.NextSignal());
    }
    EXPECT_EQ(k.killBus != 0, c.lost);
    EXPECT_EQ(k.killBus != 0 ? "dbus: connection to " + bus.Address() + " ended" : "", c.lostCause);
    EXPECT_TRUE(c.conn->Closed());
    EXPECT_TRUE(c.signals.empty());
    // The call still waiting ended without an outcome.
    EXPECT_FALSE(waiting.has_value());
    std::optional<base::Result<void>> refused;
    Slot late = c.conn->AddMatch("type='signal'", [&](base::Result<void> r) { refused = r; });
    EXPECT_FALSE(refused.has_value());
    ASSERT_TRUE(c.RunUntil([&] { return refused.has_value(); }));
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ("dbus: connection closed", refused->error().Message());
    c.conn->Close();
  }
}

TEST(DbusTest, AddMatchErrorReply) {
  TestBus bus(BusType::Session, {{"max_match_rules_per_connection", 0}});
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  auto r = c.AddMatch("type='signal'");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      "org.freedesktop.DBus.Error.LimitsExceeded: Connection \":1.0\" is not allowed to add more "
      "match rules (increase limits in configuration file if required; "
      "max_match_rules_per_connection=0)",
      r.error().Message());
}

// Properties.Get of a uint64: the value, the peer's error reply whole, or a
// property of another type refused.
TEST(DbusTest, GetUint64PropertyGivesTheValueOrTheError) {
  TestBus bus(BusType::System);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  testsupport::FakeLogind logind(
      bus, testsupport::FakeLogind::Options{.inhibitDelayMaxUsec = 2'000'000});
  ASSERT_TRUE(logind.Ok());
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  auto get = [&](const std::string& destination, const std::string& path,
                 const std::string& interface, const std::string& name) -> base::Result<uint64_t> {
    std::optional<base::Result<uint64_t>> got;
    Slot slot = c.conn->GetUint64Property(destination, path, interface, name, kNoTimeout,
                                          [&](base::Result<uint64_t> r) { got = std::move(r); });
    if (!c.RunUntil([&] { return got.has_value(); })) return base::Fail(base::Error("no reply"));
    return std::move(*got);
  };
  auto window = get("org.freedesktop.login1", "/org/freedesktop/login1",
                    "org.freedesktop.login1.Manager", "InhibitDelayMaxUSec");
  ASSERT_TRUE(window.has_value()) << window.error().Message();
  EXPECT_EQ(2'000'000u, *window);
  auto missing = get("org.freedesktop.login1", "/org/freedesktop/login1",
                     "org.freedesktop.login1.Manager", "NoSuchProperty");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      "org.freedesktop.DBus.Error.UnknownProperty: Unknown interface "
      "org.freedesktop.login1.Manager or property NoSuchProperty.",
      missing.error().Message());
  // The bus's own Features property is an array of strings.
  auto other =
      get("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Features");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ("dbus: Get org.freedesktop.DBus.Features: the reply holds no uint64 value",
            other.error().Message());
}

}  // namespace
}  // namespace dbus
