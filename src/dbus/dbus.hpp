// The D-Bus client layer over sd-bus, on one sd-event loop: private
// connections attached to the loop (sd_bus_attach_event, once authentication
// and Hello are done), method calls that never wait (their replies come back
// as callbacks, under the time limit the caller gives, if any; each call is
// owned by the Slot it returns), and a handler that sees every signal of a
// connection as it is read, with typed reads of its arguments.
//
// Everything here runs on the thread that runs the loop: connecting,
// calling, the handlers and closing (HACKING.md, "Threads and event loop").
// A handler that has no use for a signal just returns, and the signal is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "dbus/sd_handle.hpp"

namespace dbus {

// A message while its handler runs (a signal, or the successful reply of a
// call): its header and typed reads of its leading arguments, each from the
// first argument on, in place and without copying, so a message that is not
// wanted costs nothing. Valid only during the handler's call. A read gives
// nothing when the arguments are not of the types it reads.
class Message {
 public:
  explicit Message(sd_bus_message* m) : m_(m) {}

  std::string_view Sender() const;  // empty when the message has none
  std::string_view Path() const;
  std::string_view Interface() const;
  std::string_view Member() const;
  // The message itself, for a reader of a reply type of its own (the
  // control program's status).
  sd_bus_message* Raw() const { return m_; }

  // The first argument as a plain boolean (not one inside a variant).
  std::optional<bool> Bool() const;
  // The first argument as a string.
  std::optional<std::string_view> String() const;
  // The first argument as an object path.
  std::optional<std::string_view> ObjectPath() const;
  // The first argument as a descriptor, duplicated with F_DUPFD_CLOEXEC.
  std::optional<base::Fd> Fd() const;
  // The first argument as a variant holding a uint64 ("t").
  std::optional<uint64_t> VariantUint64() const;
  // The first argument as a variant holding an array of strings ("as").
  std::optional<std::vector<std::string_view>> VariantStrings() const;

  // org.freedesktop.DBus.NameOwnerChanged's three strings.
  struct OwnerChange {
    std::string_view name, oldOwner, newOwner;
  };
  std::optional<OwnerChange> NameOwnerChange() const;

  // logind's SessionNew and SessionRemoved: the session's id and object path.
  struct SessionChange {
    std::string_view id, path;
  };
  std::optional<SessionChange> SessionNewOrRemoved() const;

  // org.freedesktop.DBus.Properties.PropertiesChanged: the new value of
  // `property` when the first argument is `interface` and the changed
  // properties (the second, a{sv}) hold it as a plain boolean.
  std::optional<bool> ChangedBool(std::string_view interface, std::string_view property) const;

 private:
  sd_bus_message* m_;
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

// One call in flight, owned: dropping (or replacing) the slot cancels the
// call, and its handler never runs. The handler runs at most once, from the
// loop and never within the call that made it; the slot is empty from then
// on. Like the connection, a slot lives on the loop's thread.
class [[nodiscard]] Slot {
 public:
  Slot();
  Slot(Slot&&) noexcept;
  Slot& operator=(Slot&&) noexcept;
  ~Slot();

  // True while the call waits for its outcome.
  explicit operator bool() const;

  struct Call;

 private:
  friend class Connection;
  explicit Slot(std::unique_ptr<Call> c);
  std::unique_ptr<Call> call_;
};

// An sd-event loop.
class EventLoop {
 public:
  static base::Result<EventLoop> New();
  sd_event* Get() const { return ev_.get(); }
  // Runs until sd_event_exit is called on it.
  base::Result<void> Run();

 private:
  sd_handle::Event ev_;
};

class Connection {
 public:
  using ReadyHandler = std::function<void(base::Result<void>)>;
  using SignalHandler = std::function<void(const Message&)>;
  using LostHandler = std::function<void(const base::Error& cause)>;
  using ReplyHandler = std::function<void(base::Result<Message>)>;

  // Closes the connection. Must not run inside one of its own handlers.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // From now on every signal the connection reads goes to h, in the order
  // read, whatever its interface, member, sender or path; signals read
  // before are not delivered.
  void OnSignal(SignalHandler h) { onSignal_ = std::move(h); }

  // Called once when the connection is lost after it was ready (the bus
  // went away), with "dbus: connection to ADDRESS ended"; it is closed by
  // then. A Close asked for is not a loss.
  void OnLost(LostHandler h) { onLost_ = std::move(h); }

  // Sends a method call. Its one outcome goes to onReply, later, from the
  // loop: the reply, an error reply ("NAME: MESSAGE"), the end of the time
  // limit ("org.freedesktop.DBus.Error.NoReply: Method call timed out"), or
  // why it could not be sent ("dbus: connection closed" on a closed
  // connection). A call still waiting when the connection closes or is lost
  // ends without an outcome: the lost handler tells of the loss. timeoutUsec
  // 0 means sd-bus's default (25 s), kNoTimeout no limit.
  Slot Call(const MethodCall& call, uint64_t timeoutUsec, ReplyHandler onReply);

  // org.freedesktop.DBus.AddMatch(rule) on the bus itself, without a time
  // limit; onDone gets the outcome, as Call's onReply would.
  Slot AddMatch(const std::string& rule, std::function<void(base::Result<void>)> onDone);

  // org.freedesktop.DBus.Properties.Get(interface, name) of a uint64
  // property on `destination` at `path`; onValue gets the value or the
  // error, as Call's onReply would.
  Slot GetUint64Property(const std::string& destination, const std::string& path,
                         const std::string& interface, const std::string& name,
                         uint64_t timeoutUsec, std::function<void(base::Result<uint64_t>)> onValue);

  // Closes the connection: the transport, and the calls still waiting end
  // without an outcome. Repeatable; also allowed inside the connection's own
  // handlers.
  void Close();

  // True once closed, lost, or while sd-bus is closing it.
  bool Closed() const;

  // The sd-bus connection, for what adds objects of its own with sd-bus's
  // vtables (the daemon's bus service); on the loop's thread only.
  sd_bus* Raw() const { return bus_.get(); }

 private:
  friend std::unique_ptr<Connection> Connect(sd_event* loop, const std::string& address,
                                             ReadyHandler onReady);
  Connection() = default;
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*);
  // Sets up the transport and starts authentication and Hello.
  base::Result<void> Start(sd_event* loop);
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
  sd_handle::Source failLater_;  // hands a failure to set up to onReady from the loop
  base::Error startError_{""};
  bool ready_ = false;
  bool attached_ = false;
  bool closed_ = false;
  ReadyHandler onReady_;
  SignalHandler onSignal_;
  LostHandler onLost_;
};

// Opens a private connection to the bus at `address`, attached to `loop`;
// dropping it closes it. onReady gets the outcome once, from the loop: the
// transport not connected ("dbus: connect ADDRESS: MESSAGE"), authentication
// and Hello failed ("dbus: authenticate and Hello with ADDRESS: MESSAGE"),
// after which the connection is closed, or success.
[[nodiscard]] std::unique_ptr<Connection> Connect(sd_event* loop, const std::string& address,
                                                  Connection::ReadyHandler onReady);

}  // namespace dbus
