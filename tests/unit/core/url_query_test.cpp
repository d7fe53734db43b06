/*
 * Checks tessaly::PathEscape against a table of paths. Non-ASCII bytes, spaces, '?', '#', '"' and
 * a bare '%' become percent escapes. Existing %XX escapes and other path punctuation such as ( ) +
 * = : @ pass through unchanged.
 */
#include "core/url_query.h"

#include <gtest/gtest.h>

namespace {

TEST(PathEscape, EscapesWhatAPathCannotCarryAndKeepsEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/software/kitbag/Tunnelmate Lite安装向导.exe",
       "/software/kitbag/Tunnelmate%20Lite%E5%AE%89%E8%A3%85%E5%90%91%E5%AF%BC.exe"},
      {"/a-b_c.d~e/f(1)+g=h:i@j", "/a-b_c.d~e/f(1)+g=h:i@j"},
      {"/already%20escaped/100%", "/already%20escaped/100%25"},
      {"/q?x#y\"", "/q%3Fx%23y%22"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the input path, so a failing row can be told apart.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tessaly::PathEscape(c.in), c.out);
  }
}

}  // namespace
