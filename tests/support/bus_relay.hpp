// A fault-injecting relay in front of a real bus daemon: it listens on a
// socket of its own, connects every client it accepts to the bus, and copies
// bytes both ways, changing the first occurrence of `pattern` in what a
// client sends into `replacement` (same length, so the message stays well
// formed). It makes the bus daemon refuse one chosen call, for instance one
// AddMatch out of several, while everything else behaves as usual.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_bus.hpp"

namespace testsupport {

class BusRelay {
 public:
  BusRelay(const TestBus& bus, std::string pattern, std::string replacement);
  ~BusRelay();
  BusRelay(const BusRelay&) = delete;
  BusRelay& operator=(const BusRelay&) = delete;

  bool Ok() const { return listenFd_ >= 0; }
  // "unix:path=DIR/relay.sock"
  const std::string& Address() const { return address_; }

 private:
  void AcceptLoop();
  void Pump(int client, int server);

  std::string busPath_;
  std::string pattern_, replacement_;
  std::string address_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd: the relay is shutting down
  std::atomic<bool> replaced_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace testsupport
