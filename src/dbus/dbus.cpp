// The D-Bus client layer over sd-bus on an sd-event loop (see dbus.hpp).
#include "dbus/dbus.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/exec.hpp"

namespace dbus {
namespace {

std::string Strerror(int err) { return std::strerror(err); }

// "NAME: MESSAGE" of an error reply (just NAME when it has no message).
base::Error ReplyError(const sd_bus_error* e) {
  std::string name = e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed";
  if (e && e->message && *e->message) return base::Error(name + ": " + e->message);
  return base::Error(name);
}

base::Error ClosedError() { return base::Error("dbus: connection closed"); }

std::string_view View(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Reads one fixed-size basic value, as sd-bus stores it on the wire (`Wire`),
// into a.value as `Stored`.
template <typename Wire, typename Stored>
int ReadBasic(sd_bus_message* m, char type, Arg* a) {
  Wire v{};
  int r = sd_bus_message_read_basic(m, type, &v);
  a->value = static_cast<Stored>(v);
  return r;
}

// Reads the basic value of `type` at the message's position into a->value
// (a descriptor is duplicated into *fds when fds is given). Gives sd-bus's
// result; 0 and no value for a type that is not basic.
int ReadValue(sd_bus_message* m, char type, Arg* a, std::vector<base::Fd>* fds) {
  switch (type) {
    case 'b':
      return ReadBasic<int, bool>(m, type, a);
    case 'y':
      return ReadBasic<uint8_t, int64_t>(m, type, a);
    case 'n':
      return ReadBasic<int16_t, int64_t>(m, type, a);
    case 'q':
      return ReadBasic<uint16_t, uint64_t>(m, type, a);
    case 'i':
      return ReadBasic<int32_t, int64_t>(m, type, a);
    case 'u':
      return ReadBasic<uint32_t, uint64_t>(m, type, a);
    case 'x':
      return ReadBasic<int64_t, int64_t>(m, type, a);
    case 't':
      return ReadBasic<uint64_t, uint64_t>(m, type, a);
    case 'd':
      return ReadBasic<double, double>(m, type, a);
    case 's':
    case 'o':
    case 'g': {
      const char* v = nullptr;
      int r = sd_bus_message_read_basic(m, type, &v);
      a->value = std::string(v ? v : "");
      return r;
    }
    case 'h': {
      int v = -1;
      int r = sd_bus_message_read_basic(m, type, &v);
      if (r >= 0 && fds) {
        int dup = ::fcntl(v, F_DUPFD_CLOEXEC, 3);
        if (dup >= 0) {
          a->value = static_cast<int64_t>(fds->size());
          fds->emplace_back(dup);
        }
      }
      return r;
    }
    default:
      return 0;
  }
}

bool IsBasic(const char* contents) {
  return contents && contents[0] != 0 && contents[1] == 0 &&
         std::string_view("bynqiuxtdsogh").find(contents[0]) != std::string_view::npos;
}

// The arguments of m from its start. Descriptors ('h') are duplicated into
// *fds when fds is given; without it they carry no value.
std::vector<Arg> ReadArgs(sd_bus_message* m, std::vector<base::Fd>* fds) {
  std::vector<Arg> args;
  if (sd_bus_message_rewind(m, 1) < 0) return args;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) break;
    Arg a;
    int r = 0;
    switch (type) {
      case 'a':
        a.type = std::string("a") + (contents ? contents : "");
        r = sd_bus_message_skip(m, nullptr);
        break;
      case 'r':
        a.type = std::string("(") + (contents ? contents : "") + ")";
        r = sd_bus_message_skip(m, nullptr);
        break;
      case 'e':
        a.type = std::string("{") + (contents ? contents : "") + "}";
        r = sd_bus_message_skip(m, nullptr);
        break;
      case 'v':
        a.type = "v";
        a.held = contents ? contents : "";
        if (IsBasic(contents)) {
          r = sd_bus_message_enter_container(m, 'v', contents);
          if (r >= 0) r = ReadValue(m, contents[0], &a, fds);
          if (r >= 0) r = sd_bus_message_exit_container(m);
        } else {
          r = sd_bus_message_skip(m, nullptr);
        }
        break;
      default:
        a.type = std::string(1, type);
        r = ReadValue(m, type, &a, fds);
    }
    if (r < 0) break;
    args.push_back(std::move(a));
  }
  return args;
}

bool IsLocal(sd_bus_message* m, const char* member) {
  return sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", member) > 0 &&
         View(sd_bus_message_get_path(m)) == "/org/freedesktop/DBus/Local";
}

}  // namespace

// ---- SignalView

std::string_view SignalView::Sender() const { return View(sd_bus_message_get_sender(m_)); }
std::string_view SignalView::Path() const { return View(sd_bus_message_get_path(m_)); }
std::string_view SignalView::Interface() const { return View(sd_bus_message_get_interface(m_)); }
std::string_view SignalView::Member() const { return View(sd_bus_message_get_member(m_)); }

std::optional<bool> SignalView::FirstBool() const {
  char type = 0;
  if (sd_bus_message_rewind(m_, 1) < 0 || sd_bus_message_peek_type(m_, &type, nullptr) <= 0 ||
      type != 'b') {
    return std::nullopt;
  }
  int v = 0;
  if (sd_bus_message_read_basic(m_, 'b', &v) < 0) return std::nullopt;
  return v != 0;
}

std::optional<bool> SignalView::ChangedBool(std::string_view interface,
                                            std::string_view property) const {
  const char* iface = nullptr;
  if (sd_bus_message_rewind(m_, 1) < 0 || sd_bus_message_read_basic(m_, 's', &iface) < 0 ||
      View(iface) != interface || sd_bus_message_enter_container(m_, 'a', "{sv}") <= 0) {
    return std::nullopt;
  }
  std::optional<bool> found;
  while (sd_bus_message_enter_container(m_, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read_basic(m_, 's', &name) < 0) return std::nullopt;
    const char* contents = nullptr;
    if (View(name) == property && sd_bus_message_peek_type(m_, nullptr, &contents) > 0 &&
        View(contents) == "b") {
      int v = 0;
      if (sd_bus_message_enter_container(m_, 'v', "b") <= 0 ||
          sd_bus_message_read_basic(m_, 'b', &v) < 0 || sd_bus_message_exit_container(m_) < 0) {
        return std::nullopt;
      }
      found = v != 0;
    } else if (sd_bus_message_skip(m_, "v") < 0) {
      return std::nullopt;
    }
    if (sd_bus_message_exit_container(m_) < 0) return std::nullopt;
  }
  return found;
}

std::optional<std::array<std::string_view, 3>> SignalView::ThreeStrings() const {
  std::array<std::string_view, 3> out;
  if (sd_bus_message_rewind(m_, 1) < 0) return std::nullopt;
  for (auto& s : out) {
    char type = 0;
    const char* v = nullptr;
    if (sd_bus_message_peek_type(m_, &type, nullptr) <= 0 || type != 's' ||
        sd_bus_message_read_basic(m_, 's', &v) < 0) {
      return std::nullopt;
    }
    s = View(v);
  }
  return out;
}

Signal SignalView::Copy() const {
  return Signal{std::string(Sender()), std::string(Path()), std::string(Interface()),
                std::string(Member()), ReadArgs(m_, nullptr)};
}

// ---- EventLoop

base::Result<EventLoop> EventLoop::New() {
  sd_event* ev = nullptr;
  if (int r = sd_event_new(&ev); r < 0) {
    return base::Fail(base::Error("sd-event: new loop: " + Strerror(-r), -r));
  }
  EventLoop loop;
  loop.ev_.reset(ev);
  return loop;
}

base::Result<void> EventLoop::Run() {
  if (int r = sd_event_loop(ev_.get()); r < 0) {
    return base::Fail(base::Error("sd-event: loop: " + Strerror(-r), -r));
  }
  return {};
}

base::Result<void> EventLoop::RunOnce(uint64_t timeoutUsec) {
  if (int r = sd_event_run(ev_.get(), timeoutUsec); r < 0) {
    return base::Fail(base::Error("sd-event: run: " + Strerror(-r), -r));
  }
  return {};
}

void EventLoop::Exit() { sd_event_exit(ev_.get(), 0); }

// ---- Connection

// A call waiting for its reply; owned by the connection's table until then.
struct Connection::Pending {
  Connection* conn;
  uint64_t id;
  sd_handle::Slot slot;
  ReplyHandler onReply;
};

Connection::~Connection() { Close(); }

bool Connection::Closed() const { return closed_ || !bus_ || sd_bus_is_open(bus_.get()) <= 0; }

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  if (bus_) sd_bus_close(bus_.get());  // also detaches it from the loop
  // The handlers may call back into this connection: take the table first.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) {
    p->slot.reset();
    if (p->onReply) p->onReply(base::Fail(ClosedError()));
  }
}

int Connection::OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  Connection* c = p->conn;
  auto it = c->pending_.find(p->id);
  if (it == c->pending_.end()) return 1;
  std::unique_ptr<Pending> own = std::move(it->second);
  c->pending_.erase(it);
  // sd-bus fails the calls still waiting with replies of its own when the
  // connection goes; they all say the same thing here.
  if (c->Closed()) {
    own->onReply(base::Fail(ClosedError()));
  } else if (sd_bus_message_is_method_error(m, nullptr)) {
    own->onReply(base::Fail(ReplyError(sd_bus_message_get_error(m))));
  } else {
    Reply reply;
    reply.args = ReadArgs(m, &reply.fds);
    own->onReply(std::move(reply));
  }
  return 1;
}

int Connection::OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* c = static_cast<Connection*>(userdata);
  uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return 0;
  if (IsLocal(m, "Connected")) {
    // Authentication and Hello are done; HandshakeStep takes it from here
    // (it is running unless the attachment drives the handshake).
    c->ready_ = true;
    if (c->attached_) c->HandshakeStep();
    return 1;
  }
  if (IsLocal(m, "Disconnected")) {
    if (!c->ready_) {
      // The transport went before authentication and Hello were done.
      c->HandshakeDone(base::Fail(base::Error(
          fmt::format("dbus: authenticate and Hello with {}: {}", c->address_, Strerror(ENOTCONN)),
          ENOTCONN)));
      return 1;
    }
    c->Close();
    if (auto h = std::exchange(c->onLost_, nullptr)) {
      h(base::Error(fmt::format("dbus: connection to {} ended", c->address_)));
    }
    return 1;
  }
  if (c->onSignal_ && !c->closed_) c->onSignal_(SignalView(m));
  return 0;
}

// sd-bus reports why authentication or Hello failed only as the result of
// sd_bus_process (attached to a loop, it just closes the connection), so
// until the connection is ready it is driven here, the way sd-bus's own
// attachment does it: before each wait the descriptor's events and the
// connection's time limit are brought up to date.
base::Result<void> Connection::StartHandshake(sd_event* loop) {
  loop_ = loop;
  sd_bus* b = bus_.get();
  int fd = sd_bus_get_fd(b);
  if (fd < 0) {
    // Separate input and output descriptors (a unixexec: transport): the
    // attachment drives the handshake too, and a failure shows only as the
    // end of the transport.
    int r = sd_bus_attach_event(b, loop, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) return base::Fail(base::Error(Strerror(-r), -r));
    attached_ = true;
    return {};
  }
  // The source watches a copy of the descriptor: sd-bus closes its own when
  // the transport fails, before the failure reaches us, and an epoll entry
  // whose descriptor is closed before it is removed can outlive its source
  // (while a program being spawned still holds the socket) and wake the
  // loop for a source that is gone.
  handshakeFd_ = base::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!handshakeFd_) return base::Fail(base::Error(Strerror(errno), errno));
  sd_event_source* io = nullptr;
  int r = sd_event_add_io(loop, &io, handshakeFd_.Get(), 0, &OnHandshakeIo, this);
  handshakeIo_.reset(io);
  sd_event_source* timer = nullptr;
  if (r >= 0) {
    r = sd_event_add_time(loop, &timer, CLOCK_MONOTONIC, UINT64_MAX, 0, &OnHandshakeTimer, this);
  }
  handshakeTimer_.reset(timer);
  if (r >= 0) r = sd_event_source_set_prepare(io, &OnHandshakePrepare);
  if (r < 0) return base::Fail(base::Error(Strerror(-r), -r));
  return {};
}

int Connection::OnHandshakePrepare(sd_event_source*, void* userdata) {
  auto* c = static_cast<Connection*>(userdata);
  sd_bus* b = c->bus_.get();
  int events = sd_bus_get_events(b);
  uint64_t until = UINT64_MAX;
  if (events < 0 || sd_bus_get_timeout(b, &until) < 0) {
    // Nothing to wait for: let the next step find out why.
    sd_event_source_set_time(c->handshakeTimer_.get(), 0);
    sd_event_source_set_enabled(c->handshakeTimer_.get(), SD_EVENT_ONESHOT);
    return 0;
  }
  sd_event_source_set_io_events(c->handshakeIo_.get(), static_cast<uint32_t>(events));
  sd_event_source_set_time(c->handshakeTimer_.get(), until);
  sd_event_source_set_enabled(c->handshakeTimer_.get(),
                              until == UINT64_MAX ? SD_EVENT_OFF : SD_EVENT_ONESHOT);
  return 0;
}

int Connection::OnHandshakeIo(sd_event_source*, int, uint32_t, void* userdata) {
  static_cast<Connection*>(userdata)->HandshakeStep();
  return 0;
}

int Connection::OnHandshakeTimer(sd_event_source*, uint64_t, void* userdata) {
  static_cast<Connection*>(userdata)->HandshakeStep();
  return 0;
}

void Connection::HandshakeStep() {
  sd_bus* b = bus_.get();
  while (onReady_ && !ready_) {
    int r = sd_bus_process(b, nullptr);
    if (r < 0) {
      return HandshakeDone(base::Fail(base::Error(
          fmt::format("dbus: authenticate and Hello with {}: {}", address_, Strerror(-r)), -r)));
    }
    if (r == 0) break;
  }
  if (ready_ && onReady_) {
    const char* unique = nullptr;
    sd_bus_get_unique_name(b, &unique);
    uniqueName_ = unique ? unique : "";
    if (!attached_) {
      // The descriptor is the attachment's from now on; what was read
      // behind Hello's reply is dispatched by the loop.
      handshakeIo_.reset();
      handshakeTimer_.reset();
      handshakeFd_.Reset();
      int r = sd_bus_attach_event(b, loop_, SD_EVENT_PRIORITY_NORMAL);
      if (r < 0) {
        return HandshakeDone(base::Fail(base::Error(
            fmt::format("dbus: attach {} to the loop: {}", address_, Strerror(-r)), -r)));
      }
      attached_ = true;
    }
    HandshakeDone({});
  }
}

// Ends the handshake: its sources go (also when called from one of them),
// a failed connection is closed, and onReady learns the outcome, once.
void Connection::HandshakeDone(base::Result<void> r) {
  handshakeIo_.reset();
  handshakeTimer_.reset();
  handshakeFd_.Reset();
  if (!r) {
    ready_ = false;
    Close();
  }
  if (auto h = std::exchange(onReady_, nullptr)) h(std::move(r));
}

base::Result<void> Connection::Call(const MethodCall& call, uint64_t timeoutUsec,
                                    ReplyHandler onReply) {
  if (Closed()) return base::Fail(ClosedError());
  sd_bus_message* raw = nullptr;
  int r =
      sd_bus_message_new_method_call(bus_.get(), &raw, call.destination.c_str(), call.path.c_str(),
                                     call.interface.c_str(), call.member.c_str());
  sd_handle::Message m(raw);
  for (size_t i = 0; r >= 0 && i < call.args.size(); ++i) {
    r = sd_bus_message_append_basic(m.get(), 's', call.args[i].c_str());
  }
  auto p = std::make_unique<Pending>(Pending{this, nextCall_++, nullptr, std::move(onReply)});
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd_bus_call_async(bus_.get(), &slot, m.get(), &OnReply, p.get(), timeoutUsec);
  if (r < 0) {
    return base::Fail(base::Error(
        fmt::format("dbus: call {}.{}: {}", call.interface, call.member, Strerror(-r)), -r));
  }
  p->slot.reset(slot);
  uint64_t id = p->id;
  pending_.emplace(id, std::move(p));
  return {};
}

base::Result<void> Connection::AddMatch(const std::string& rule,
                                        std::function<void(base::Result<void>)> onDone) {
  return Call(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", {rule}},
      kNoTimeout, [onDone = std::move(onDone)](base::Result<Reply> r) {
        if (!r) return onDone(base::Fail(r.error()));
        onDone({});
      });
}

base::Result<void> Connection::GetProperty(const std::string& destination, const std::string& path,
                                           const std::string& interface, const std::string& name,
                                           uint64_t timeoutUsec,
                                           std::function<void(base::Result<Arg>)> onValue) {
  return Call({destination, path, "org.freedesktop.DBus.Properties", "Get", {interface, name}},
              timeoutUsec, [onValue = std::move(onValue), interface, name](base::Result<Reply> r) {
                if (!r) return onValue(base::Fail(r.error()));
                if (r->args.empty() || r->args[0].type != "v") {
                  return onValue(base::Fail(base::Error(
                      fmt::format("dbus: Get {}.{}: the reply holds no value", interface, name))));
                }
                // The value as the variant's own: its type is what it held.
                Arg value = std::move(r->args[0]);
                value.type = std::exchange(value.held, std::string());
                onValue(std::move(value));
              });
}

base::Result<std::unique_ptr<Connection>> Connect(sd_event* loop, const std::string& address,
                                                  Connection::ReadyHandler onReady) {
  auto conn = std::unique_ptr<Connection>(new Connection());
  conn->address_ = address;
  conn->onReady_ = std::move(onReady);
  auto fail = [&](std::string_view what, int err) {
    return base::Fail(
        base::Error(fmt::format("dbus: {} {}: {}", what, address, Strerror(err)), err));
  };
  sd_bus* raw = nullptr;
  int r;
  {
    // sd-bus reads the environment while it sets up; keep it apart from the
    // environment writes of this program.
    std::lock_guard lock(base::EnvironmentMutex());
    r = sd_bus_new(&raw);
  }
  if (r < 0) return fail("connect", -r);
  conn->bus_.reset(raw);
  sd_bus* b = conn->bus_.get();
  r = sd_bus_set_address(b, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(b, 1);
  // A local Connected signal says when authentication and Hello are done.
  if (r >= 0) r = sd_bus_set_connected_signal(b, 1);
  // Closing is the owner's business (Close), not the loop's exit: sd-bus
  // would flush first, which waits for a bus that is not reading.
  if (r >= 0) r = sd_bus_set_close_on_exit(b, 0);
  sd_bus_slot* filter = nullptr;
  if (r >= 0) r = sd_bus_add_filter(b, &filter, &Connection::OnMessage, conn.get());
  conn->filter_.reset(filter);
  if (r >= 0) {
    std::lock_guard lock(base::EnvironmentMutex());
    r = sd_bus_start(b);
  }
  if (r < 0) {
    conn->closed_ = true;
    return fail("connect", -r);
  }
  if (auto h = conn->StartHandshake(loop); !h) {
    conn->closed_ = true;
    return base::Fail(base::Wrap(h.error(), fmt::format("dbus: connect {}", address)));
  }
  return conn;
}

}  // namespace dbus
