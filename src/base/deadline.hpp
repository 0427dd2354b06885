// The time left until a deadline, for waits that take a timeout in whole
// milliseconds (poll(2), a time limit handed on to a program's run).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace base {

// The time left until `deadline` in milliseconds, rounded up so that a wait
// of that long does not end just before it; zero once it has passed.
inline std::chrono::milliseconds MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

// The same as poll(2)'s timeout, at most 2^30 ms (about twelve days: a
// caller with a later deadline wakes then and waits again).
inline int PollTimeout(std::chrono::steady_clock::time_point deadline) {
  return static_cast<int>(std::min<int64_t>(MillisecondsUntil(deadline).count(), int64_t{1} << 30));
}

}  // namespace base
