/*
 * Unit tests for the update helpers: filtering the version list against a local version and md5,
 * picking the newest entry, building the update text, handling -update and -purge, retried removal
 * and file copying. Several tests read LogTail to check for exact log lines, so they break if the
 * log wording changes.
 */
#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/logger.h"
#include "support/process.h"

namespace {

using namespace tessaly::update;

// Date and desc are built from the version, so expected text can be written from the name alone:
// entry("v2") has date dv2 and desc nv2.
UpdateInfo entry(const std::string& version, const std::string& md5 = "", bool force = false) {
  UpdateInfo u;
  u.version = version;
  u.md5 = md5;
  u.force = force;
  u.date = "d" + version;
  u.desc = "n" + version;
  return u;
}

std::vector<std::string> versions(const std::vector<UpdateInfo>& l) {
  std::vector<std::string> out;
  for (const auto& u : l) out.push_back(u.version);
  return out;
}

TEST(FilterVersion, KeepsNewerAndDifferentlyBuiltEntriesInOrder) {
  struct Case {
    const char* name;
    std::string localMd5;
    std::vector<UpdateInfo> list;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"same version, same md5", "abc", {entry("v1.3.1.0", "ABC")}, {}},
      {"same version, other md5", "abc", {entry("v1.3.1.0", "abd")}, {"v1.3.1.0"}},
      {"same version, md5 unknown locally", "", {entry("v1.3.1.0", "abd")}, {}},
      {"older dropped, newer kept in order",
       "abc",
       {entry("v1.3.3.0"), entry("v1.2.0.0"), entry("v1.3.2.0")},
       {"v1.3.3.0", "v1.3.2.0"}},
      {"a local v prefix reads its first part as 0", "abc", {entry("1.0.0.0")}, {"1.0.0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(versions(FilterVersion("v1.3.1.0", c.localMd5, c.list)), c.kept);
  }
  // Runs after the loop and relies on the other-md5 case having logged both md5 values.
  EXPECT_NE(tessaly::LogTail().find("md5 mismatch abc abd"), std::string::npos);
}

TEST(GetLatestVersion, PicksTheNewestAndNamesTheSameBuild) {
  struct Case {
    const char* name;
    std::vector<UpdateInfo> list;
    std::string chosen;
    bool newer, sameBuild;
  };
  const Case cases[] = {
      {"nothing newer", {entry("v1.0.0.0")}, "", false, false},
      {"newest wins", {entry("v1.4.0.0"), entry("v1.5.0.0"), entry("v1.4.5.0")}, "v1.5.0.0", true, false},
      {"same build", {entry("v1.3.1.0", "ABC")}, "", false, true},
      {"rebuild then newer", {entry("v1.3.1.0", "fff"), entry("v1.3.2.0")}, "v1.3.2.0", true, false},
      {"newer then rebuild", {entry("v1.3.2.0"), entry("v1.3.1.0", "fff")}, "v1.3.1.0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetLatestVersion("v1.3.1.0", "abc", c.list);
    EXPECT_EQ(r.info.version, c.chosen);
    EXPECT_EQ(r.newer, c.newer);
    EXPECT_EQ(r.sameBuild, c.sameBuild);
  }
}

TEST(MakeUpdateDesc, ThreeLinesPerEntrySeparatedByAnEmptyLine) {
  // An empty list gives an empty string; each entry gives version, date and description lines,
  // with a blank line between entries but not after the last.
  EXPECT_EQ(makeUpdateDesc({}), "");
  EXPECT_EQ(makeUpdateDesc({entry("v2"), entry("v3")}),
            "版本: v2\n日期: dv2\n描述: nv2\n\n版本: v3\n日期: dv3\n描述: nv3\n");
}

TEST(DoUpdateProcess, WithoutAFollowingPathTheSwitchesAreIgnored) {
  // Each switch needs a path in the following argument; without one, or when the switch comes
  // last, nothing exits and no error is returned.
  for (const auto& args : {std::vector<std::string>{}, {"-update"}, {"-purge"}, {"x", "-update"}}) {
    auto r = DoUpdateProcess(args);
    EXPECT_FALSE(r.exit);
    EXPECT_TRUE(r.err.ok());
  }
}

TEST(DoUpdateProcess, PurgeRemovesTheDownloadedCopy) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("copy"), "x");
  // A leading --lang option does not stop -purge from being found, and the log shows the removal
  // succeeded on try 0.
  auto r = DoUpdateProcess({"--lang=en", "-purge", dir.file("copy")});
  EXPECT_FALSE(r.exit);
  EXPECT_TRUE(r.err.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("copy")));
  EXPECT_NE(tessaly::LogTail().find("remove old exe trying: 0 " + dir.file("copy") + " \n"), std::string::npos);
}

TEST(DoUpdateProcess, AnOldFileThatCannotBeRemovedEndsTheSwapAfterKillAndRetry) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.file("old/inside"));  // unlink refuses a folder
  // The swap returns an error without exiting and leaves the folder in place. Both the first
  // failure and the retry after kill must be logged.
  auto r = DoUpdateProcess({"-update", dir.file("old")});
  EXPECT_FALSE(r.exit);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(std::filesystem::exists(dir.file("old")));
  std::string log = tessaly::LogTail();
  EXPECT_NE(log.find("in update mode remove old exe fail: remove " + dir.file("old")), std::string::npos) << log;
  EXPECT_NE(log.find("retry remove old exe after kill: remove " + dir.file("old")), std::string::npos) << log;
}

TEST(RetryRemove, TriesFiveTimesAndReturnsTheLastError) {
  testsupport::TempDir dir;
  // A missing file makes every attempt fail, so all five tries, numbered 0 to 4, must appear in
  // the log.
  tessaly::Error err = retryRemove(dir.file("missing"));
  EXPECT_TRUE(err);
  std::string log = tessaly::LogTail();
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(log.find("remove old exe trying: " + std::to_string(i) + " " + dir.file("missing") + " remove"),
              std::string::npos)
        << i;
}

TEST(CopyFile, CopiesRegularFilesWithTheirModeOnly) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("src"), std::string(100000, 'z'));
  chmod(dir.file("src").c_str(), 0755);
  // value holds the number of bytes copied.
  auto r = copyFile(dir.file("src"), dir.file("dst"));
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, 100000);
  EXPECT_EQ(testsupport::ReadFile(dir.file("dst")), std::string(100000, 'z'));
  struct stat st {};
  stat(dir.file("dst").c_str(), &st);
  // Only the permission bits are compared, so the file-type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A directory source is rejected, and its path appears in the message.
  EXPECT_EQ(copyFile(dir.path(), dir.file("d2")).err.text(), dir.path() + " is not a regular file");
  EXPECT_TRUE(copyFileElevate(dir.file("src"), dir.file("d3")).ok());
  EXPECT_EQ(testsupport::ReadFile(dir.file("d3")), std::string(100000, 'z'));
}

}  // namespace
