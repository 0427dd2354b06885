// A stand-in logind on a test bus, served from a thread of its own: it owns
// org.freedesktop.login1, emits PrepareForSleep as fast as a test likes, and
// (unless made without it) answers Manager.Inhibit with the write end of a
// fresh pipe, keeping the read end to tell whether the lock is still held.
// Like logind 252 for a process outside a session (a user service), it
// refuses a combined what ("sleep:shutdown") with
// org.freedesktop.DBus.Error.AccessDenied "Permission denied"; it may be told
// to refuse single kinds the same way.
// It can hold its answers back until the test lets them go, hand the name
// over to another stand-in, and offer Manager.InhibitDelayMaxUSec (logind's
// window for delay locks) as a property.
// For the full logind API use python3-dbusmock's template instead.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "support/test_bus.hpp"

namespace testsupport {

class FakeLogind {
 public:
  struct Options {
    bool withInhibit = true;
    // Inhibit calls are taken but answered only by AnswerHeld.
    bool holdInhibit = false;
    // The name may be taken over by another that asks to replace it.
    bool allowReplacement = false;
    // Takes the name over from an owner that allows it.
    bool replaceExisting = false;
    // The InhibitDelayMaxUSec property (type t); without it the manager has
    // no such property.
    std::optional<uint64_t> inhibitDelayMaxUsec = std::nullopt;
    // Kinds of lock ("sleep", "shutdown") refused as a combined what is.
    std::vector<std::string> refuse = {};
    // How many GetSession calls, the first ones, get no answer at all.
    int unansweredGetSessions = 0;
  };
  explicit FakeLogind(const TestBus& bus, bool withInhibit = true)
      : FakeLogind(bus, Options{.withInhibit = withInhibit}) {}
  FakeLogind(const TestBus& bus, Options options) : FakeLogind(bus.Address(), options) {}
  // On the bus at `address` (as TestBus::Restart's beforeOpen gives it).
  FakeLogind(const std::string& address, Options options);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool Ok() const { return bus_ != nullptr; }
  std::string UniqueName() const { return unique_; }

  // Emits org.freedesktop.login1.Manager.PrepareForSleep(preparing):
  // broadcast, or to `destination` alone.
  bool PrepareForSleep(bool preparing, const std::string& destination = "");
  // Likewise PrepareForShutdown(preparing).
  bool PrepareForShutdown(bool preparing, const std::string& destination = "");

  // Answers every Inhibit call held so far, each with a fresh lock.
  bool AnswerHeld();

  // Locks handed out whose every copy of the descriptor is still open; with
  // `what`, only those of that kind.
  int HeldLocks(const std::string& what = "");
  // Waits (poll, no busy loop) until every lock handed out (with `what`,
  // every one of that kind) is released.
  bool WaitReleased(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    const std::string& what = "");
  // The arguments of every Inhibit call, each as "what|who|why|mode".
  std::vector<std::string> InhibitCalls();

  // How many GetSession calls came, answered or not.
  int GetSessionCalls();

  // GetSession's handler: the session of a caller in one, after the calls
  // left unanswered (called by sd-bus on the serving thread).
  static int OnGetSession(sd_bus_message* m, void* userdata, sd_bus_error* error);
  // The Inhibit handler (called by sd-bus on the serving thread).
  static int OnInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error);
  // The InhibitDelayMaxUSec getter.
  static int GetWindow(sd_bus* bus, const char* path, const char* interface, const char* property,
                       sd_bus_message* reply, void* userdata, sd_bus_error* error);

 private:
  void Serve();

  sd_bus* bus_ = nullptr;
  std::string unique_;
  base::Fd stop_;  // eventfd
  std::mutex mu_;  // around every sd-bus call and the fields below
  std::vector<std::pair<std::string, base::Fd>> readEnds_;  // what, and its lock
  std::vector<std::string> calls_;
  bool holdInhibit_ = false;
  std::vector<std::string> refuse_;
  uint64_t window_ = 0;
  int unansweredGetSessions_ = 0;
  int sessionCalls_ = 0;
  std::vector<sd_bus_message*> held_;          // Inhibit calls not answered yet
  std::vector<sd_bus_message*> heldSessions_;  // GetSession calls never answered
  std::thread server_;
};

}  // namespace testsupport
