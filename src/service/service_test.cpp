// The bus service's parts that need no bus: the pause texts as shown. The
// service itself is tested end to end (tests/e2e/service_test.cpp).
#include "service/service.hpp"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ServiceText, ControlCharactersAndLengthAreBounded) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string in, want;
  } cases[] = {
      {"mpv", "mpv"},
      {"a\nb\x1b[31m\x7f", "a?b?[31m?"},
      {std::string(200, 'x'), std::string(kMaxText, 'x')},
      // A character that would straddle the limit goes whole.
      {std::string(kMaxText - 1, 'x') + e, std::string(kMaxText - 1, 'x')},
      {std::string(kMaxText - 2, 'x') + e + "y", std::string(kMaxText - 2, 'x') + e},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, CleanText(c.in));
  }
}

}  // namespace
}  // namespace service
