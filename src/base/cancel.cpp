// The stop-aware waits: an eventfd written by a stop callback, and a pause
// that is a condition-variable wait watching the token.
#include "base/cancel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/eventfd.hpp"

namespace base {

Error Cancelled() { return Error("cut short", ECANCELED); }

bool IsCancelled(const Error& e) { return e.Is(ECANCELED); }

CancelFd::CancelFd(std::stop_token stop) : stop_(std::move(stop)) {
  if (!stop_.stop_possible()) return;
  fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) return;
  // Runs on the thread that requests stop (or here, when it has been
  // requested already); an eventfd write does not block.
  wake_.emplace(stop_, [fd = fd_.Get()] { WakeEventFd(fd); });
}

bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Wakes only for the stop (or the time): nothing else notifies cv.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace base
