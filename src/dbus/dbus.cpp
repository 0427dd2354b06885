// The D-Bus client layer over sd-bus on an sd-event loop (see dbus.hpp).
#include "dbus/dbus.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/env.hpp"
#include "base/log.hpp"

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

// Reads the message's arguments from the first on with sd_bus_message_read
// and `types`: false when they are not of those types.
template <typename... Out>
bool ReadFirst(sd_bus_message* m, const char* types, Out... out) {
  return sd_bus_message_rewind(m, 1) >= 0 && sd_bus_message_read(m, types, out...) > 0;
}

bool IsLocal(sd_bus_message* m, const char* member) {
  return sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", member) > 0 &&
         View(sd_bus_message_get_path(m)) == "/org/freedesktop/DBus/Local";
}

}  // namespace

// ---- Message

std::string_view Message::Sender() const { return View(sd_bus_message_get_sender(m_)); }
std::string_view Message::Path() const { return View(sd_bus_message_get_path(m_)); }
std::string_view Message::Interface() const { return View(sd_bus_message_get_interface(m_)); }
std::string_view Message::Member() const { return View(sd_bus_message_get_member(m_)); }

std::optional<bool> Message::Bool() const {
  int v = 0;
  if (!ReadFirst(m_, "b", &v)) return std::nullopt;
  return v != 0;
}

std::optional<std::string_view> Message::String() const {
  const char* v = nullptr;
  if (!ReadFirst(m_, "s", &v)) return std::nullopt;
  return View(v);
}

std::optional<std::string_view> Message::ObjectPath() const {
  const char* v = nullptr;
  if (!ReadFirst(m_, "o", &v)) return std::nullopt;
  return View(v);
}

std::optional<base::Fd> Message::Fd() const {
  int v = -1;
  if (!ReadFirst(m_, "h", &v)) return std::nullopt;
  // The message keeps its own descriptor; ours must outlive it.
  base::Fd fd(::fcntl(v, F_DUPFD_CLOEXEC, 3));
  if (!fd) return std::nullopt;
  return fd;
}

std::optional<uint64_t> Message::VariantUint64() const {
  uint64_t v = 0;
  if (!ReadFirst(m_, "v", "t", &v)) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string_view>> Message::VariantStrings() const {
  if (sd_bus_message_rewind(m_, 1) < 0 || sd_bus_message_enter_container(m_, 'v', "as") <= 0 ||
      sd_bus_message_enter_container(m_, 'a', "s") <= 0) {
    return std::nullopt;
  }
  std::vector<std::string_view> out;
  const char* v = nullptr;
  int r;
  while ((r = sd_bus_message_read_basic(m_, 's', &v)) > 0) out.push_back(View(v));
  if (r < 0) return std::nullopt;
  return out;
}

std::optional<Message::OwnerChange> Message::NameOwnerChange() const {
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (!ReadFirst(m_, "sss", &name, &oldOwner, &newOwner)) return std::nullopt;
  return OwnerChange{View(name), View(oldOwner), View(newOwner)};
}

std::optional<Message::SessionChange> Message::SessionNewOrRemoved() const {
  const char *id = nullptr, *path = nullptr;
  if (!ReadFirst(m_, "so", &id, &path)) return std::nullopt;
  return SessionChange{View(id), View(path)};
}

std::optional<bool> Message::ChangedBool(std::string_view interface,
                                         std::string_view property) const {
  const char* iface = nullptr;
  if (!ReadFirst(m_, "s", &iface) || View(iface) != interface ||
      sd_bus_message_enter_container(m_, 'a', "{sv}") <= 0) {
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
      if (sd_bus_message_read(m_, "v", "b", &v) <= 0) return std::nullopt;
      found = v != 0;
    } else if (sd_bus_message_skip(m_, "v") < 0) {
      return std::nullopt;
    }
    if (sd_bus_message_exit_container(m_) < 0) return std::nullopt;
  }
  return found;
}

// ---- Slot

// A call in flight: its slot on the bus, or, for a call that could not be
// sent, the deferred source that hands its failure over from the loop.
struct Slot::Call {
  sd_handle::Slot onBus;
  sd_handle::Source failLater;
  base::Error failure{""};
  Connection::ReplyHandler onReply;
};

Slot::Slot() = default;
Slot::Slot(std::unique_ptr<Call> c) : call_(std::move(c)) {}
Slot::Slot(Slot&&) noexcept = default;
Slot& Slot::operator=(Slot&&) noexcept = default;
Slot::~Slot() = default;
Slot::operator bool() const { return call_ && call_->onReply; }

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

// ---- Connection

namespace {

// The reply of a call. sd-bus holds its own reference to the slot while this
// runs, so the handler may drop the Slot (or replace it with a new call).
int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* call = static_cast<Slot::Call*>(userdata);
  auto onReply = std::exchange(call->onReply, nullptr);
  // sd-bus fails the calls still waiting with replies of its own when the
  // connection goes: those calls end without an outcome.
  if (!onReply || sd_bus_is_open(sd_bus_message_get_bus(m)) <= 0) return 1;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    onReply(base::Fail(ReplyError(sd_bus_message_get_error(m))));
  } else {
    onReply(Message(m));
  }
  return 1;
}

// A call that could not be sent: its failure, handed over from the loop.
int OnFailLater(sd_event_source*, void* userdata) {
  auto* call = static_cast<Slot::Call*>(userdata);
  if (auto onReply = std::exchange(call->onReply, nullptr)) onReply(base::Fail(call->failure));
  return 0;
}

// A deferred source on `loop` that runs cb(userdata) once, from the loop.
// Adding one fails only when memory runs out, which ends the process as a
// failed allocation would.
sd_handle::Source Defer(sd_event* loop, sd_event_handler_t cb, void* userdata) {
  sd_event_source* s = nullptr;
  if (int r = sd_event_add_defer(loop, &s, cb, userdata); r < 0) {
    base::LogErrorf("dbus: deferred source: {}", Strerror(-r));
    std::abort();
  }
  return sd_handle::Source(s);
}

}  // namespace

Connection::~Connection() { Close(); }

bool Connection::Closed() const { return closed_ || !bus_ || sd_bus_is_open(bus_.get()) <= 0; }

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  // Also detaches it from the loop: the calls still waiting get nothing more.
  if (bus_) sd_bus_close(bus_.get());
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
  if (c->onSignal_ && !c->closed_) c->onSignal_(Message(m));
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

Slot Connection::Call(const MethodCall& call, uint64_t timeoutUsec, ReplyHandler onReply) {
  auto c = std::make_unique<Slot::Call>();
  c->onReply = std::move(onReply);
  int r = -ENOTCONN;
  if (!Closed()) {
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_call(bus_.get(), &raw, call.destination.c_str(),
                                       call.path.c_str(), call.interface.c_str(),
                                       call.member.c_str());
    sd_handle::Message m(raw);
    for (size_t i = 0; r >= 0 && i < call.args.size(); ++i) {
      r = sd_bus_message_append_basic(m.get(), 's', call.args[i].c_str());
    }
    sd_bus_slot* slot = nullptr;
    if (r >= 0) r = sd_bus_call_async(bus_.get(), &slot, m.get(), &OnReply, c.get(), timeoutUsec);
    c->onBus.reset(slot);
  }
  if (r < 0) {
    c->failure = r == -ENOTCONN ? ClosedError()
                                : base::Error(fmt::format("dbus: call {}.{}: {}", call.interface,
                                                          call.member, Strerror(-r)),
                                              -r);
    c->failLater = Defer(loop_, &OnFailLater, c.get());
  }
  return Slot(std::move(c));
}

Slot Connection::AddMatch(const std::string& rule, std::function<void(base::Result<void>)> onDone) {
  return Call(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", {rule}},
      kNoTimeout, [onDone = std::move(onDone)](base::Result<Message> r) {
        if (!r) return onDone(base::Fail(r.error()));
        onDone({});
      });
}

Slot Connection::GetUint64Property(const std::string& destination, const std::string& path,
                                   const std::string& interface, const std::string& name,
                                   uint64_t timeoutUsec,
                                   std::function<void(base::Result<uint64_t>)> onValue) {
  return Call({destination, path, "org.freedesktop.DBus.Properties", "Get", {interface, name}},
              timeoutUsec,
              [onValue = std::move(onValue), interface, name](base::Result<Message> r) {
                if (!r) return onValue(base::Fail(r.error()));
                auto value = r->VariantUint64();
                if (!value) {
                  return onValue(base::Fail(base::Error(fmt::format(
                      "dbus: Get {}.{}: the reply holds no uint64 value", interface, name))));
                }
                onValue(*value);
              });
}

std::unique_ptr<Connection> Connect(sd_event* loop, const std::string& address,
                                    Connection::ReadyHandler onReady) {
  auto conn = std::unique_ptr<Connection>(new Connection());
  conn->address_ = address;
  conn->loop_ = loop;
  conn->onReady_ = std::move(onReady);
  if (auto r = conn->Start(loop); !r) {
    conn->closed_ = true;
    conn->startError_ = std::move(r.error());
    conn->failLater_ = Defer(
        loop,
        [](sd_event_source*, void* userdata) {
          auto* c = static_cast<Connection*>(userdata);
          if (auto h = std::exchange(c->onReady_, nullptr)) h(base::Fail(c->startError_));
          return 0;
        },
        conn.get());
  }
  return conn;
}

base::Result<void> Connection::Start(sd_event* loop) {
  auto fail = [&](int err) {
    return base::Fail(
        base::Error(fmt::format("dbus: connect {}: {}", address_, Strerror(err)), err));
  };
  sd_bus* raw = nullptr;
  int r;
  {
    // sd-bus reads the environment while it sets up; keep it apart from the
    // environment writes of this program.
    std::lock_guard lock(base::EnvironmentMutex());
    r = sd_bus_new(&raw);
  }
  if (r < 0) return fail(-r);
  bus_.reset(raw);
  sd_bus* b = bus_.get();
  r = sd_bus_set_address(b, address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(b, 1);
  // A local Connected signal says when authentication and Hello are done.
  if (r >= 0) r = sd_bus_set_connected_signal(b, 1);
  // Closing is the owner's business (Close), not the loop's exit: sd-bus
  // would flush first, which waits for a bus that is not reading.
  if (r >= 0) r = sd_bus_set_close_on_exit(b, 0);
  sd_bus_slot* filter = nullptr;
  if (r >= 0) r = sd_bus_add_filter(b, &filter, &Connection::OnMessage, this);
  filter_.reset(filter);
  if (r >= 0) {
    std::lock_guard lock(base::EnvironmentMutex());
    r = sd_bus_start(b);
  }
  if (r < 0) return fail(-r);
  if (auto h = StartHandshake(loop); !h) {
    return base::Fail(base::Wrap(h.error(), fmt::format("dbus: connect {}", address_)));
  }
  return {};
}

}  // namespace dbus
