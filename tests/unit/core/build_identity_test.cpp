#include "core/build_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"

namespace {

TEST(VersionCmp, ComparesDottedPartsNumerically) {
  struct Case {
    const char *a, *b;
    int want;
  };
  const Case cases[] = {
      {"1.3.1", "1.3.1.0", 0}, {"1.10", "1.9", 1}, {"v2.0", "1.0", -1}, {"1.3.1", "1.3.2", -1},
      {"2", "1.99.99", 1},     {"", "0", 0},       {"1.x", "1.0", 0},   {"1.3.1.0", "1.3.1.1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(tessaly::VersionCmp(c.a, c.b), c.want);
  }
}

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

TEST(VersionRecord, OwnExecutableCarriesVersion1310) {
  auto v = tessaly::GetVersionString(selfExe());
  ASSERT_TRUE(v.ok()) << v.err.text();
  EXPECT_EQ(v.value, "v1.3.1.0");
}

TEST(VersionRecord, FileWithoutRecordFails) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("plain.txt"), "not a program");
  for (std::string path : {dir.file("plain.txt"), std::string("/bin/true"), dir.file("missing")}) {
    auto v = tessaly::GetVersionString(path);
    EXPECT_EQ(v.err.text(), "GetFileVersionInfoSize failed " + path);
  }
}

TEST(VersionRecord, RewrittenCopyReportsItsNewVersion) {
  testsupport::TempDir dir;
  std::string copy = dir.file("copy");
  std::filesystem::copy_file(selfExe(), copy);
  ASSERT_TRUE(tessaly::WriteVersionRecord(copy, 1, 4, 0, 7).ok());
  EXPECT_EQ(tessaly::GetVersionString(copy).value, "v1.4.0.7");
}

TEST(SystemTexts, HaveTheDriverPlatformShapes) {
  EXPECT_TRUE(tessaly::GetSystemString().rfind("NTamd64.", 0) == 0 || tessaly::GetSystemString().rfind("NTx86.", 0) == 0);
  EXPECT_EQ(tessaly::GetPrettySystem().rfind("Linux ", 0), 0u);
  EXPECT_EQ(tessaly::MachineIdToGuid("0123456789ABCDEF0123456789abcdef\n"), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(tessaly::MachineIdToGuid("short"), "");
}

}  // namespace
