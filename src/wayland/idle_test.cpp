#include "wayland/idle.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>

#include "support/compositor.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace wayland {
namespace {

using testsupport::FakeCompositor;
using testsupport::ScopedEnv;

// Flushes, then reads and dispatches until cond holds, the connection fails
// or 10 s pass, as the monitor's loop would.
template <typename F>
base::Result<void> PumpUntil(Connection& c, F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    auto flushed = c.Flush();
    if (!flushed) return base::Fail(flushed.error());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole wait, not each poll, and less than a full millisecond left
    // already counts as timed out.
    if (left.count() <= 0) return base::Fail(base::Error("timed out"));
    // POLLOUT is asked for only after a partial flush; a socket with room is writable at once, and
    // poll would then return without waiting.
    pollfd p{c.Fd(), static_cast<short>(POLLIN | (*flushed ? 0 : POLLOUT)), 0};
    // Anything besides POLLOUT leads to Dispatch, including POLLHUP and POLLERR, so that a lost
    // connection comes back as its error.
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & ~POLLOUT)) {
      if (auto r = c.Dispatch(); !r) return r;
    }
  }
  return {};
}

// ready holds a value in each result of ConnectTo, be it the protocol or an error; conn is null
// when Connect itself failed.
struct Connected {
  std::unique_ptr<Connection> conn;
  std::optional<base::Result<Protocol>> ready;
};

Connected ConnectTo(ScopedEnv& env, const std::string& dir, const std::string& display) {
  env.Set("XDG_RUNTIME_DIR", dir);
  env.Set("WAYLAND_DISPLAY", display);
  Connected out;
  auto c = Connect([&out](base::Result<Protocol> r) { out.ready = std::move(r); });
  if (!c) {
    out.ready = base::Fail(c.error());
    return out;
  }
  out.conn = std::move(*c);
  if (auto r = PumpUntil(*out.conn, [&] { return out.ready.has_value(); }); !r) {
    out.ready = base::Fail(r.error());
  }
  return out;
}

// A notification with timeout 0 goes idle at once and resumes at the next
// activity, on the stand-in (ext_idle_notifier_v1) and on sway 1.7
// (org_kde_kwin_idle, whose cursor moved through IPC is activity);
// destroying it is seen by the compositor.
TEST(WaylandIdleTest, ZeroTimeoutIdlesAtOnceAndResumesOnActivity) {
  FakeCompositor comp;
  ASSERT_TRUE(comp.Ok()) << comp.Error();
  testsupport::Sway sway;
  struct Case {
    const char* name;
    const std::string& dir;
    const std::string& display;
    Protocol protocol;
    std::function<void()> activity;
  } cases[] = {
      {"stand-in", comp.RuntimeDir(), comp.Display(), Protocol::kExtIdleNotify,
       [&] { ASSERT_EQ("ok", comp.Command("resume")); }},
      {"sway", sway.RuntimeDir(), sway.Display(), Protocol::kKdeIdle,
       [&] {
         auto r = sway.Msg({"seat", "seat0", "cursor", "move", "1", "1"});
         ASSERT_EQ(0, r.status) << r.output;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.protocol == Protocol::kKdeIdle && !sway.Ok()) {
      std::cerr << "sway case skipped: " << sway.Error() << "\n";
      continue;
    }
    ScopedEnv env;
    auto conn = ConnectTo(env, c.dir, c.display);
    ASSERT_TRUE(conn.ready && *conn.ready) << (conn.ready ? conn.ready->error().Message() : "");
    EXPECT_EQ(c.protocol, **conn.ready);
    int idled = 0, resumed = 0;
    auto n = conn.conn->Notify(
        0, [&] { ++idled; }, [&] { ++resumed; });
    ASSERT_TRUE(PumpUntil(*conn.conn, [&] { return idled == 1; }));
    EXPECT_EQ(0, resumed);
    c.activity();
    ASSERT_TRUE(PumpUntil(*conn.conn, [&] { return resumed == 1; }));
    n.reset();
    // reset() only queued the destroy request; without this flush the compositor would go on
    // listing the notification.
    ASSERT_TRUE(conn.conn->Flush());
    if (c.protocol == Protocol::kExtIdleNotify) {
      EXPECT_TRUE(testsupport::Eventually([&] { return comp.Command("list") == "none"; }));
    }
  }
}

// A compositor that ends the connection with a protocol error has sent the
// error before closing: a request flushed after that still gets to read it,
// and the loss reports the error rather than the closed socket.
TEST(WaylandIdleTest, ProtocolErrorIsReadAfterTheCompositorClosed) {
  FakeCompositor comp;
  ASSERT_TRUE(comp.Ok()) << comp.Error();
  ScopedEnv env;
  auto conn = ConnectTo(env, comp.RuntimeDir(), comp.Display());
  ASSERT_TRUE(conn.ready && *conn.ready) << (conn.ready ? conn.ready->error().Message() : "");
  ASSERT_EQ("ok", comp.Command("error"));
  auto n = conn.conn->Notify(300000, {}, {});
  auto flushed = conn.conn->Flush();
  ASSERT_TRUE(flushed) << flushed.error().Message();
  auto r = conn.conn->Dispatch();
  ASSERT_FALSE(r);
  EXPECT_EQ("protocol error 3 on wl_display@1", r.error().Message());
  EXPECT_TRUE(r.error().Is(EPROTO));
}

// The name goes into every message; a display that is not there is refused
// at once.
TEST(WaylandIdleTest, ConnectNamesTheDisplay) {
  testsupport::TempDir empty;
  ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", empty.Path());
  env.Unset("WAYLAND_SOCKET");
  const std::string longName(200, 'x');
  struct Case {
    std::string display, message;
  } cases[] = {
      {"", "cannot connect to Wayland display \"wayland-0\": No such file or directory"},
      {"wayland-5", "cannot connect to Wayland display \"wayland-5\": No such file or directory"},
      {longName, "cannot connect to Wayland display \"" + longName + "\": socket path \"" +
                     empty.Path() + "/" + longName + "\" is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    auto r = Connect(c.display, [](base::Result<Protocol>) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(c.message, r.error().Message());
  }
}

}  // namespace
}  // namespace wayland
