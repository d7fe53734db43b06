/*
 * Tests the release of embedded files and the unpacking of archives. Embedded content is looked up
 * by set and name (FindEmbedded) and written out by the ReleaseEmbed family. ReleaseEmbedMd5Check
 * rewrites a file only when its bytes differ. Archives are built with GNU tar or by hand as gzip
 * streams, then given to ExtractFile, which unpacks into a new private folder beside the archive.
 * Bounds on the entry count and declared size (see ParseArchiveListing) are checked before
 * anything is written, and a failure removes partial output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Builds the string from e->data as a C string, so the content ends at its first NUL byte. An
// unknown name gives an empty string.
std::string embedded(const char* set, const char* path) {
  const EmbeddedEntry* e = FindEmbedded(set, path);
  return e ? std::string(e->data) : std::string();
}

// ---- releasing embedded files ----

TEST(ReleaseEmbed, IntoAMissingFolderKeepsTheNamesFolders) {
  testsupport::TempDir dir;
  // The embedded name's own folder ("web/") is kept under the target, and the missing folders
  // "new/deeper" are created.
  auto r = ReleaseEmbedToDir("web/index.html", dir.file("new/deeper"));
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, dir.file("new/deeper/web/index.html"));
  // Guards the comparison below from passing with two empty strings.
  EXPECT_FALSE(embedded("web", "index.html").empty());
  EXPECT_EQ(testsupport::ReadFile(r.value), embedded("web", "index.html"));
}

TEST(ReleaseEmbed, UnknownNameIsNotFoundAndCreatesNothing) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* err;
  };
  // The cases are a known set with an unknown file, an unknown set, and a name with no '/'. The
  // message names the part after the slash, or the whole name when there is none.
  for (Case c :
       {Case{"web/prnmgr.vbs", "open prnmgr.vbs: file does not exist"},
        Case{"nosuchset/x", "open x: file does not exist"}, Case{"noslash", "open noslash: file does not exist"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReleaseEmbed(c.name, dir.file("out")).text(), c.err);
    // A failed release must not leave the destination behind.
    EXPECT_FALSE(fs::exists(dir.file("out")));
  }
  // An Error tests true when it holds a failure, so this expects ReleaseEmbedFs to fail.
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
  // Identical bytes are left alone. Any difference, even one extra byte, and a missing file both
  // lead to a rewrite and the "file mismatch" log line.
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
      // Backdates the file by a day, so a rewrite shows up as a changed modification time even
      // where timestamps are coarse.
      fs::last_write_time(dest, fs::file_time_type::clock::now() - std::chrono::hours(24));
    }
    auto before = c.present ? fs::last_write_time(dest) : fs::file_time_type{};
    // Records the log length, so only lines written by this call are searched.
    size_t logBefore = tessaly::LogTail().size();
    ASSERT_TRUE(ReleaseEmbedMd5Check("web", "index.html", dest).ok());
    EXPECT_EQ(testsupport::ReadFile(dest), content);
    // std::min keeps substr from throwing std::out_of_range if the tail has become shorter than it
    // was.
    std::string logged = tessaly::LogTail().substr(std::min(logBefore, tessaly::LogTail().size()));
    EXPECT_EQ(logged.find("file mismatch, releasing.. index.html") != std::string::npos, c.rewritten) << logged;
    if (c.present) {
      EXPECT_EQ(fs::last_write_time(dest) != before, c.rewritten);
    }
  }
  // An unknown embedded name is an error, and no file is created.
  EXPECT_TRUE(ReleaseEmbedMd5Check("web", "missing.js", dir.file("m")));
  EXPECT_FALSE(fs::exists(dir.file("m")));
}

TEST(Md5sumReader, DigestsTheWholeStream) {
  std::istringstream empty(""), big(std::string(100000, 'a'));
  EXPECT_EQ(Md5sumReader(empty), "d41d8cd98f00b204e9800998ecf8427e");
  // Compared with Md5sum over the same 100000 bytes, so a reader that stopped early would give a
  // different digest.
  EXPECT_EQ(Md5sumReader(big), tessaly::Md5sum(std::string(100000, 'a')));
}

// ---- archive extraction ----

// Builds a tar archive with GNU tar (names kept as given with -P).
void tarOf(const std::string& archive, const std::string& dir, const std::vector<std::string>& args) {
  // Here -c creates, -P keeps names as given (even absolute or with ".."), and -f names the
  // archive. -C makes the names that follow relative to dir, so extra options such as --transform
  // go after it.
  std::vector<std::string> argv{"-cPf", archive, "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = ProcessExec("tar", argv);
  ASSERT_TRUE(r.err.ok()) << r.output;
}

// The folders beside an archive, other than the archive itself.
std::vector<std::string> foldersBeside(const std::string& dir) {
  // Only folders are listed, so the archive file itself never counts. An empty result means
  // ExtractFile left no output folder.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory()) out.push_back(e.path().filename());
  return out;
}

TEST(ExtractFile, UnpacksIntoAFreshPrivateFolderOnEachRun) {
  testsupport::TempDir dir;
  fs::create_directories(dir.file("src/sub"));
  testsupport::WriteFile(dir.file("src/sub/a.inf"), "driver");
  tarOf(dir.file("drv.tar"), dir.file("src"), {"sub"});
  // A folder under the old fixed name, as someone else could make it first.
  fs::create_directories(dir.file("drv.tar.d/sub"));
  testsupport::WriteFile(dir.file("drv.tar.d/sub/a.inf"), "planted");
  ::chmod(dir.file("drv.tar.d").c_str(), 0777);
  std::vector<std::string> seen;
  // Two runs show that every run gets a folder of its own.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto r = ExtractFile(dir.file("drv.tar"));
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(fs::path(r.value).parent_path(), fs::path(dir.path()));
    EXPECT_NE(r.value, dir.file("drv.tar.d"));
    struct stat st {};
    // lstat is used rather than stat, so a link in place of the folder would fail the S_ISDIR
    // check.
    ASSERT_EQ(::lstat(r.value.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(testsupport::ReadFile(r.value + "/sub/a.inf"), "driver");
    // The first run's copy is changed, so the checks below show the second run neither reused nor
    // overwrote it.
    testsupport::WriteFile(r.value + "/sub/a.inf", "changed");
    seen.push_back(r.value);
  }
  EXPECT_NE(seen[0], seen[1]) << "a second run never reuses the first one's folder";
  EXPECT_EQ(testsupport::ReadFile(seen[0] + "/sub/a.inf"), "changed");
  EXPECT_EQ(testsupport::ReadFile(dir.file("drv.tar.d/sub/a.inf")), "planted");
}

// A gzip stream of nothing whose trailer declares `size` bytes (its CRC is wrong
// for any content, so unpacking it fails once it has begun writing).
std::string gzipDeclaring(uint32_t size) {
  // Sixteen fixed header and body bytes; the trailer's size field is appended below.
  std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x01\x00\x00\x00", 16);
  // Appends size least significant byte first. For example, 5 gives the bytes 05 00 00 00.
  for (int i = 0; i < 4; ++i) gz += static_cast<char>((size >> (8 * i)) & 0xff);
  return gz;
}

TEST(ExtractFile, AnArchiveDeclaringMoreThanTheBoundIsRefusedWithNothingWritten) {
  testsupport::TempDir dir;
  // Declares 0xffffffff bytes, which is past the size bound.
  testsupport::WriteFile(dir.file("big.gz"), gzipDeclaring(0xffffffffu));
  fs::create_directories(dir.file("many"));
  // Counting from 0 to kMaxArchiveEntries inclusive makes one file more than the limit, before
  // even counting the "." entry.
  for (uint64_t i = 0; i <= kMaxArchiveEntries; ++i) testsupport::WriteFile(dir.file("many/" + std::to_string(i)), "");
  tarOf(dir.file("many.tar"), dir.file("many"), {"."});
  // The source folder is removed, so foldersBeside sees only what extraction might leave.
  fs::remove_all(dir.file("many"));
  for (const char* name : {"big.gz", "many.tar"}) {
    SCOPED_TRACE(name);
    auto r = ExtractFile(dir.file(name));
    EXPECT_EQ(r.value, "");
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(r.err.text().rfind("archive too large: ", 0), 0u) << r.err.text();
    EXPECT_TRUE(foldersBeside(dir.path()).empty()) << "nothing written";
  }
}

TEST(ExtractFile, AFailurePartWayRemovesWhatItWrote) {
  testsupport::TempDir dir;
  // Declares only 5 bytes, which is within the bound, so unpacking begins and then fails on the
  // trailer check.
  testsupport::WriteFile(dir.file("bad.gz"), gzipDeclaring(5));
  auto r = ExtractFile(dir.file("bad.gz"));
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(r.err.text().rfind("archive: ", 0), 0u) << r.err.text();
  EXPECT_TRUE(foldersBeside(dir.path()).empty());
}

TEST(ExtractFile, AnArchiveNamedLikeASwitchIsStillTheArchive) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("a.txt"), "x");
  // The archive's name begins with '-'.
  tarOf(dir.file("-x.tar"), dir.path(), {"a.txt"});
  const fs::path was = fs::current_path();
  // Run from the archive's folder, so the name reaches ExtractFile as the bare "-x.tar".
  fs::current_path(dir.path());
  auto r = ExtractFile("-x.tar");
  fs::current_path(was);
  ASSERT_TRUE(r.ok()) << r.err.text();
  // r.value is joined onto the folder, so the check holds whether the returned path is relative or
  // absolute.
  EXPECT_EQ(testsupport::ReadFile((fs::path(dir.path()) / r.value / "a.txt").string()), "x");
}

TEST(ArchiveListing, CountsEntriesAndAddsTheirSizesAfterTheArchivesOwnProperties) {
  // Lines before "----------" describe the archive itself, so its Physical Size of 900 is ignored.
  // The entries after it are sub (0), sub/a.ppd (1200) and b (34), which gives 3 entries and 1234
  // bytes.
  const std::string listing =
      "Listing archive: d.7z\n\n--\nPath = d.7z\nType = 7z\nPhysical Size = 900\n\n----------\n"
      "Path = sub\nSize = 0\nFolder = +\n\nPath = sub/a.ppd\nSize = 1200\n\nPath = b\nSize = 34\n";
  auto l = ParseArchiveListing(listing);
  EXPECT_EQ(l.entries, 3u);
  EXPECT_EQ(l.bytes, 1234u);
  // A size too large to read saturates at UINT64_MAX instead of wrapping, and adding b's 5 bytes
  // does not bring it back down.
  auto huge = ParseArchiveListing("----------\nPath = a\nSize = 99999999999999999999999\nPath = b\nSize = 5\n");
  EXPECT_EQ(huge.bytes, UINT64_MAX) << "a size past reading counts as past every bound";
}

TEST(ExtractFile, NotAnArchiveGivesTheExtractorsMessage) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("page.7z"), "<html>404 page not found</html>");
  auto r = ExtractFile(dir.file("page.7z"));
  EXPECT_EQ(r.value, "");
  // The error text must name the file the extractor could not read.
  EXPECT_NE(r.err.text().find("page.7z"), std::string::npos) << r.err.text();
  auto missing = ExtractFile(dir.file("none.7z"));
  // A missing archive is also an error.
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
  // --transform renames f.txt inside the archive to a name meant to land in `outside`. The link
  // cases first store the link, then store a file under the link's name.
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
    auto r = ExtractFile(archive);  // may succeed or refuse; either way nothing may land outside
    // Checked before the success test, because a refused archive must not have written anything
    // either.
    EXPECT_TRUE(fs::is_empty(outside));
    if (!r.ok()) continue;
    // Any link kept in the output must resolve inside it. weakly_canonical follows links that
    // exist.
    for (const auto& e : fs::recursive_directory_iterator(r.value)) {
      if (!e.is_symlink()) continue;
      auto target = fs::weakly_canonical(e.path());
      // The trailing '/' stops a sibling folder whose name merely starts the same way from
      // passing.
      EXPECT_EQ(target.string().rfind(r.value + "/", 0), 0u) << e.path() << " -> " << target;
    }
  }
}

}  // namespace
