// The D-Bus client layer against private dbus-daemons. The test thread runs
// the connection's loop itself: each wait runs it until what the test waits
// for has happened.
#include "dbus/dbus.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <deque>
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

// A connection on a loop of its own, and what it has received.
struct Client {
  EventLoop loop = std::move(EventLoop::New().value());
  std::unique_ptr<Connection> conn;
  std::deque<Signal> signals;  // every signal but the bus's own, once collecting
  bool lost = false;
  std::string lostCause;

  // Runs the loop until pred holds; false after 10 s.
  template <typename P>
  bool RunUntil(P pred, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!loop.RunOnce(10000)) return false;
    }
    return true;
  }

  // Connects and waits until the connection is ready or has failed.
  base::Result<void> Open(const std::string& address) {
    std::optional<base::Result<void>> ready;
    auto c = Connect(loop.Get(), address, [&](base::Result<void> r) { ready = std::move(r); });
    if (!c) return base::Fail(c.error());
    conn = std::move(*c);
    if (!RunUntil([&] { return ready.has_value(); })) return base::Fail(base::Error("not ready"));
    return *ready;
  }

  void Collect() {
    conn->OnSignal([this](const SignalView& s) {
      if (s.Sender() != "org.freedesktop.DBus") signals.push_back(s.Copy());
    });
    conn->OnLost([this](const base::Error& cause) {
      lost = true;
      lostCause = cause.Message();
    });
  }

  // Sends a call to `peer` that is never answered (the peer does not read),
  // with a time limit of timeoutUsec; its outcome goes into `outcome`.
  bool CallNeverAnswered(Peer& peer, std::optional<base::Result<Reply>>& outcome,
                         uint64_t timeoutUsec = kNoTimeout) {
    return conn
        ->Call({peer.UniqueName(), "/", "org.example.T", "Never", {}}, timeoutUsec,
               [&outcome](base::Result<Reply> r) { outcome = std::move(r); })
        .has_value();
  }

  base::Result<Reply> Call(const MethodCall& call, uint64_t timeoutUsec = kNoTimeout) {
    std::optional<base::Result<Reply>> reply;
    auto sent = conn->Call(call, timeoutUsec, [&](base::Result<Reply> r) { reply = std::move(r); });
    if (!sent) return base::Fail(sent.error());
    if (!RunUntil([&] { return reply.has_value(); })) return base::Fail(base::Error("no reply"));
    return std::move(*reply);
  }

  base::Result<void> AddMatch(const std::string& rule) {
    std::optional<base::Result<void>> done;
    auto sent = conn->AddMatch(rule, [&](base::Result<void> r) { done = std::move(r); });
    if (!sent) return base::Fail(sent.error());
    if (!RunUntil([&] { return done.has_value(); })) return base::Fail(base::Error("no reply"));
    return *done;
  }

  // The next signal collected; none when the connection was lost first.
  std::optional<Signal> NextSignal() {
    if (!RunUntil([&] { return !signals.empty() || lost; }) || signals.empty()) {
      return std::nullopt;
    }
    Signal s = std::move(signals.front());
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
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  EXPECT_EQ(':', c.conn->UniqueName()[0]);
  ASSERT_TRUE(c.AddMatch("type='signal',interface='org.example.T'").has_value());
  Peer peer(bus.Address());
  ASSERT_TRUE(peer.Ok());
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
  ASSERT_TRUE(peer.Emit(c.conn->UniqueName(), "/q", "org.example.U", "Direct", "b", 0));

  struct Want {
    std::string member;
    std::vector<std::string> types;
  } wants[] = {
      {"None", {}},   {"Bool", {"b", "s"}}, {"Str", {"s"}},    {"Int", {"i"}},
      {"Var", {"v"}}, {"Arr", {"as", "u"}}, {"Direct", {"b"}},
  };
  for (const auto& w : wants) {
    auto s = c.NextSignal();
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
      // A variant holding a basic type carries its value.
      EXPECT_EQ("b", s->args[0].held);
      EXPECT_EQ(true, std::get<bool>(s->args[0].value));
    }
    if (w.member == "Arr") {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(s->args[0].value));
    }
    if (w.member == "Arr") {
      EXPECT_EQ(7u, std::get<uint64_t>(s->args[1].value));
    }
    if (w.member == "Direct") {
      EXPECT_EQ(false, std::get<bool>(s->args[0].value));
    }
  }
}

TEST(DbusTest, SignalViewReadsTheLeadingArguments) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  struct Seen {
    std::optional<bool> firstBool;
    std::optional<std::array<std::string, 3>> strings;
  };
  std::deque<Seen> seen;
  c.conn->OnSignal([&](const SignalView& s) {
    if (s.Interface() != "org.example.T") return;
    Seen x{s.FirstBool(), std::nullopt};
    if (auto a = s.ThreeStrings())
      x.strings = {std::string((*a)[0]), std::string((*a)[1]), std::string((*a)[2])};
    seen.push_back(x);
  });
  Peer peer(bus.Address());
  ASSERT_TRUE(peer.Ok());
  const std::string to = c.conn->UniqueName();
  ASSERT_TRUE(peer.Emit(to, "/p", "org.example.T", "S", "b", 1));
  ASSERT_TRUE(peer.Emit(to, "/p", "org.example.T", "S", "bs", 0, "x"));
  ASSERT_TRUE(peer.Emit(to, "/p", "org.example.T", "S", "v", "b", 1));
  ASSERT_TRUE(peer.Emit(to, "/p", "org.example.T", "S", "i", 1));
  ASSERT_TRUE(peer.Emit(to, "/p", "org.example.T", "S", ""));
  ASSERT_TRUE(peer.Emit(to, "/p", "org.example.T", "S", "sss", "a", "", ":1.9"));
  ASSERT_TRUE(peer.Emit(to, "/p", "org.example.T", "S", "ssb", "a", "b", 1));
  ASSERT_TRUE(c.RunUntil([&] { return seen.size() == 7; }));
  using S3 = std::array<std::string, 3>;
  const Seen want[] = {
      {true, {}}, {false, {}}, {{}, {}}, {{}, {}}, {{}, {}}, {{}, S3{"a", "", ":1.9"}}, {{}, {}}};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(want[i].firstBool, seen[i].firstBool) << i;
    EXPECT_EQ(want[i].strings, seen[i].strings) << i;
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
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(peer.Emit("", "/p", "org.example.T", "N", "i", i));
  // A call meanwhile gets its reply, read among them.
  EXPECT_TRUE(c.Call(kListNames).has_value());
  ASSERT_TRUE(c.RunUntil([&] { return c.signals.size() >= kCount; }));
  ASSERT_EQ(static_cast<size_t>(kCount), c.signals.size());
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(i, std::get<int64_t>(c.signals[i].args.at(0).value));
  }
}

TEST(DbusTest, CallsNeverAnswerWithinTheCallAndEndAtTheirTimeLimit) {
  TestBus bus(BusType::Session);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  Peer peer(bus.Address());  // never reads what it is sent
  ASSERT_TRUE(peer.Ok());
  std::optional<base::Result<Reply>> got;
  ASSERT_TRUE(c.CallNeverAnswered(peer, got, 50000));
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(c.RunUntil([&] { return got.has_value(); }));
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

// A connection ends by a close asked for (twice: repeatable) or by its bus
// going away (SIGTERM removes the socket, SIGKILL leaves it): either way a
// call that is never answered (the peer does not read), waiting without a
// limit, fails, and the connection takes nothing more. Only the bus going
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
    Client c;
    ASSERT_TRUE(c.Open(bus.Address()).has_value());
    c.Collect();
    Peer peer(bus.Address());
    ASSERT_TRUE(peer.Ok());
    std::optional<base::Result<Reply>> waiting;
    ASSERT_TRUE(c.CallNeverAnswered(peer, waiting));
    std::string unique = c.conn->UniqueName();
    if (k.killBus == 0) {
      c.conn->Close();
      c.conn->Close();
    } else {
      bus.Kill(k.killBus);
      EXPECT_EQ(std::nullopt, c.NextSignal());
    }
    EXPECT_EQ(k.killBus != 0, c.lost);
    EXPECT_EQ(k.killBus != 0 ? "dbus: connection to " + bus.Address() + " ended" : "", c.lostCause);
    EXPECT_TRUE(c.conn->Closed());
    // The call still waiting has failed.
    ASSERT_TRUE(waiting.has_value());
    ASSERT_FALSE(waiting->has_value());
    EXPECT_EQ("dbus: connection closed", waiting->error().Message());
    auto r = c.conn->AddMatch("type='signal'", [](base::Result<void>) { FAIL(); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ("dbus: connection closed", r.error().Message());
    if (k.killBus == 0) {
      // The bus has seen the connection go; nothing more reaches the handler,
      // and a close asked for is not a loss.
      EXPECT_TRUE(c.RunUntil([&] { return !peer.NameHasOwner(unique); }));
      EXPECT_TRUE(c.signals.empty());
      EXPECT_FALSE(c.lost);
    }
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

// Properties.Get: the value with the type the variant held, or the peer's
// error reply whole.
TEST(DbusTest, GetPropertyGivesTheHeldValueOrTheError) {
  TestBus bus(BusType::System);
  ASSERT_TRUE(bus.Ok()) << bus.Error();
  testsupport::FakeLogind logind(
      bus, testsupport::FakeLogind::Options{.inhibitDelayMaxUsec = 2'000'000});
  ASSERT_TRUE(logind.Ok());
  Client c;
  ASSERT_TRUE(c.Open(bus.Address()).has_value());
  auto get = [&](const std::string& name) -> base::Result<Arg> {
    std::optional<base::Result<Arg>> got;
    auto sent = c.conn->GetProperty("org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", name, kNoTimeout,
                                    [&](base::Result<Arg> r) { got = std::move(r); });
    if (!sent) return base::Fail(sent.error());
    if (!c.RunUntil([&] { return got.has_value(); })) return base::Fail(base::Error("no reply"));
    return std::move(*got);
  };
  auto window = get("InhibitDelayMaxUSec");
  ASSERT_TRUE(window.has_value()) << window.error().Message();
  EXPECT_EQ("t", window->type);
  EXPECT_EQ(2'000'000u, std::get<uint64_t>(window->value));
  EXPECT_EQ("", window->held);
  auto missing = get("NoSuchProperty");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      "org.freedesktop.DBus.Error.UnknownProperty: Unknown interface "
      "org.freedesktop.login1.Manager or property NoSuchProperty.",
      missing.error().Message());
}

}  // namespace
}  // namespace dbus
