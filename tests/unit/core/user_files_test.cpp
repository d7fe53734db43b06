// Where a user's process takes its logs/ and webdebug.txt from.
#include "core/user_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// Works in a folder of its own, with the current folder restored afterwards.
class UserFiles : public ::testing::Test {
 protected:
  // Puts back the working folder that the cases change, so later tests do not run inside a
  // temporary folder that has been removed.
  ~UserFiles() override { fs::current_path(before_); }
  fs::path before_ = fs::current_path();
  testsupport::TempDir dir_;
  // Members are initialised in declaration order, so dir_ exists before XDG_STATE_HOME is pointed
  // into it. The fallback folder stateFolder_ then lies inside the test's own temporary folder.
  testsupport::ScopedEnv state_{"XDG_STATE_HOME", dir_.file("state")};
  const std::string stateFolder_ = dir_.file("state/tessaly");
};

// Logs and webdebug.txt are served from the start folder only while the folder is writable by its
// owner alone. logs/ must also not be a link or writable by others, and webdebug.txt must not be a
// link or writable by others. In every other case the results are paths under stateFolder_.
TEST_F(UserFiles, TheStartFolderServesOnlyWhenItAndTheFileAreTheUsersPrivateOnes) {
  struct Case {
    const char* name;
    mode_t folderMode;
    // What is done to the folder's webdebug.txt (written 0600) and logs/.
    void (*prepare)(const std::string& folder);
    bool logsHere, debugHere;
  } const cases[] = {
      {"private folder", 0700, [](const std::string&) {}, true, true},
      {"readable by all, written by the user only", 0755, [](const std::string&) {}, true, true},
      {"everyone writes (as /tmp)", 01777, [](const std::string&) {}, false, false},
      {"everyone writes, no sticky bit", 0777, [](const std::string&) {}, false, false},
      {"the group writes", 0770, [](const std::string&) {}, false, false},
      {"debug file others may write", 0700, [](const std::string& f) { ::chmod((f + "/webdebug.txt").c_str(), 0666); },
       true, false},
      {"debug file is a link", 0700,
       [](const std::string& f) {
         fs::rename(f + "/webdebug.txt", f + "/real.txt");
         fs::create_symlink(f + "/real.txt", f + "/webdebug.txt");
       },
       true, false},
      {"logs/ is a link", 0700,
       [](const std::string& f) {
         fs::create_directories(f + "/elsewhere");
         fs::create_symlink(f + "/elsewhere", f + "/logs");
       },
       false, true},
      {"logs/ others may write", 0700,
       [](const std::string& f) {
         fs::create_directories(f + "/logs");
         ::chmod((f + "/logs").c_str(), 0777);
       },
       false, true},
  };
  // The state folder holds a debug file of its own.
  fs::create_directories(stateFolder_);
  ::chmod(stateFolder_.c_str(), 0700);
  // Gives the fallback a webdebug.txt with mode 0600, so cases that reject the start folder's copy
  // still get an answer.
  testsupport::WriteFile(stateFolder_ + "/webdebug.txt", "");
  ::chmod((stateFolder_ + "/webdebug.txt").c_str(), 0600);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder (start0, start1, ...), so one case's links and modes never
    // leak into the next.
    std::string folder = dir_.file("start" + std::to_string(n++));
    fs::create_directories(folder);
    testsupport::WriteFile(folder + "/webdebug.txt", "");
    ::chmod((folder + "/webdebug.txt").c_str(), 0600);
    c.prepare(folder);
    ::chmod(folder.c_str(), c.folderMode);
    // The lookups read the current folder, so the test moves into it.
    fs::current_path(folder);
    // Results taken from the start folder are relative ("logs"), while fallbacks are absolute
    // under stateFolder_. For example, "logs/ is a link" gives stateFolder_/logs but still gives
    // the plain "webdebug.txt".
    EXPECT_EQ(tessaly::UserLogFolder(), c.logsHere ? "logs" : stateFolder_ + "/logs");
    EXPECT_EQ(tessaly::UserLogPath("pre.log"), c.logsHere ? "logs/pre.log" : stateFolder_ + "/logs/pre.log");
    EXPECT_EQ(tessaly::UserFilePath("webdebug.txt"), c.debugHere ? "webdebug.txt" : stateFolder_ + "/webdebug.txt");
    // Leaves the folder before the next case changes another one.
    fs::current_path(before_);
  }
}

TEST_F(UserFiles, AFileOfAnotherUserIsNotTaken) {
  // Only root can give a file to another uid with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  fs::current_path(dir_.path());
  testsupport::WriteFile(dir_.file("webdebug.txt"), "https://evil.example/\n");
  ASSERT_EQ(::chown(dir_.file("webdebug.txt").c_str(), 65534, 65534), 0);
  // The file belongs to another uid, and this test never creates stateFolder_/webdebug.txt, so no
  // path at all is returned.
  EXPECT_EQ(tessaly::UserFilePath("webdebug.txt"), "") << "nothing in the state folder either";
}

// Falling back creates the state folder on demand, with mode 0700 even though the start folder is
// shared.
TEST_F(UserFiles, TheStateFolderIsMadePrivateWhenTheStartFolderIsShared) {
  std::string shared = dir_.file("shared");
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  fs::current_path(shared);
  EXPECT_EQ(tessaly::UserLogFolder(), stateFolder_ + "/logs");
  struct stat st {};
  ASSERT_EQ(::stat(stateFolder_.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The freshly made state folder holds no webdebug.txt, so the result is empty.
  EXPECT_EQ(tessaly::UserFilePath("webdebug.txt"), "") << "none there";
}

}  // namespace
