// Test peers on D-Bus: a private dbus-daemon on a socket in a temporary
// directory (never the machine's own buses), programs run against it
// (gdbus, dbus-send, python3-dbusmock), and sd-bus connections in the test
// process for emitting signals quickly: the one connect sequence
// (ConnectPeer) under Peer, FakeLogind and the benchmarks, and the one
// PrepareForSleep emitter for such a connection (SendPrepareForSleep) and
// for dbusmock's logind (DbusmockPrepareForSleep).
//
//   testsupport::TestBus bus(testsupport::BusType::System);
//   ASSERT_TRUE(bus.Ok()) << bus.Error();
//   testsupport::ScopedEnv env;
//   env.Set("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
//   auto logind = testsupport::StartDbusmock(bus, {"--template", "logind"});
//   ASSERT_TRUE(testsupport::WaitForName(bus, "org.freedesktop.login1"));
//   ASSERT_EQ(0, testsupport::DbusmockPrepareForSleep(bus, true).status);
//
// Every child is killed (if still running) and reaped by its owner's
// destructor.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

using namespace std::chrono_literals;

// The result of a program run to its end.
struct RunResult {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // stdout and stderr together
};

// A program started in the background with this process's environment plus
// `env` (value: set, nullopt: unset); stdout and stderr go to a file. The
// destructor sends SIGTERM, then SIGKILL after 5 s, and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  bool Running();
  std::string Output() const;
  // Sends sig and waits (up to 10 s, then SIGKILL) for the exit.
  void Kill(int sig = SIGTERM);
  // Waits for the exit; -1 on timeout or when not started.
  int Wait(std::chrono::milliseconds timeout = 20s);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::unique_ptr<TempDir> dir_;
};

// Runs argv (PATH search) to its end, at most 20 s (then SIGKILL).
RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env = {});

enum class BusType { System, Session };

// A private dbus-daemon of the given type, listening on DIR/bus.sock. limits
// become <limit name="..."> entries of its configuration; auth is the one
// authentication mechanism it offers.
class TestBus {
 public:
  explicit TestBus(BusType type, const std::map<std::string, int>& limits = {},
                   const std::string& auth = "EXTERNAL");
  ~TestBus();
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  bool Ok() const { return !address_.empty(); }
  const std::string& Error() const { return error_; }
  // "unix:path=DIR/bus.sock"
  const std::string& Address() const { return address_; }
  const std::string& Dir() const { return dir_.Path(); }
  BusType Type() const { return type_; }
  // DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS.
  const char* EnvName() const;
  // "--system" or "--session" for gdbus and dbus-send.
  const char* BusFlag() const;
  pid_t Pid() const { return daemon_ ? daemon_->Pid() : -1; }

  // Stops the bus daemon with sig and reaps it (SIGTERM removes the socket,
  // SIGKILL leaves it behind).
  void Kill(int sig = SIGTERM);
  // After Kill: a new bus daemon of the same configuration on the same
  // socket path (a stale socket is removed first), as when the bus is
  // restarted. With beforeOpen, the new daemon first listens on a socket of
  // its own, whose address beforeOpen gets (to put peers on the bus before
  // anyone else can reach it), and is then moved to the usual path. False
  // (and Error says why) when it does not come up.
  bool Restart(const std::function<void(const std::string& address)>& beforeOpen = nullptr);

  // Runs a program with this bus's address variable set.
  RunResult Run(const std::vector<std::string>& argv) const;

 private:
  // Writes DIR/NAME.conf for a daemon listening on DIR/NAME.sock.
  void WriteConfig(const std::string& name) const;
  // Starts the daemon on DIR/NAME.conf and waits for it.
  bool StartDaemon(const std::string& name);

  BusType type_;
  std::map<std::string, int> limits_;
  std::string auth_;
  TempDir dir_;
  std::string address_;
  std::string error_;
  std::unique_ptr<Child> daemon_;
};

// /usr/bin/python3 -m dbusmock [--system] ARGS... on this bus (at `address`
// when given, as TestBus::Restart's beforeOpen gives it). Wait for the name
// it owns with WaitForName.
Child StartDbusmock(const TestBus& bus, const std::vector<std::string>& args,
                    const std::string& address = "");

// Opens a private sd-bus connection of the test's own to `address` and waits
// until the bus has given it its unique name (authentication and Hello
// done). nullptr when any step fails; the caller owns the connection and
// ends it with sd_bus_flush_close_unref.
sd_bus* ConnectPeer(const std::string& address);

// Sends a signal from `bus`; `types` and args as for sd_bus_message_append
// (a bool is passed as int; nullptr: no arguments). destination empty:
// broadcast. Flushes before returning when flush is true.
template <typename... A>
bool SendSignal(sd_bus* bus, bool flush, const std::string& destination, const char* path,
                const char* interface, const char* member, const char* types, A... args) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(bus, &m, path, interface, member) < 0) return false;
  bool ok = (destination.empty() || sd_bus_message_set_destination(m, destination.c_str()) >= 0) &&
            (types == nullptr || sd_bus_message_append(m, types, args...) >= 0) &&
            sd_bus_send(bus, m, nullptr) >= 0;
  sd_bus_message_unref(m);
  return ok && (!flush || sd_bus_flush(bus) >= 0);
}

// Sends org.freedesktop.login1.Manager.PrepareForSleep(preparing) from
// `bus`: broadcast, or to `destination` alone.
bool SendPrepareForSleep(sd_bus* bus, bool preparing, const std::string& destination = "",
                         bool flush = true);

// Likewise org.freedesktop.login1.Manager.PrepareForShutdown(preparing).
bool SendPrepareForShutdown(sd_bus* bus, bool preparing, const std::string& destination = "",
                            bool flush = true);

// Has the python3-dbusmock logind on `bus` emit PrepareForSleep through its
// org.freedesktop.DBus.Mock.EmitSignal method (so the signal comes from the
// owner of org.freedesktop.login1). `signature` and `args` as gdbus takes
// them: "b", "[<true>]" for a plain one; other signatures give signals that
// are not a plain boolean.
RunResult DbusmockPrepareForSleep(const TestBus& bus, const char* signature, const char* args);
RunResult DbusmockPrepareForSleep(const TestBus& bus, bool preparing);
// Likewise PrepareForShutdown(preparing).
RunResult DbusmockPrepareForShutdown(const TestBus& bus, bool preparing);
// Gives the python3-dbusmock logind on `bus` the Manager property
// InhibitDelayMaxUSec (its template has none) through
// org.freedesktop.DBus.Mock.AddProperty.
RunResult DbusmockAddInhibitDelayMax(const TestBus& bus, uint64_t usec);

// Calls `method` with `args` (gdbus's text forms) on dbusmock's logind at
// `path`: a session's Lock and Unlock, its LockedHint, the mock's own
// methods.
RunResult DbusmockLogindCall(const TestBus& bus, const std::string& path, const std::string& method,
                             const std::vector<std::string>& args);

// Gives dbusmock's logind the user's session c1 (seat0, uid 1000), which
// GetSession("auto") names.
RunResult DbusmockAddUserSession(const TestBus& bus);

// The bus daemon's match rules, of every connection (its Debug.Stats
// interface): the barrier for rules that no log line marks.
std::string MatchRules(const TestBus& bus);
// Whether a connection on `bus` follows logind's session at `sessionPath`:
// the rule for the session's PropertiesChanged is in.
bool FollowsSession(const TestBus& bus, const std::string& sessionPath);

// A connection of the test's own (sd-bus, used from one thread only): for
// emitting signals fast and asking the bus about names.
class Peer {
 public:
  explicit Peer(const std::string& address);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Ok() const { return bus_ != nullptr; }
  std::string UniqueName() const;

  // Emits a signal and flushes; arguments as for SendSignal.
  template <typename... A>
  bool Emit(const std::string& destination, const char* path, const char* interface,
            const char* member, const char* types, A... args) {
    return SendSignal(bus_, true, destination, path, interface, member, types, args...);
  }
  // Emits PrepareForSleep(preparing) and flushes: broadcast, or to
  // `destination` alone.
  bool PrepareForSleep(bool preparing, const std::string& destination = "") {
    return SendPrepareForSleep(bus_, preparing, destination);
  }
  bool PrepareForShutdown(bool preparing, const std::string& destination = "") {
    return SendPrepareForShutdown(bus_, preparing, destination);
  }

  bool RequestName(const std::string& name);
  bool NameHasOwner(const std::string& name);
  std::vector<std::string> ListNames();
  // org.freedesktop.DBus.Peer.Ping to `destination`, waiting for the answer
  // (sd-bus gives it itself): a round trip through that connection, which
  // reads what it was sent in order, so everything sent to it before has
  // been handled once this returns true.
  bool Ping(const std::string& destination);

 private:
  sd_bus* bus_ = nullptr;
};

// Waits until `name` has an owner on the bus (on the bus at `address`).
bool WaitForName(const TestBus& bus, const std::string& name,
                 std::chrono::milliseconds timeout = 10s);
bool WaitForName(const std::string& address, const std::string& name,
                 std::chrono::milliseconds timeout = 10s);

}  // namespace testsupport
