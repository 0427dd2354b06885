// The D-Bus client layer over sd-bus, on one sd-event loop: private
// connections attached to the loop (sd_bus_attach_event, once authentication
// and Hello are done), method calls that never wait (their replies come back
// as callbacks, under the time limit the caller gives, if any), and a handler
// that sees every signal of a connection as it is read.
//
// Everything here runs on the thread that runs the loop: connecting,
// calling, the handlers and closing (HACKING.md, "Threads and event loop").
// A handler that has no use for a signal just returns, and the signal is gone.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "dbus/sd_handle.hpp"

namespace dbus {

// One argument of a message. `type` is its complete D-Bus signature ("b",
// "s", "i", "v", "as", ...). Basic types carry their value: 'b' as bool,
// signed integers ('y' 'n' 'i' 'x') as int64_t, unsigned ones ('q' 'u' 't')
// as uint64_t, 'd' as double, strings, object paths and signatures as
// std::string, and 'h' as the index into the reply's descriptors (signals
// carry no descriptors). A variant that holds a basic type carries that
// value, with `held` its type ("v" holding "t": value a uint64_t, held "t");
// other variants and containers carry no value.
struct Arg {
  std::string type;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string> value;
  std::string held;  // for a variant, the type it holds; empty otherwise
};

// A bus signal, copied out of the message.
struct Signal {
  std::string sender;  // always a unique name such as ":1.5" (or empty)
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Arg> args;

  // interface "." member
  std::string Name() const { return interface + "." + member; }
};

// A signal while its handler runs: its fields read in place, without
// copying, so a signal that is not wanted costs nothing. Valid only during
// the handler's call.
class SignalView {
 public:
  explicit SignalView(sd_bus_message* m) : m_(m) {}

  std::string_view Sender() const;  // empty when the message has none
  std::string_view Path() const;
  std::string_view Interface() const;
  std::string_view Member() const;
  // The first argument when it is a plain D-Bus boolean (not one inside a
  // variant).
  std::optional<bool> FirstBool() const;
  // For org.freedesktop.DBus.Properties.PropertiesChanged: the new value of
  // `property` when the first argument is `interface` and the changed
  // properties (the second, a{sv}) hold it as a plain boolean.
  std::optional<bool> ChangedBool(std::string_view interface, std::string_view property) const;
  // The first three arguments when they are strings (as NameOwnerChanged's).
  std::optional<std::array<std::string_view, 3>> ThreeStrings() const;
  // The whole signal, arguments included.
  Signal Copy() const;

 private:
  sd_bus_message* m_;
};

// The successful reply of a method call: its arguments and the descriptors
// it carried, duplicated with F_DUPFD_CLOEXEC and owned by the reply.
struct Reply {
  std::vector<Arg> args;
  std::vector<base::Fd> fds;
};

// What to call: destination, object path, interface, member and string
// arguments (every call this program makes takes strings only).
struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<std::string> args;
};

// No time limit on a call: it ends with its reply or with the connection.
inline constexpr uint64_t kNoTimeout = UINT64_MAX;

// An sd-event loop.
class EventLoop {
 public:
  static base::Result<EventLoop> New();
  sd_event* Get() const { return ev_.get(); }
  // Runs until Exit is called.
  base::Result<void> Run();
  // Dispatches what is ready, waiting up to timeoutUsec for something to be.
  base::Result<void> RunOnce(uint64_t timeoutUsec);
  void Exit();

 private:
  sd_handle::Event ev_;
};

class Connection {
 public:
  using ReadyHandler = std::function<void(base::Result<void>)>;
  using SignalHandler = std::function<void(const SignalView&)>;
  using LostHandler = std::function<void(const base::Error& cause)>;
  using ReplyHandler = std::function<void(base::Result<Reply>)>;

  // Closes the connection. Must not run inside one of its own handlers.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection's unique name on the bus (":1.42"), once it is ready.
  const std::string& UniqueName() const { return uniqueName_; }

  // From now on every signal the connection reads goes to h, in the order
  // read, whatever its interface, member, sender or path; signals read
  // before are not delivered.
  void OnSignal(SignalHandler h) { onSignal_ = std::move(h); }

  // Called once when the connection is lost after it was ready (the bus
  // went away), with "dbus: connection to ADDRESS ended"; it is closed by
  // then. A Close asked for is not a loss.
  void OnLost(LostHandler h) { onLost_ = std::move(h); }

  // Sends a method call; its reply, an error reply ("NAME: MESSAGE"), the
  // end of the time limit ("org.freedesktop.DBus.Error.NoReply: Method call
  // timed out") or the end of the connection ("dbus: connection closed")
  // goes to onReply, later, from the loop: never within this call. timeoutUsec
  // 0 means sd-bus's default (25 s), kNoTimeout no limit. On a closed
  // connection, or when the call cannot be sent, the error is returned and
  // onReply is never called.
  base::Result<void> Call(const MethodCall& call, uint64_t timeoutUsec, ReplyHandler onReply);

  // org.freedesktop.DBus.AddMatch(rule) on the bus itself, without a time
  // limit; onDone gets the outcome.
  base::Result<void> AddMatch(const std::string& rule,
                              std::function<void(base::Result<void>)> onDone);

  // org.freedesktop.DBus.Properties.Get(interface, name) on `destination` at
  // `path`; onValue gets the property's value (type: the type the variant
  // holds, value as for Arg) or the error, as Call's onReply would.
  base::Result<void> GetProperty(const std::string& destination, const std::string& path,
                                 const std::string& interface, const std::string& name,
                                 uint64_t timeoutUsec,
                                 std::function<void(base::Result<Arg>)> onValue);

  // Closes the connection: the transport, and the calls still waiting, whose
  // handlers get "dbus: connection closed". Repeatable; also allowed inside
  // the connection's own handlers.
  void Close();

  // True once closed, lost, or while sd-bus is closing it.
  bool Closed() const;

  struct Pending;

 private:
  friend base::Result<std::unique_ptr<Connection>> Connect(sd_event* loop,
                                                           const std::string& address,
                                                           ReadyHandler onReady);
  Connection() = default;
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*);
  // Authentication and Hello, driven by the connection itself so that their
  // failure keeps its cause; once done, the bus is attached to the loop.
  base::Result<void> StartHandshake(sd_event* loop);
  static int OnHandshakeIo(sd_event_source*, int, uint32_t, void* userdata);
  static int OnHandshakeTimer(sd_event_source*, uint64_t, void* userdata);
  static int OnHandshakePrepare(sd_event_source*, void* userdata);
  void HandshakeStep();
  void HandshakeDone(base::Result<void> r);

  std::string address_;
  sd_event* loop_ = nullptr;
  sd_handle::Bus bus_;
  sd_handle::Slot filter_;
  base::Fd handshakeFd_;  // outlives handshakeIo_, which watches it
  sd_handle::Source handshakeIo_, handshakeTimer_;
  std::string uniqueName_;
  bool ready_ = false;
  bool attached_ = false;
  bool closed_ = false;
  ReadyHandler onReady_;
  SignalHandler onSignal_;
  LostHandler onLost_;
  uint64_t nextCall_ = 0;
  std::map<uint64_t, std::unique_ptr<Pending>> pending_;
};

// Opens a private connection to the bus at `address`, attached to `loop`.
// The transport is connected now (a failure is returned: "dbus: connect
// ADDRESS: MESSAGE"); authentication and Hello go on in the loop, and
// onReady gets their outcome (a failure: "dbus: authenticate and Hello with
// ADDRESS: MESSAGE", and the connection is closed).
base::Result<std::unique_ptr<Connection>> Connect(sd_event* loop, const std::string& address,
                                                  Connection::ReadyHandler onReady);

}  // namespace dbus
