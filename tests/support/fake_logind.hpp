// A stand-in logind on a test bus, served from a thread of its own: it owns
// org.freedesktop.login1, emits PrepareForSleep as fast as a test likes, and
// (unless made without it) answers Manager.Inhibit with the write end of a
// fresh pipe, keeping the read end to tell whether the lock is still held.
// For the full logind API use python3-dbusmock's template instead.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "support/test_bus.hpp"

namespace testsupport {

class FakeLogind {
 public:
  explicit FakeLogind(const TestBus& bus, bool withInhibit = true);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool Ok() const { return bus_ != nullptr; }
  std::string UniqueName() const { return unique_; }

  // Broadcasts org.freedesktop.login1.Manager.PrepareForSleep(preparing).
  bool PrepareForSleep(bool preparing);

  // Locks handed out whose every copy of the descriptor is still open.
  int HeldLocks();
  // Waits (poll, no busy loop) until every lock handed out is released.
  bool WaitReleased(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The arguments of every Inhibit call, each as "what|who|why|mode".
  std::vector<std::string> InhibitCalls();

  // The Inhibit handler (called by sd-bus on the serving thread).
  static int OnInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error);

 private:
  void Serve();

  sd_bus* bus_ = nullptr;
  std::string unique_;
  base::Fd stop_;  // eventfd
  std::mutex mu_;  // around every sd-bus call and the fields below
  std::vector<base::Fd> readEnds_;
  std::vector<std::string> calls_;
  std::thread server_;
};

}  // namespace testsupport
