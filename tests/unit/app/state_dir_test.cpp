/*
 * Checks how the per-user state folder is chosen from XDG_STATE_HOME and HOME, and how the
 * --state-dir argument creates that folder with mode 0700 and moves the working folder into it.
 * The table test calls StateDirFor directly with both values. The fixture tests instead go through
 * EnterStateDirWhenAsked, which reads XDG_STATE_HOME as ScopedEnv sets it. When not asked, or when
 * it fails, it must leave the working folder as it was.
 */
#include "app/state_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"
#include "support/scoped_env.h"

namespace {

using tessaly::app::StateDirFor;

TEST(StateDir, XdgStateHomeFirstThenHomeAndRelativeValuesIgnored) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/x/state", "/home/u", "/x/state/tessaly"},
      {nullptr, "/home/u", "/home/u/.local/state/tessaly"},
      {"", "/home/u", "/home/u/.local/state/tessaly"},
      {"relative/state", "/home/u", "/home/u/.local/state/tessaly"},
      {nullptr, "", ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(StateDirFor(c.xdg, c.home), c.want);
  }
}

// Runs the entry with the current folder restored afterwards, so the other
// tests of this process keep theirs.
class StateDirEntry : public ::testing::Test {
 protected:
  // The destructor runs after every test body, even one ended early by a failed ASSERT, so the
  // folder is always put back.
  ~StateDirEntry() override { std::filesystem::current_path(before_); }
  // This is read when the fixture is built, before any step of the test changes folders.
  std::filesystem::path before_ = std::filesystem::current_path();
  testsupport::TempDir dir_;
};

TEST_F(StateDirEntry, MenuArgumentCreatesThePrivateFolderAndWorksThere) {
  testsupport::ScopedEnv state("XDG_STATE_HOME", dir_.file("state"));
  ASSERT_TRUE(tessaly::app::EnterStateDirWhenAsked({"lang=en", "--state-dir"}).ok());
  EXPECT_EQ(std::filesystem::current_path(), dir_.file("state/tessaly"));
  struct stat st{};
  ASSERT_EQ(stat(dir_.file("state/tessaly").c_str(), &st), 0);
  // Only the permission bits are compared, so the file-type bits of st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second start finds the folder there.
  std::filesystem::current_path(before_);
  EXPECT_TRUE(tessaly::app::EnterStateDirWhenAsked({"--state-dir"}).ok());
  EXPECT_EQ(std::filesystem::current_path(), dir_.file("state/tessaly"));
}

TEST_F(StateDirEntry, WithoutTheArgumentTheFolderStaysAndNothingIsMade) {
  testsupport::ScopedEnv state("XDG_STATE_HOME", dir_.file("state"));
  // "--state-dirx" must not count, so the argument has to match as a whole word and not as a
  // prefix.
  ASSERT_TRUE(tessaly::app::EnterStateDirWhenAsked({"lang=en", "--state-dirx"}).ok());
  EXPECT_EQ(std::filesystem::current_path(), before_);
  // Not even the XDG folder itself is made when the argument is absent.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("state")));
}

TEST_F(StateDirEntry, AFolderThatCannotBeMadeIsAnErrorAndTheFolderStays) {
  // A regular file sits where the folder would go, so creating the folder fails.
  testsupport::WriteFile(dir_.file("state"), "a file where the folder should be");
  testsupport::ScopedEnv state("XDG_STATE_HOME", dir_.file("state"));
  EXPECT_FALSE(tessaly::app::EnterStateDirWhenAsked({"--state-dir"}).ok());
  EXPECT_EQ(std::filesystem::current_path(), before_);
}

}  // namespace
