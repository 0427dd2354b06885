// The Wayland client layer for idle notifications, over libwayland-client:
// a connection to the compositor named by WAYLAND_DISPLAY (and
// XDG_RUNTIME_DIR, as libwayland reads them), the globals it offers, and
// idle notifications through ext_idle_notifier_v1 or, where only that is
// offered, the older org_kde_kwin_idle.
//
// Nothing here waits for the compositor and nothing runs a thread: the
// caller polls Fd() on its own loop, calls Dispatch() when it is readable
// and Flush() before it waits again (and, when Flush says the socket is
// full, also waits for it to be writable). Every callback runs inside
// Dispatch().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_callback;
struct ext_idle_notifier_v1;
struct ext_idle_notification_v1;
struct org_kde_kwin_idle;
struct org_kde_kwin_idle_timeout;

namespace wayland {

// The idle protocol in use.
enum class Protocol { kExtIdleNotify, kKdeIdle };

// "ext-idle-notify" or "kde-idle".
const char* ProtocolName(Protocol p);

// The display that a connection goes to, as libwayland picks it:
// WAYLAND_DISPLAY, or "wayland-0" when it is unset or empty.
std::string DisplayName();

// One idle notification: idle after `timeout` of no user activity on the
// seat (idle inhibitors hold it off), resumed at the next activity after
// that. Destroying it tells the compositor; its callbacks never run after.
// A callback may destroy the notification it belongs to.
class Notification {
 public:
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

 private:
  friend class Connection;
  friend struct NotificationListeners;
  Notification() = default;
  // Runs onIdle_ or onResumed_ from a copy, so that it may destroy *this.
  void Fire(bool idle);

  ext_idle_notification_v1* ext_ = nullptr;
  org_kde_kwin_idle_timeout* kde_ = nullptr;
  std::function<void()> onIdle_, onResumed_;
};

class Connection {
 public:
  using ReadyHandler = std::function<void(base::Result<Protocol>)>;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection's socket (close-on-exec, owned by the connection).
  int Fd() const;

  // The display as Connect named it ("wayland-0" for none).
  const std::string& Name() const { return name_; }

  // Reads what the socket holds and runs the callbacks it brings. An error
  // means the connection is lost: the compositor's protocol error when it
  // sent one ("protocol error CODE on INTERFACE@ID"), else the socket's
  // ("Broken pipe" when the compositor closed it); the connection is of no
  // further use then.
  base::Result<void> Dispatch();

  // Sends the requests made since; false when the socket took only part of
  // them (wait until it is writable, then flush again). A compositor that
  // has closed the connection is not an error here: what it sent before
  // closing (a protocol error among it) is for the next Dispatch to read,
  // which then reports the loss.
  base::Result<bool> Flush();

  // A new notification; only once Ready has given the protocol. timeoutMs 0
  // asks to be told as soon as the seat is inactive.
  std::unique_ptr<Notification> Notify(uint32_t timeoutMs, std::function<void()> onIdle,
                                       std::function<void()> onResumed);

 private:
  friend base::Result<std::unique_ptr<Connection>> Connect(const std::string& display,
                                                           ReadyHandler onReady);
  Connection() = default;
  static void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version);
  static void OnGlobalRemove(void* data, wl_registry* registry, uint32_t name);
  static void OnSynced(void* data, wl_callback* callback, uint32_t);
  base::Error LostError() const;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_callback* sync_ = nullptr;
  wl_seat* seat_ = nullptr;
  ext_idle_notifier_v1* ext_ = nullptr;
  org_kde_kwin_idle* kde_ = nullptr;
  ReadyHandler onReady_;
  std::string name_;
};

// Connects to the compositor and asks for its globals; onReady gets, from a
// later Dispatch, the protocol that will be used or why there is none ("the
// compositor offers neither ext_idle_notifier_v1 nor org_kde_kwin_idle", "the
// compositor offers no seat"). A compositor that never answers leaves onReady
// waiting: the caller decides how long that may take. A connection that
// cannot be made is returned as an error: "cannot connect to Wayland display
// \"NAME\": MESSAGE".
//
// `display` names the socket as WAYLAND_DISPLAY does (a name in
// XDG_RUNTIME_DIR or an absolute path; empty: "wayland-0"); a descriptor
// handed down in WAYLAND_SOCKET goes first, as libwayland takes it. The
// socket is connected without waiting: a compositor that takes no more
// connections is refused at once ("Resource temporarily unavailable").
base::Result<std::unique_ptr<Connection>> Connect(const std::string& display,
                                                  Connection::ReadyHandler onReady);
// The same for the display of DisplayName().
base::Result<std::unique_ptr<Connection>> Connect(Connection::ReadyHandler onReady);

}  // namespace wayland
