#include "base/cancel.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "base/error.hpp"

namespace base {
namespace {

using std::chrono::milliseconds;

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

TEST(CancelTest, ErrorIsRecognisedThroughWraps) {
  EXPECT_EQ("cut short", Cancelled().Message());
  EXPECT_TRUE(IsCancelled(Wrap(Wrap(Cancelled(), "connect"), "openrgb")));
  EXPECT_FALSE(IsCancelled(Errorf("exit status 1")));
}

// Readable once stop is requested, from another thread or before it was
// made; none for a token that can never be stopped.
TEST(CancelTest, CancelFdWakesAPoll) {
  std::stop_source stop;
  CancelFd fd(stop.get_token());
  ASSERT_GE(fd.Get(), 0);
  EXPECT_FALSE(Readable(fd.Get(), 0));
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_TRUE(Readable(fd.Get(), -1));  // no time limit: only the stop wakes it
  stopper.join();
  EXPECT_TRUE(fd.Requested());

  CancelFd already(stop.get_token());
  EXPECT_TRUE(Readable(already.Get(), 0));

  CancelFd never(std::stop_token{});
  EXPECT_EQ(-1, never.Get());
  EXPECT_FALSE(never.Requested());
}

TEST(CancelTest, SleepForEndsOnStop) {
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(SleepFor(milliseconds(60'000), stop.get_token()));  // cut short, not a minute
  stopper.join();
  EXPECT_FALSE(SleepFor(milliseconds(60'000), stop.get_token()));  // requested already
  EXPECT_TRUE(SleepFor(milliseconds(1), std::stop_source().get_token()));
  EXPECT_TRUE(SleepFor(milliseconds(1), std::stop_token{}));
}

}  // namespace
}  // namespace base
