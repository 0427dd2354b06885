// Waiting for a condition in tests: poll instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls cond every millisecond until it holds or timeout passes.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace testsupport
