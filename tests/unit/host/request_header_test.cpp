/*
 * Checks that CanonicalHeaderKey capitalises each dash-separated word and lower-cases its other
 * letters, keeps empty words between dashes, and returns non-token input unchanged.
 */
#include <gtest/gtest.h>

#include "host/request.h"

namespace {

TEST(CanonicalHeaderKey, CapitalisesEachDashSeparatedWord) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"token", "Token"},
      {"content-type", "Content-Type"},
      {"X-CUSTOM-thing", "X-Custom-Thing"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},  // not a token: left alone
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tessaly::CanonicalHeaderKey(c.in), c.out);
  }
}

}  // namespace
