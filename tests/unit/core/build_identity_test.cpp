/*
 * Checks version comparison and the version record written into executables. GetVersionString
 * reads the record from a file and WriteVersionRecord rewrites it in a copy. The test binary's own
 * record must match TESSALY_PROJECT_VERSION, the version the build passes in. Further checks cover
 * the shape of the system description texts and the conversion of a machine id into a GUID.
 */
#include "core/build_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// The procfs link gives the path of the running test binary.
std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

TEST(VersionRecord, OwnExecutableCarriesTheProjectVersion) {
  auto v = tessaly::GetVersionString(selfExe());
  ASSERT_TRUE(v.ok()) << v.err.text();
  const std::string project = TESSALY_PROJECT_VERSION;  // the build system's, e.g. "1.3.1.0"
  // The version string is "v" followed by all four project parts.
  EXPECT_EQ(v.value, "v" + project);
  EXPECT_EQ(std::string(tessaly::VERSION) + ".", "v" + project.substr(0, project.rfind('.') + 1))
      << "the version text is the first three parts";
}

// The version is written once, as the project's; the code only derives it.
TEST(VersionRecord, TheSourcesHoldNoCopyOfTheVersion) {
  const std::string project = TESSALY_PROJECT_VERSION;
  std::vector<std::string> parts;
  for (size_t at = 0; at <= project.size();) {
    size_t dot = std::min(project.find('.', at), project.size());
    parts.push_back(project.substr(at, dot - at));
    at = dot + 1;
  }
  ASSERT_EQ(parts.size(), 4u) << project;
  const std::string dotted = parts[0] + "." + parts[1] + "." + parts[2];
  // Neither the dotted form nor the comma-separated form of the first three parts may appear in
  // any regular file under src.
  const std::string listed = parts[0] + ", " + parts[1] + ", " + parts[2];
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(TESSALY_SOURCE_DIR) + "/src")) {
    if (!e.is_regular_file()) continue;
    const std::string text = testsupport::ReadFile(e.path());
    EXPECT_EQ(text.find(dotted), std::string::npos) << e.path();
    EXPECT_EQ(text.find(listed), std::string::npos) << e.path();
  }
}

TEST(VersionRecord, FileWithoutRecordFails) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("plain.txt"), "not a program");
  // A text file, a system binary that carries no record and a file that does not exist all give
  // the same error text.
  for (std::string path : {dir.file("plain.txt"), std::string("/bin/true"), dir.file("missing")}) {
    auto v = tessaly::GetVersionString(path);
    EXPECT_EQ(v.err.text(), "GetFileVersionInfoSize failed " + path);
  }
}

TEST(VersionRecord, RewrittenCopyReportsItsNewVersion) {
  testsupport::TempDir dir;
  std::string copy = dir.file("copy");
  // A copy of the test binary already holds a record, so WriteVersionRecord has one to replace.
  std::filesystem::copy_file(selfExe(), copy);
  ASSERT_TRUE(tessaly::WriteVersionRecord(copy, 1, 4, 0, 7).ok());
  EXPECT_EQ(tessaly::GetVersionString(copy).value, "v1.4.0.7");
}

TEST(SystemTexts, HaveTheDriverPlatformShapes) {
  // The system text must start with one of the two platform prefixes, and the pretty form must
  // start with "Linux ".
  EXPECT_TRUE(tessaly::GetSystemString().rfind("NTamd64.", 0) == 0 || tessaly::GetSystemString().rfind("NTx86.", 0) == 0);
  EXPECT_EQ(tessaly::GetPrettySystem().rfind("Linux ", 0), 0u);
  // The first 32 hex characters are lowercased and grouped as 8-4-4-4-12, and the trailing newline
  // is dropped. Input shorter than that gives empty text.
  EXPECT_EQ(tessaly::MachineIdToGuid("0123456789ABCDEF0123456789abcdef\n"), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(tessaly::MachineIdToGuid("short"), "");
}

}  // namespace
