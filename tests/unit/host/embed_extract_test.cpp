#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "core/digest.h"
#include "core/logger.h"
#include "host/embed_release.h"
#include "host/embedded_files.h"
#include "host/extract.h"
#include "host/process.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaly::host;

std::string embedded(const char* set, const char* path) {
  const EmbeddedEntry* e = FindEmbedded(set, path);
  return e ? std::string(e->data) : std::string();
}

// ---- releasing embedded files ----

TEST(ReleaseEmbed, IntoAMissingFolderKeepsTheNamesFolders) {
  testsupport::TempDir dir;
  auto r = ReleaseEmbedToDir("web/index.html", dir.file("new/deeper"));
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, dir.file("new/deeper/web/index.html"));
  EXPECT_FALSE(embedded("web", "index.html").empty());
  EXPECT_EQ(testsupport::ReadFile(r.value), embedded("web", "index.html"));
}

TEST(ReleaseEmbed, UnknownNameIsNotFoundAndCreatesNothing) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* err;
  };
  for (Case c :
       {Case{"web/prnmgr.vbs", "open prnmgr.vbs: file does not exist"},
        Case{"nosuchset/x", "open x: file does not exist"}, Case{"noslash", "open noslash: file does not exist"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReleaseEmbed(c.name, dir.file("out")).text(), c.err);
    EXPECT_FALSE(fs::exists(dir.file("out")));
  }
  EXPECT_TRUE(ReleaseEmbedFs("web", "prnmgr.vbs", dir.file("out")));
  EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST(ReleaseEmbedMd5Check, WritesOnlyWhenTheCopyOnDiskDiffers) {
  testsupport::TempDir dir;
  const std::string content = embedded("web", "index.html");
  struct Case {
    const char* name;
    bool present;
    std::string onDisk;
    bool rewritten;
  };
  const Case cases[] = {
      {"same bytes", true, content, false},
      {"one byte longer", true, content + "x", true},
      {"missing", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dest = dir.file("index.html");
    fs::remove(dest);
    if (c.present) {
      testsupport::WriteFile(dest, c.onDisk);
      fs::last_write_time(dest, fs::file_time_type::clock::now() - std::chrono::hours(24));
    }
    auto before = c.present ? fs::last_write_time(dest) : fs::file_time_type{};
    size_t logBefore = tessaly::LogTail().size();
    ASSERT_TRUE(ReleaseEmbedMd5Check("web", "index.html", dest).ok());
    EXPECT_EQ(testsupport::ReadFile(dest), content);
    std::string logged = tessaly::LogTail().substr(std::min(logBefore, tessaly::LogTail().size()));
    EXPECT_EQ(logged.find("file mismatch, releasing.. index.html") != std::string::npos, c.rewritten) << logged;
    if (c.present) {
      EXPECT_EQ(fs::last_write_time(dest) != before, c.rewritten);
    }
  }
  EXPECT_TRUE(ReleaseEmbedMd5Check("web", "missing.js", dir.file("m")));
  EXPECT_FALSE(fs::exists(dir.file("m")));
}

TEST(Md5sumReader, DigestsTheWholeStream) {
  std::istringstream empty(""), big(std::string(100000, 'a'));
  EXPECT_EQ(Md5sumReader(empty), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5sumReader(big), tessaly::Md5sum(std::string(100000, 'a')));
}

// ---- archive extraction ----

// Builds a tar archive with GNU tar (names kept as given with -P).
void tarOf(const std::string& archive, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-cPf", archive, "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = ProcessExec("tar", argv);
  ASSERT_TRUE(r.err.ok()) << r.output;
}

TEST(ExtractFile, UnpacksIntoArchivePlusDAndOverwritesOnTheSecondRun) {
  testsupport::TempDir dir;
  fs::create_directories(dir.file("src/sub"));
  testsupport::WriteFile(dir.file("src/sub/a.inf"), "driver");
  tarOf(dir.file("drv.tar"), dir.file("src"), {"sub"});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto r = ExtractFile(dir.file("drv.tar"));
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, dir.file("drv.tar.d"));
    EXPECT_EQ(testsupport::ReadFile(dir.file("drv.tar.d/sub/a.inf")), "driver");
    testsupport::WriteFile(dir.file("drv.tar.d/sub/a.inf"), "changed");
  }
}

TEST(ExtractFile, NotAnArchiveGivesTheExtractorsMessage) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("page.7z"), "<html>404 page not found</html>");
  auto r = ExtractFile(dir.file("page.7z"));
  EXPECT_EQ(r.value, "");
  EXPECT_NE(r.err.text().find("page.7z"), std::string::npos) << r.err.text();
  auto missing = ExtractFile(dir.file("none.7z"));
  EXPECT_TRUE(missing.err);
}

TEST(ExtractFile, EntriesThatPointOutsideStayInsideTheOutputFolder) {
  testsupport::TempDir dir;
  fs::create_directories(dir.file("work/src"));
  fs::create_directories(dir.file("outside"));
  testsupport::WriteFile(dir.file("work/src/f.txt"), "payload");
  const std::string outside = dir.file("outside");
  struct Case {
    const char* name;
    std::vector<std::string> tarArgs;
  };
  // Each archive tries to put a file into `outside`.
  fs::create_symlink("../../../outside", dir.file("work/src/up"));
  fs::create_symlink(outside, dir.file("work/src/abs"));
  const Case cases[] = {
      {"dot-dot entry", {"--transform", "s,^f.txt,../../outside/rel.txt,", "f.txt"}},
      {"absolute entry", {"--transform", "s,^f.txt," + outside + "/abs.txt,", "f.txt"}},
      {"through a relative link", {"up", "--transform", "s,^f.txt,up/vialink.txt,", "f.txt"}},
      {"through an absolute link", {"abs", "--transform", "s,^f.txt,abs/vialink2.txt,", "f.txt"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = dir.file("work/evil" + std::to_string(i++) + ".tar");
    tarOf(archive, dir.file("work/src"), c.tarArgs);
    ExtractFile(archive);  // may succeed or refuse; either way nothing may land outside
    EXPECT_TRUE(fs::is_empty(outside));
    for (const auto& e : fs::recursive_directory_iterator(archive + ".d")) {
      if (!e.is_symlink()) continue;
      auto target = fs::weakly_canonical(e.path());
      EXPECT_EQ(target.string().rfind(archive + ".d", 0), 0u) << e.path() << " -> " << target;
    }
  }
}

}  // namespace
