// eventfd(2) as the threads here use it: one thread (or a stop callback)
// writes to wake another that polls the descriptor, which reads it to rearm.
#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"

namespace base {

// A new non-blocking, close-on-exec eventfd; `what` names it in the error
// ("monitor: eventfd: Too many open files").
Result<Fd> NewEventFd(const char* what);

// Adds 1 to the count, so that the descriptor polls readable; safe from any
// thread and never blocks (the count cannot overflow from ones).
void WakeEventFd(int eventfd);

// Reads the count back to 0, so that the descriptor stops being readable.
void DrainEventFd(int eventfd);

}  // namespace base
