// Tests of the time left until a deadline: rounded up, never negative,
// capped for poll.
#include "base/deadline.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(DeadlineTest, MillisecondsLeftRoundedUp) {
  const Clock::time_point deadline = Clock::now() + microseconds(1500);
  const milliseconds left = MillisecondsUntil(deadline);
  // A wait of `left` from now does not end before the deadline.
  EXPECT_GE(Clock::now() + left, deadline);
  EXPECT_LE(left, milliseconds(2));
  EXPECT_EQ(milliseconds(0), MillisecondsUntil(Clock::now() - microseconds(1)));
  EXPECT_EQ(milliseconds(0), MillisecondsUntil(Clock::now() - hours(1)));
}

TEST(DeadlineTest, PollTimeout) {
  EXPECT_EQ(0, PollTimeout(Clock::now() - milliseconds(5)));
  const int t = PollTimeout(Clock::now() + milliseconds(250));
  EXPECT_GE(t, 1);
  EXPECT_LE(t, 250);
  EXPECT_EQ(1 << 30, PollTimeout(Clock::now() + hours(24 * 365)));
}

}  // namespace
}  // namespace base
