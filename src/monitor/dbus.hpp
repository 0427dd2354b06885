// The D-Bus client layer over sd-bus: finding the session and system bus
// addresses, private authenticated connections, method calls that wait for
// their reply, and signal queues that receive every signal of a connection.
//
// sd-bus objects are not thread-safe, so each connection has one reading
// thread that alone touches its sd_bus: it polls the bus descriptor together
// with an eventfd that other threads write to hand it a method call or to ask
// it to close. A signal goes from the reading thread into an unbounded buffer
// per registered queue, and a forwarding thread moves it on into the bounded
// queue, waiting there while it is full; so the reading thread never stalls
// and no signal is dropped while the connection is open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/queue.hpp"

namespace dbus {

// One argument of a message. `type` is its complete D-Bus signature ("b",
// "s", "i", "v", "as", ...). Basic types carry their value: 'b' as bool,
// signed integers ('y' 'n' 'i' 'x') as int64_t, unsigned ones ('q' 'u' 't')
// as uint64_t, 'd' as double, strings, object paths and signatures as
// std::string, and 'h' as the index into the reply's descriptors (signals
// carry no descriptors). Containers and variants carry no value.
struct Arg {
  std::string type;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string> value;
};

// A bus signal as the connection received it.
struct Signal {
  std::string sender;  // always a unique name such as ":1.5" (or empty)
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Arg> args;

  // interface "." member
  std::string Name() const { return interface + "." + member; }
};

using SignalQueue = base::Queue<Signal>;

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

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection's unique name on the bus (":1.42").
  const std::string& UniqueName() const { return uniqueName_; }

  // Calls a method and waits for its reply. timeoutUsec 0 means sd-bus's
  // default (25 s); kNoTimeout waits until the reply comes or the connection
  // closes. An error reply gives "NAME: MESSAGE"; a closed connection gives
  // "dbus: connection closed".
  base::Result<Reply> Call(const MethodCall& call, uint64_t timeoutUsec = 0);

  // org.freedesktop.DBus.AddMatch(rule) on the bus itself, waiting without
  // a time limit.
  base::Result<void> AddMatch(const std::string& rule);

  // From now on every signal this connection receives goes onto q, in the
  // order received (held while q is full, never dropped). q is closed when
  // the connection closes or is lost. On a closed connection q is closed at
  // once.
  void RegisterSignals(std::shared_ptr<SignalQueue> q);

  // Closes the connection: the transport, the calls still waiting (they fail)
  // and every registered queue (signals still held are given up). Only the
  // first call acts; the connection also does this by itself when the bus
  // goes away. Waits for the connection's threads unless called on one.
  void Close();

  bool Closed() const;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Connection>> Connect(const std::string& address);
  explicit Connection(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::string uniqueName_;
};

// Opens a private connection to the bus at `address`, authenticated and
// registered with Hello, served by a reading thread of its own.
base::Result<std::unique_ptr<Connection>> Connect(const std::string& address);

// DBUS_SYSTEM_BUS_ADDRESS when set and not empty, else
// "unix:path=/var/run/dbus/system_bus_socket".
std::string SystemBusAddress();

// DBUS_SESSION_BUS_ADDRESS when set, not empty and not "autolaunch:"; else
// "unix:path=/run/user/UID/bus" when that socket exists; else the address in
// /run/user/UID/dbus-session ("DBUS_SESSION_BUS_ADDRESS=..." up to the line
// end), which is also stored in the environment; else the first line
// "NAME=value" that `dbus-launch` prints, NAME set to value in the
// environment. runtimeDir overrides "/run/user/UID" (for tests).
base::Result<std::string> SessionBusAddress(std::string_view runtimeDir = {});

base::Result<std::unique_ptr<Connection>> ConnectSystemBus();
base::Result<std::unique_ptr<Connection>> ConnectSessionBus();

// Reads and writes of the environment by this layer go through these, under
// base::EnvironmentMutex, so that a watcher storing the session bus address
// races neither another thread reading a bus address nor a program being
// started (posix_spawn hands environ to the child) or a PATH search.
std::string GetEnv(const char* name, bool* isSet = nullptr);
void SetEnv(const std::string& name, const std::string& value);

}  // namespace dbus
