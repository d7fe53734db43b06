/*
 * Checks the process-wide logger. InitLogger points it at a file and creates missing folders.
 * logLine writes one line with a date and a time to the microsecond, followed by its values
 * separated by blanks, and keeps an in-memory copy whose last kLogTailBytes LogTail returns. A
 * file larger than 10 MiB is rotated to .bak when opened. The logger refuses to follow links or to
 * write into a folder others can write.
 */
#include "core/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/process.h"

namespace {

using tessaly::InitLogger;
using tessaly::logLine;
using tessaly::LogTail;

TEST(Logger, LineHasDateTimeWithMicrosecondsThenBlankSeparatedValues) {
  testsupport::TempDir dir;
  ASSERT_TRUE(InitLogger(dir.file("logs/a.log"), false).ok());
  std::vector<int> list = {1, 2};
  std::optional<int> absent;
  // The values print as follows: a string as is, a vector as [1 2], an empty optional as <nil>, an
  // Error as its text, and a bool as true.
  logLine("label", std::string("text"), 42, list, absent, tessaly::Error("boom"), true);
  std::string file = testsupport::ReadFile(dir.file("logs/a.log"));
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} label text 42 \[1 2\] <nil> boom true\n$)");
  EXPECT_TRUE(std::regex_match(file, re)) << file;
  EXPECT_EQ(LogTail(), file) << "the in-memory copy holds the same lines";
}

TEST(Logger, RotatesOnlyAboveTenMebibytes) {
  struct Case {
    int64_t size;
    bool rotated;
  };
  // A file of exactly 10485760 bytes (10 MiB) is kept, and one byte more triggers rotation.
  for (Case c : {Case{10485760, false}, Case{10485761, true}}) {
    SCOPED_TRACE(c.size);
    testsupport::TempDir dir;
    std::string path = dir.file("t.log");
    // The comma operator writes an empty file and then yields the path for resize_file.
    std::filesystem::resize_file(
        (testsupport::WriteFile(path, ""), path), static_cast<uintmax_t>(c.size));
    ASSERT_TRUE(InitLogger(path, false).ok());
    logLine("after");
    EXPECT_EQ(std::filesystem::exists(path + ".bak"), c.rotated);
    auto size = std::filesystem::file_size(path);
    // After rotation, the new file holds only the single line just written.
    if (c.rotated)
      EXPECT_LT(size, 100u);
    else
      EXPECT_GT(size, static_cast<uintmax_t>(c.size));
  }
}

TEST(Logger, TailIsTheLastBytesOfTheCopy) {
  testsupport::TempDir dir;
  ASSERT_TRUE(InitLogger(dir.file("t.log"), false).ok());
  // The check below holds only if the lines written exceed kLogTailBytes, so that the tail is cut
  // from the full copy.
  for (int i = 0; i < 3000; ++i) logLine("filler line", i, std::string(60, 'x'));
  std::string tail = LogTail();
  ASSERT_EQ(tail.size(), tessaly::kLogTailBytes);
  std::string file = testsupport::ReadFile(dir.file("t.log"));
  EXPECT_EQ(tail, file.substr(file.size() - tessaly::kLogTailBytes));
}

TEST(Logger, ConcurrentLinesStayWhole) {
  testsupport::TempDir dir;
  ASSERT_TRUE(InitLogger(dir.file("t.log"), false).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logLine("worker", t, std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::string file = testsupport::ReadFile(dir.file("t.log"));
  // Each line is the date, the time, "worker", the thread digit and 100 copies of one letter. The
  // backreference fails on any line mixed with another thread's text.
  std::regex line(R"(^\S+ \S+ worker (\d) ([a-h])\2{99}$)");
  std::istringstream in(file);
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ASSERT_TRUE(std::regex_match(l, line)) << l;
    ++count;
  }
  // Eight threads writing 200 lines each give 1600 lines.
  EXPECT_EQ(count, 1600);
}

TEST(Logger, UnopenableFileKeepsPreviousDestination) {
  testsupport::TempDir dir;
  ASSERT_TRUE(InitLogger(dir.file("first.log"), false).ok());
  testsupport::WriteFile(dir.file("blocker"), "");
  // A path under a regular file cannot be opened, and the failed call leaves the earlier file as
  // the destination.
  EXPECT_FALSE(InitLogger(dir.file("blocker/x.log"), false).ok());
  logLine("still here");
  EXPECT_NE(testsupport::ReadFile(dir.file("first.log")).find("still here"), std::string::npos);
}

// A log folder someone else could write, or a log name planted as a link,
// never takes the log's writes elsewhere; rotation stays in the folder.
TEST(Logger, NeverFollowsALinkOutOfItsFolderNorWritesAFolderOthersCanWrite) {
  struct Case {
    const char* name;
    void (*prepare)(const testsupport::TempDir& d, const std::string& victim);
    bool opens;
  } const cases[] = {
      {"the log is a link",
       [](const testsupport::TempDir& d, const std::string& victim) {
         std::filesystem::create_directories(d.file("logs"));
         std::filesystem::create_symlink(victim, d.file("logs/t.log"));
       },
       false},
      {"the folder is a link",
       [](const testsupport::TempDir& d, const std::string&) {
         std::filesystem::create_directories(d.file("elsewhere"));
         std::filesystem::create_symlink(d.file("elsewhere"), d.file("logs"));
       },
       false},
      {"others may write the folder",
       [](const testsupport::TempDir& d, const std::string&) {
         std::filesystem::create_directories(d.file("logs"));
         ::chmod(d.file("logs").c_str(), 01777);
       },
       false},
      {"a large log rotates onto a .bak link without following it",
       [](const testsupport::TempDir& d, const std::string& victim) {
         std::filesystem::create_directories(d.file("logs"));
         testsupport::WriteFile(d.file("logs/t.log"), "");
         std::filesystem::resize_file(d.file("logs/t.log"), static_cast<uintmax_t>(tessaly::kLogRotateBytes + 1));
         std::filesystem::create_symlink(victim, d.file("logs/t.log.bak"));
       },
       true},
  };
  // Each case gets its own folder, and the victim file must keep its text whatever happens.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string victim = dir.file("victim.txt");
    testsupport::WriteFile(victim, "mine\n");
    c.prepare(dir, victim);
    tessaly::Error e = InitLogger(dir.file("logs/t.log"), false);
    // Only the rotation case opens. There the .bak link is replaced by a regular file holding the
    // old log, instead of the old log being written through the link.
    EXPECT_EQ(e.ok(), c.opens) << e.text();
    logLine("a line");
    EXPECT_EQ(testsupport::ReadFile(victim), "mine\n");
    // Nothing may appear in the folder a linked log folder points to.
    EXPECT_TRUE(!std::filesystem::exists(dir.file("elsewhere")) || std::filesystem::is_empty(dir.file("elsewhere")));
    if (c.opens) {
      EXPECT_FALSE(std::filesystem::is_symlink(dir.file("logs/t.log.bak")));
      EXPECT_EQ(std::filesystem::file_size(dir.file("logs/t.log.bak")),
                static_cast<uintmax_t>(tessaly::kLogRotateBytes + 1));
      EXPECT_NE(testsupport::ReadFile(dir.file("logs/t.log")).find("a line"), std::string::npos);
    }
  }
  testsupport::TempDir after;
  InitLogger(after.file("after.log"), false);  // let go of the last file
}

}  // namespace
