// The executable itself maps no GUI stack: only the window role loads it,
// from the window module beside the executable.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace {

TEST(HeadlessRoles, TheExecutableNeedsNoGuiLibrary) {
  auto r = testsupport::RunProcess({"ldd", testsupport::TessalyBin()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"}) {
    SCOPED_TRACE(lib);
    EXPECT_EQ(r.out.find(lib), std::string::npos) << r.out;
  }
  const auto module = std::filesystem::path(testsupport::TessalyBin()).parent_path() / "libtessaly_window.so";
  auto m = testsupport::RunProcess({"ldd", module.string()});
  EXPECT_NE(m.out.find("libwebkit2gtk"), std::string::npos) << m.out;
}

}  // namespace
