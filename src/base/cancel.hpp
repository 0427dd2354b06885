// Waits that a std::stop_token cuts short: the error such a wait ends with,
// a descriptor that a poll loop includes to wake when stop is requested, and
// a pause that ends early on it. The daemon requests stop when the next
// event arrives, so that the switch in progress gives way at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace base {

// The error of a wait cut short by a stop request: "cut short", carrying
// ECANCELED, so that IsCancelled sees it through any number of wraps.
Error Cancelled();
// Whether `e` or an error it wraps is one of Cancelled's.
bool IsCancelled(const Error& e);

// An eventfd that turns readable once stop is requested on `stop` (at once
// when it is requested already). Get is -1 when the token can never be
// stopped (poll passes over a negative descriptor), and also when no eventfd
// could be had: the wait then runs to its own time limit.
class CancelFd {
 public:
  explicit CancelFd(std::stop_token stop);
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  int Get() const { return fd_.Get(); }
  bool Requested() const { return stop_.stop_requested(); }
  const std::stop_token& Token() const { return stop_; }

 private:
  std::stop_token stop_;
  Fd fd_;
  std::optional<std::stop_callback<std::function<void()>>> wake_;
};

// Waits `d`, or until stop is requested on `stop`; false when cut short
// (also when stop was requested before the call).
bool SleepFor(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace base
