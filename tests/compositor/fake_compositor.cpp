// A stand-in Wayland compositor for the tests, on libwayland-server: it
// offers wl_seat and the idle protocols and nothing else, and its seat goes
// idle and active on command instead of by the clock and real input.
//
//   fake-compositor [--no-ext] [--kde] [--no-seat]
//
// It listens on $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY and prints "ready" on
// standard output once it does. Then it reads one command per line from
// standard input and answers each, after the events it caused have been
// sent to the clients, with one line:
//   idle    every notification with a timeout that is not idle goes idle
//           (its timeout has passed without activity)   -> "ok"
//   resume  user activity: every idle notification resumes, in creation
//           order; those with timeout 0 go idle again at once, as the
//           timeout restarts  -> "ok"
//   resume-newest-first  the same, the newest notification first  -> "ok"
//   list    the live notifications in creation order,
//           "PROTOCOL:TIMEOUT:STATE" separated by spaces (PROTOCOL ext or
//           kde, STATE idle or active), or "none"
//   clients the number of clients connected
//   error   every client gets a protocol error (an implementation error on
//           its wl_display) and is disconnected, as a compositor ends a
//           client that broke the protocol  -> "ok"
//   exit    it ends at once, closing every client connection (no answer)
// End of input also ends it.
//
// What it does as the protocols say: a notification starts active; one
// with timeout 0 goes idle as soon as it is created; idled and resumed
// alternate, never twice in a row.
#include <poll.h>
#include <unistd.h>
#include <wayland-server.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "ext-idle-notify-v1-server-protocol.h"
#include "kde-idle-server-protocol.h"

namespace {

struct Notification {
  wl_resource* resource;
  bool kde;
  uint32_t timeoutMs;
  bool idle = false;
};

std::list<Notification> notifications;
wl_display* display;

void SetIdle(Notification& n, bool idle) {
  if (n.idle == idle) return;
  n.idle = idle;
  if (n.kde) {
    idle ? org_kde_kwin_idle_timeout_send_idle(n.resource)
         : org_kde_kwin_idle_timeout_send_resumed(n.resource);
  } else {
    idle ? ext_idle_notification_v1_send_idled(n.resource)
         : ext_idle_notification_v1_send_resumed(n.resource);
  }
}

void NotificationGone(wl_resource* resource) {
  notifications.remove_if([resource](const Notification& n) { return n.resource == resource; });
}

void DestroyRequest(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
void SimulateActivity(wl_client*, wl_resource* resource) {
  for (auto& n : notifications) {
    if (n.resource == resource) SetIdle(n, false);
  }
}

const struct ext_idle_notification_v1_interface kExtNotification = {DestroyRequest};
const struct org_kde_kwin_idle_timeout_interface kKdeTimeout = {DestroyRequest, SimulateActivity};

void AddNotification(wl_client* client, wl_resource* parent, uint32_t id, uint32_t timeout,
                     bool kde) {
  wl_resource* r = wl_resource_create(
      client, kde ? &org_kde_kwin_idle_timeout_interface : &ext_idle_notification_v1_interface,
      wl_resource_get_version(parent), id);
  if (!r) return wl_client_post_no_memory(client);
  wl_resource_set_implementation(
      r, kde ? static_cast<const void*>(&kKdeTimeout) : static_cast<const void*>(&kExtNotification),
      nullptr, NotificationGone);
  notifications.push_back({r, kde, timeout});
  if (timeout == 0) SetIdle(notifications.back(), true);
}

void ExtGetNotification(wl_client* client, wl_resource* notifier, uint32_t id, uint32_t timeout,
                        wl_resource*) {
  AddNotification(client, notifier, id, timeout, false);
}
void KdeGetTimeout(wl_client* client, wl_resource* idle, uint32_t id, wl_resource*,
                   uint32_t timeout) {
  AddNotification(client, idle, id, timeout, true);
}

const struct ext_idle_notifier_v1_interface kExtNotifier = {DestroyRequest, ExtGetNotification};
const struct org_kde_kwin_idle_interface kKdeIdle = {KdeGetTimeout};

void BindExt(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &ext_idle_notifier_v1_interface, version, id);
  if (!r) return wl_client_post_no_memory(client);
  wl_resource_set_implementation(r, &kExtNotifier, nullptr, nullptr);
}
void BindKde(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &org_kde_kwin_idle_interface, version, id);
  if (!r) return wl_client_post_no_memory(client);
  wl_resource_set_implementation(r, &kKdeIdle, nullptr, nullptr);
}

// A seat without input devices: no request of it is ever served.
void SeatGetDevice(wl_client* client, wl_resource* seat, uint32_t) {
  wl_resource_post_error(seat, WL_DISPLAY_ERROR_INVALID_METHOD, "this seat has no devices");
  (void)client;
}
const struct wl_seat_interface kSeat = {SeatGetDevice, SeatGetDevice, SeatGetDevice,
                                        DestroyRequest};
void BindSeat(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &wl_seat_interface, version, id);
  if (!r) return wl_client_post_no_memory(client);
  wl_resource_set_implementation(r, &kSeat, nullptr, nullptr);
  wl_seat_send_capabilities(r, 0);
  if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(r, "seat0");
}

std::string input;

void Answer(const std::string& line) {
  wl_display_flush_clients(display);
  std::string out = line + "\n";
  if (::write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::exit(1);
}

void RunCommand(const std::string& cmd) {
  if (cmd == "idle") {
    for (auto& n : notifications) {
      if (n.timeoutMs > 0) SetIdle(n, true);
    }
    Answer("ok");
  } else if (cmd == "resume" || cmd == "resume-newest-first") {
    auto resume = [](Notification& n) {
      SetIdle(n, false);
      if (n.timeoutMs == 0) SetIdle(n, true);
    };
    if (cmd == "resume") {
      for (auto& n : notifications) resume(n);
    } else {
      for (auto it = notifications.rbegin(); it != notifications.rend(); ++it) resume(*it);
    }
    Answer("ok");
  } else if (cmd == "list") {
    std::string out;
    for (const auto& n : notifications) {
      if (!out.empty()) out += ' ';
      out += std::string(n.kde ? "kde" : "ext") + ":" + std::to_string(n.timeoutMs) + ":" +
             (n.idle ? "idle" : "active");
    }
    Answer(out.empty() ? "none" : out);
  } else if (cmd == "clients") {
    int count = 0;
    wl_client* c;
    wl_client_for_each(c, wl_display_get_client_list(display))++ count;
    Answer(std::to_string(count));
  } else if (cmd == "error") {
    std::vector<wl_client*> clients;
    wl_client* c;
    wl_client_for_each(c, wl_display_get_client_list(display)) clients.push_back(c);
    for (wl_client* client : clients) {
      wl_client_post_implementation_error(client, "fake-compositor: told to fail");
      wl_client_destroy(client);  // sends the error first
    }
    Answer("ok");
  } else if (cmd == "exit") {
    std::exit(0);
  } else {
    Answer("unknown command");
  }
}

int OnInput(int fd, uint32_t, void*) {
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) std::exit(0);
  input.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
    std::string cmd = input.substr(0, nl);
    input.erase(0, nl + 1);
    RunCommand(cmd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool ext = true, kde = false, seat = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-ext") == 0) ext = false;
    if (std::strcmp(argv[i], "--kde") == 0) kde = true;
    if (std::strcmp(argv[i], "--no-seat") == 0) seat = false;
  }
  display = wl_display_create();
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!display || !name || wl_display_add_socket(display, name) != 0) {
    std::perror("fake-compositor: listen");
    return 1;
  }
  if (seat) wl_global_create(display, &wl_seat_interface, 1, nullptr, BindSeat);
  if (ext) wl_global_create(display, &ext_idle_notifier_v1_interface, 1, nullptr, BindExt);
  if (kde) wl_global_create(display, &org_kde_kwin_idle_interface, 1, nullptr, BindKde);
  wl_event_loop_add_fd(wl_display_get_event_loop(display), 0, WL_EVENT_READABLE, OnInput, nullptr);
  Answer("ready");
  wl_display_run(display);
  return 0;
}
