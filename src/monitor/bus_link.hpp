// BusLink: a watcher's connection to its bus, opened on the monitor's loop
// and followed back after growing pauses when it is lost.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "dbus/dbus.hpp"
#include "monitor/shared.hpp"

namespace monitor {

// A watcher's connection to its bus. When the first connection cannot be
// made, the link logs why ("NAME: cannot connect to BUS bus: CAUSE") and
// ends: the watcher does not run. A connection
// lost after it was ready is logged once ("NAME: lost BUS bus connection:
// CAUSE"), and the link tries again after ReconnectPauses::first, doubling
// the pause after each failed try up to ::last; a failed try logs nothing.
// Each ready connection, the first and every new one, goes to the watcher's
// ready handler, which sets it up from nothing: its signal handler, all its
// match rules, whatever it holds on the bus. What the watcher kept of the
// lost connection it drops in its lost handler.
class BusLink {
 public:
  // again: the connection replaces one that was lost.
  using ReadyHandler = std::function<void(bool again)>;
  using LostHandler = std::function<void()>;

  BusLink(MonitorLoop& loop, std::string name, std::string bus, ReadyHandler ready,
          LostHandler lost);

  // Opens the first connection to `address`; later ones go there too.
  void Open(const std::string& address);

  // The current connection; valid from the first ready handler on, and in
  // every handler of that connection.
  dbus::Connection& Conn() { return *conn_; }

  void Failed(const base::Error& e);

  // The watcher has set a new connection up again.
  void Reconnected();

 private:
  void Connect();
  void Connected(base::Result<void> r);

  // Runs inside the lost connection's handler: the connection is closed,
  // and destroyed only at the next try.
  void Lost(const base::Error& cause);
  void Retry();

  MonitorLoop& loop_;
  std::string name_, bus_;
  ReadyHandler ready_;
  LostHandler lost_;
  std::string address_;
  std::unique_ptr<dbus::Connection> conn_;
  bool again_ = false;  // a connection was lost: every later one replaces it
  std::chrono::milliseconds pause_;
  sd_handle::Source timer_;
};

}  // namespace monitor
