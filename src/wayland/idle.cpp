// The Wayland idle client over libwayland-client (see idle.hpp). The
// globals are asked for with one get_registry and a sync after it: the
// compositor announces every global before it answers the sync, so when the
// sync's done event comes the protocol can be chosen without a blocking
// roundtrip.
#include "wayland/idle.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"

namespace wayland {
namespace {

// libwayland's own messages (a protocol error the compositor reported, a
// display it could not find) go into the program's log, one line each.
void LogFromLibwayland(const char* format, va_list args) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, args);
  std::string_view text(buf);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  base::LogWarningf("idle monitor: libwayland: {}", text);
}

}  // namespace

// The data pointer is the Notification that Notify passed to add_listener, and both protocols end
// in the same Fire: true for idle, false for resumed.
struct NotificationListeners {
  static void ExtIdled(void* data, ext_idle_notification_v1*) {
    static_cast<Notification*>(data)->Fire(true);
  }
  static void ExtResumed(void* data, ext_idle_notification_v1*) {
    static_cast<Notification*>(data)->Fire(false);
  }
  static void KdeIdle(void* data, org_kde_kwin_idle_timeout*) {
    static_cast<Notification*>(data)->Fire(true);
  }
  static void KdeResumed(void* data, org_kde_kwin_idle_timeout*) {
    static_cast<Notification*>(data)->Fire(false);
  }
  // The entries follow the order of the events in each protocol. libwayland keeps a pointer to the
  // table and not a copy, so both tables are static.
  static constexpr ext_idle_notification_v1_listener kExt = {ExtIdled, ExtResumed};
  static constexpr org_kde_kwin_idle_timeout_listener kKde = {KdeIdle, KdeResumed};
};

const char* ProtocolName(Protocol p) {
  return p == Protocol::kExtIdleNotify ? "ext-idle-notify" : "kde-idle";
}

std::string DisplayName() {
  std::string name = base::GetEnv("WAYLAND_DISPLAY");
  return name.empty() ? "wayland-0" : name;
}

// ---- Notification

Notification::~Notification() {
  // At most one of the two is set, by the branch Notify took. The request is only queued here and
  // leaves at the next flush. The proxy belongs to the display, so a Notification must be
  // destroyed before its Connection.
  if (ext_) ext_idle_notification_v1_destroy(ext_);
  if (kde_) org_kde_kwin_idle_timeout_release(kde_);
}

void Notification::Fire(bool idle) {
  auto callback = idle ? onIdle_ : onResumed_;
  if (callback) callback();
}

// ---- Connection

Connection::~Connection() {
  // The display goes last because the proxies belong to it. sync_ is set only while the answer to
  // the sync is outstanding.
  if (sync_) wl_callback_destroy(sync_);
  if (ext_) ext_idle_notifier_v1_destroy(ext_);
  if (kde_) org_kde_kwin_idle_destroy(kde_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

int Connection::Fd() const { return wl_display_get_fd(display_); }

base::Error Connection::LostError() const {
  int err = wl_display_get_error(display_);
  // With EPROTO libwayland also holds the error code, interface and object id: code 1 on wl_seat
  // object 5 reads "protocol error 1 on wl_seat@5".
  if (err == EPROTO) {
    const wl_interface* iface = nullptr;
    uint32_t id = 0;
    uint32_t code = wl_display_get_protocol_error(display_, &iface, &id);
    return base::Error(
        fmt::format("protocol error {} on {}@{}", code, iface ? iface->name : "unknown object", id),
        EPROTO);
  }
  return base::SysError(err ? err : EPIPE);
}

base::Result<void> Connection::Dispatch() {
  // Events already queued go first; then this thread reads the socket.
  while (wl_display_prepare_read(display_) != 0) {
    // prepare_read refuses while events are still queued, so they are dispatched until it
    // succeeds.
    if (wl_display_dispatch_pending(display_) < 0) return base::Fail(LostError());
  }
  // Ends the read that prepare_read announced and only queues what arrived; the callbacks for it
  // run in the dispatch after it.
  if (wl_display_read_events(display_) < 0) return base::Fail(LostError());
  if (wl_display_dispatch_pending(display_) < 0) return base::Fail(LostError());
  return {};
}

base::Result<bool> Connection::Flush() {
  if (wl_display_flush(display_) < 0) {
    if (errno == EAGAIN) return false;
    // libwayland keeps EPIPE from being final here, so that the error the
    // compositor sent before it closed can still be read.
    if (errno == EPIPE && wl_display_get_error(display_) == 0) return true;
    return base::Fail(LostError());
  }
  return true;
}

std::unique_ptr<Notification> Connection::Notify(uint32_t timeoutMs, std::function<void()> onIdle,
                                                 std::function<void()> onResumed) {
  std::unique_ptr<Notification> n(new Notification());
  n->onIdle_ = std::move(onIdle);
  n->onResumed_ = std::move(onResumed);
  if (ext_) {
    // seat_ is set by now, because OnSynced reports a protocol only when there is a seat. The
    // listener data is the heap object itself, so its address holds while the unique_ptr is moved
    // around.
    n->ext_ = ext_idle_notifier_v1_get_idle_notification(ext_, timeoutMs, seat_);
    ext_idle_notification_v1_add_listener(n->ext_, &NotificationListeners::kExt, n.get());
  } else if (kde_) {
    // The older protocol takes the seat first.
    n->kde_ = org_kde_kwin_idle_get_idle_timeout(kde_, seat_, timeoutMs);
    org_kde_kwin_idle_timeout_add_listener(n->kde_, &NotificationListeners::kKde, n.get());
  }
  return n;
}

void Connection::OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                          uint32_t version) {
  auto* self = static_cast<Connection*>(data);
  if (version < 1) return;
  std::string_view iface(interface);
  // The first seat is the one idleness is measured on (wlroots and the
  // others offer one, "seat0").
  if (iface == wl_seat_interface.name && !self->seat_) {
    // Version 1 is bound whatever higher version the compositor offers, so events and requests
    // added later cannot be used.
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (iface == ext_idle_notifier_v1_interface.name && !self->ext_) {
    self->ext_ = static_cast<ext_idle_notifier_v1*>(
        wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
  } else if (iface == org_kde_kwin_idle_interface.name && !self->kde_) {
    self->kde_ = static_cast<org_kde_kwin_idle*>(
        wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
  }
}

// Empty, but it must exist: libwayland aborts when an event arrives for a null listener entry.
void Connection::OnGlobalRemove(void*, wl_registry*, uint32_t) {}

void Connection::OnSynced(void* data, wl_callback* callback, uint32_t) {
  auto* self = static_cast<Connection*>(data);
  wl_callback_destroy(callback);
  // Cleared so that the destructor does not destroy the callback a second time.
  self->sync_ = nullptr;
  // Moved out, so what the handler captured is released when this function returns.
  auto ready = std::move(self->onReady_);
  if (!self->ext_ && !self->kde_) {
    return ready(
        base::Fail(base::Error("the compositor offers neither ext_idle_notifier_v1 nor "
                               "org_kde_kwin_idle")));
  }
  if (!self->seat_) return ready(base::Fail(base::Error("the compositor offers no seat")));
  // The newer protocol wins; the older one is let go.
  if (self->ext_ && self->kde_) {
    org_kde_kwin_idle_destroy(self->kde_);
    self->kde_ = nullptr;
  }
  ready(self->ext_ ? Protocol::kExtIdleNotify : Protocol::kKdeIdle);
}

namespace {

// The compositor's socket, connected without blocking: a listener whose
// queue of connections is full refuses at once instead of holding the
// caller up until it accepts.
base::Result<base::Fd> ConnectSocket(const std::string& name) {
  std::string path = name;
  if (name[0] != '/') {
    std::string dir = base::GetEnv("XDG_RUNTIME_DIR");
    // libwayland would say this only through its log.
    if (dir.empty()) return base::Fail(base::Error("XDG_RUNTIME_DIR is not set"));
    path = dir + "/" + name;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Errorf("socket path {} is too long", base::Quote(path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::SysError(errno));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)) < 0) {
    return base::Fail(base::SysError(errno));
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connect(const std::string& display,
                                                  Connection::ReadyHandler onReady) {
  static std::once_flag logHandler;
  std::call_once(logHandler, [] { wl_log_set_handler_client(LogFromLibwayland); });
  const std::string name = display.empty() ? "wayland-0" : display;
  auto fail = [&name](base::Error cause) {
    return base::Fail(
        base::Wrap(cause, fmt::format("cannot connect to Wayland display {}", base::Quote(name))));
  };
  std::unique_ptr<Connection> c(new Connection());
  c->name_ = name;
  if (!base::GetEnv("WAYLAND_SOCKET").empty()) {
    // libwayland takes the descriptor and removes the variable.
    std::lock_guard lock(base::EnvironmentMutex());
    c->display_ = wl_display_connect(nullptr);
    if (!c->display_) return fail(base::SysError(errno ? errno : ENOENT));
  } else {
    auto fd = ConnectSocket(name);
    if (!fd) return fail(fd.error());
    c->display_ = wl_display_connect_to_fd(fd->Get());
    if (!c->display_) return fail(base::SysError(errno ? errno : ENOMEM));
    (void)fd->Release();  // the display owns it now
  }
  static constexpr wl_registry_listener kRegistry = {Connection::OnGlobal,
                                                     Connection::OnGlobalRemove};
  static constexpr wl_callback_listener kSync = {Connection::OnSynced};
  c->onReady_ = std::move(onReady);
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &kRegistry, c.get());
  c->sync_ = wl_display_sync(c->display_);
  wl_callback_add_listener(c->sync_, &kSync, c.get());
  return c;
}

base::Result<std::unique_ptr<Connection>> Connect(Connection::ReadyHandler onReady) {
  return Connect(DisplayName(), std::move(onReady));
}

}  // namespace wayland
