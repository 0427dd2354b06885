// Seeing that a thread of this process has gone to sleep waiting, for tests
// whose point is that something waits: the barrier after which a check that
// it has not got through means something, in place of a fixed sleep.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace testsupport {

// The calling thread's id, to hand to SleepsInFutex from another thread.
pid_t ThisThreadId();

// True while thread `tid` of this process sleeps in futex(2), the wait under
// every std::mutex and std::condition_variable; with `object`, only on an
// address inside the `size` bytes at `object` (a std::mutex waits on its own
// first word). Read from /proc/self/task/TID/syscall, which names the system
// call a blocked thread sleeps in and its arguments.
bool SleepsInFutex(pid_t tid, const void* object = nullptr, size_t size = 0);

// True while thread `tid` of this process sleeps in epoll_wait(2) (or
// epoll_pwait, epoll_pwait2), where an event loop waits with nothing ready.
bool SleepsInEpoll(pid_t tid);

}  // namespace testsupport
