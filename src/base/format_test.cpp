/*
 * Checks the exact text that the quoting, list and duration functions produce, comparing literal
 * expected strings with their results. The UTF-8 decoder is exercised only through quoting, with
 * valid, cut-off and overlong sequences.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace base {
namespace {

// The control-character input is given an explicit length because its first byte is NUL, which
// would otherwise end the text. The literal after \xff is split because a following "a" would be
// read as another hex digit.
TEST(FormatTest, QuoteEscapesControlsInvalidUtf8AndNonPrintables) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"type='signal',member='X'", R"("type='signal',member='X'")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x92\xa1",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x92\xa1\""},
      {"\xc2\x85\xe2\x80\xa8\xef\xbb\xbf", R"("\u0085\u2028\ufeff")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong encoding is invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Quote(c.in)) << c.in;
}

TEST(FormatTest, ListInBrackets) {
  EXPECT_EQ("[]", FormatList({}));
  EXPECT_EQ("[a]", FormatList({"a"}));
  EXPECT_EQ("[--mode static --color 000000]",
            FormatList({"--mode", "static", "--color", "000000"}));
}

// 120s and 3661s cover the carry into minutes and hours, including the zero seconds that stay
// visible.
TEST(FormatTest, DurationInLargestUnitWithTrimmedFraction) {
  EXPECT_EQ("0s", FormatDuration(0s));
  EXPECT_EQ("3s", FormatDuration(3s));
  EXPECT_EQ("1.5s", FormatDuration(1500ms));
  EXPECT_EQ("10ms", FormatDuration(10ms));
  EXPECT_EQ("2.5ms", FormatDuration(2500us));
  EXPECT_EQ("15\u00b5s", FormatDuration(15us));
  EXPECT_EQ("7ns", FormatDuration(7ns));
  EXPECT_EQ("2m0s", FormatDuration(120s));
  EXPECT_EQ("1h1m1s", FormatDuration(3661s));
  EXPECT_EQ("-3s", FormatDuration(-3s));
}

}  // namespace
}  // namespace base
