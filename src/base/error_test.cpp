/*
 * Checks the message text of plain and wrapped errors, and that a system error number stays
 * reachable through the chain of causes.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error inner = PathError("open", "/x", ENOENT);
  EXPECT_EQ("open /x: No such file or directory", inner.Message());
  // Wrapf is for messages where the cause is not just behind a prefix.
  Error outer = Wrapf(inner, "connect to {} failed: {}\n{}", "srv", inner, "output");
  EXPECT_EQ("connect to srv failed: open /x: No such file or directory\noutput", outer.Message());
  // ASSERT ends the test here on a null cause, before the next line dereferences it.
  ASSERT_NE(nullptr, outer.Cause());
  EXPECT_EQ(inner.Message(), outer.Cause()->Message());
  EXPECT_TRUE(outer.Is(ENOENT));
  EXPECT_FALSE(outer.Is(EACCES));
  // The number stays with the inner error; Is found it above by following the causes.
  EXPECT_EQ(0, outer.Errno());
}

TEST(ErrorTest, WrapTakesItsCauseOnce) {
  Error inner = PathError("open", "/x", ENOENT);
  Error outer = Wrap(inner, "read config");
  EXPECT_EQ("read config: open /x: No such file or directory", outer.Message());
  ASSERT_NE(nullptr, outer.Cause());
  EXPECT_TRUE(outer.Is(ENOENT));
}

TEST(ErrorTest, PlainErrorWrapsNothing) {
  Error e = Errorf("[{} {}]", "a", "b");
  EXPECT_EQ("[a b]", e.Message());
  EXPECT_EQ(nullptr, e.Cause());
  EXPECT_FALSE(e.Is(ENOENT));
  // Formatting an Error prints just its message.
  EXPECT_EQ("x: [a b]", fmt::format("x: {}", e));
}

}  // namespace
}  // namespace base
