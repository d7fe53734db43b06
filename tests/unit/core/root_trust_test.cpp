// What root takes from the user it works for: the settings it reads, the
// environment it keeps and the folder it logs into.
#include "core/root_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/logger.h"
#include "core/settings.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A uid other than root's, used to hand files and folders to someone else.
constexpr uid_t kOtherUser = 65534;

TEST(ElevatedForUser, OnlyRootStartedThroughPkexecByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "a check of root's own";
  struct Case {
    const char* pkexecUid;  // nullptr: unset
    bool elevated;
  };
  // The result is elevated only when PKEXEC_UID holds a uid that is not empty and not 0.
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1000", true}, {"65534", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkexecUid ? c.pkexecUid : "(unset)");
    // The unset case is first set empty and then removed, so that ScopedEnv still restores the
    // variable's earlier value when it goes out of scope.
    testsupport::ScopedEnv uid("PKEXEC_UID", c.pkexecUid ? c.pkexecUid : "");
    if (!c.pkexecUid) unsetenv("PKEXEC_UID");
    EXPECT_EQ(tessaly::ElevatedForUser(), c.elevated);
  }
}

TEST(ElevatedForUser, DropsTheUsersSettingsAndTemporaryFolderFromTheEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "a check of root's own";
  testsupport::ScopedEnv a("TESSALY_SPOOLER_CONTROL", "/tmp/x"), b("TESSALY_SETTINGS", "/tmp/s.json"),
      c("TMPDIR", "/tmp/u"), d("DISPLAY", ":5"), e("PKEXEC_UID", "1000");
  // Only the listed variables are removed, while DISPLAY and PKEXEC_UID stay.
  tessaly::DropUserEnvironment();
  for (const char* gone : {"TESSALY_SPOOLER_CONTROL", "TESSALY_SETTINGS", "TMPDIR"})
    EXPECT_EQ(std::getenv(gone), nullptr) << gone;
  EXPECT_STREQ(std::getenv("DISPLAY"), ":5");
  EXPECT_STREQ(std::getenv("PKEXEC_UID"), "1000");
}

// ---- root's settings file ----

TEST(RootSettings, OnlyAFileThatOnlyRootCanHaveWrittenIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own and hand out files";
  testsupport::TempDir dir;
  const std::string good = R"({"printerDriverDir":"/root-chosen"})";
  struct Case {
    const char* name;
    std::function<std::string(const std::string& folder)> make;  // returns the path to read
    bool read;                                                    // the file's value is taken
    bool refused;                                                 // an error is reported
  };
  // A file is read only when it is root's own regular file, is not a link, is not writable by
  // others, sits in a folder others cannot write, and is no larger than kMaxSettingsBytes. A
  // missing file or missing folder is not an error, and the default stays.
  const Case cases[] = {
      {"root's 0644 file", [&](const std::string& f) { WriteFile(f + "/s.json", good); return f + "/s.json"; }, true,
       false},
      {"missing file",
       [&](const std::string& f) { return f + "/none.json"; }, false, false},
      {"missing folder", [&](const std::string& f) { return f + "/no/s.json"; }, false, false},
      {"writable by others",
       [&](const std::string& f) {
         WriteFile(f + "/s.json", good);
         ::chmod((f + "/s.json").c_str(), 0666);
         return f + "/s.json";
       },
       false, true},
      {"a user's file",
       [&](const std::string& f) {
         WriteFile(f + "/s.json", good);
         EXPECT_EQ(::chown((f + "/s.json").c_str(), kOtherUser, kOtherUser), 0);
         return f + "/s.json";
       },
       false, true},
      {"a link to root's file",
       [&](const std::string& f) {
         WriteFile(f + "/real.json", good);
         fs::create_symlink(f + "/real.json", f + "/s.json");
         return f + "/s.json";
       },
       false, true},
      {"a folder others may write",
       [&](const std::string& f) {
         WriteFile(f + "/s.json", good);
         ::chmod(f.c_str(), 01777);
         return f + "/s.json";
       },
       false, true},
      {"a FIFO", [&](const std::string& f) { ::mkfifo((f + "/s.json").c_str(), 0644); return f + "/s.json"; }, false,
       true},
      {"a huge file",
       [&](const std::string& f) {
         WriteFile(f + "/s.json", std::string(tessaly::kMaxSettingsBytes + 1, ' '));
         return f + "/s.json";
       },
       false, true},
  };
  auto& s = tessaly::Settings::get();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string folder = dir.file(std::to_string(i));
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    tessaly::Error err = s.loadRootOnly(c.make(folder));
    // The Error tests true when it holds an error.
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.text();
    // Every case other than the first shows the default, even right after the first case read
    // /root-chosen, so each loadRootOnly starts over from the defaults.
    EXPECT_EQ(s.text("printerDriverDir"), c.read ? "/root-chosen" : "/usr/local/share/ppd/tessaly");
  }
  // A reload from the usual sources, so that later tests do not see root-only settings.
  s.load();
}

// ---- root's log folder ----

TEST(RootLogger, WritesOnlyIntoAFolderOfRootsWithoutFollowingLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own and hand out folders";
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  struct Case {
    const char* name;
    std::function<void(const std::string& logDir)> prepare;
    bool ok;
  };
  const std::string victim = dir.file("victim");
  const Case cases[] = {
      {"made when missing", [](const std::string&) {}, true},
      {"root's existing folder", [](const std::string& d) { fs::create_directory(d); }, true},
      {"a user's folder",
       [](const std::string& d) {
         fs::create_directory(d);
         EXPECT_EQ(::chown(d.c_str(), kOtherUser, kOtherUser), 0);
       },
       false},
      {"a folder others may write",
       [](const std::string& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 01777);
       },
       false},
      {"the folder is a link",
       [&](const std::string& d) {
         fs::create_directory(d + "-real");
         fs::create_symlink(d + "-real", d);
       },
       false},
      {"the file is a link",
       [&](const std::string& d) {
         fs::create_directory(d);
         fs::create_symlink(victim, d + "/worker.log");
       },
       false},
      {"the file is a FIFO",
       [&](const std::string& d) {
         fs::create_directory(d);
         ::mkfifo((d + "/worker.log").c_str(), 0640);
       },
       false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    WriteFile(victim, "untouched");
    std::string logDir = dir.file("logs" + std::to_string(i));
    c.prepare(logDir);
    // The folder and the file name are given separately, so the checks apply to each.
    tessaly::Error err = tessaly::InitRootLogger(logDir, "worker.log", false);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    // The line is logged even after a refusal, and the victim must stay untouched.
    tessaly::logLine("probe line", i);
    EXPECT_EQ(ReadFile(victim), "untouched");
    if (c.ok) {
      struct stat st {};
      ASSERT_EQ(::stat((logDir + "/worker.log").c_str(), &st), 0);
      // The log file is made 0640 and owned by root.
      EXPECT_EQ(st.st_mode & 0777, 0640u);
      EXPECT_EQ(st.st_uid, 0u);
      // The probe line carries the case number, so the line found comes from this case.
      EXPECT_NE(ReadFile(logDir + "/worker.log").find("probe line " + std::to_string(i)), std::string::npos);
    }
  }
  tessaly::InitLogger(dir.file("after.log"), false);  // let go of the last file
}

}  // namespace
