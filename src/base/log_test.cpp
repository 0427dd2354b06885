#include "base/log.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace base {
namespace {

TEST(LogTest, PrefixAndSingleNewline) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ("2026/01/05 07:03:09 hello\n", FormatLogLine("hello", t));
  EXPECT_EQ("2026/01/05 07:03:09 hello\n", FormatLogLine("hello\n", t));
  EXPECT_EQ("2026/01/05 07:03:09 a: b\nout line\n", FormatLogLine("a: b\nout line", t));
  EXPECT_EQ("2026/01/05 07:03:09 \n", FormatLogLine("", t));
}

}  // namespace
}  // namespace base
