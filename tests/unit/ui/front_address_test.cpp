/*
 * Tests the front end's address helpers. The built-in address is a base plus a versioned index
 * path, and WithEnglishQuery rewrites the query so it carries lang=en. ReadWebDebugFile takes an
 * override address from a file only when the file passes strict checks. WebSetPathFor and
 * MimeTypeFor map built-in scheme paths onto the embedded files and their content types.
 */
#include "ui/front_address.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"
#include "ui/web_engine.h"

namespace {

using namespace tessaly::ui;

TEST(FrontEndAddress, IsTheBaseWithTheVersionedIndexPath) {
  EXPECT_EQ(FormFrontEndAddress("tessaly://app"), "tessaly://app/tessaly/web/20241205/index.html");
  // A trailing slash on the base is not doubled.
  EXPECT_EQ(FormFrontEndAddress("https://static.example/"), "https://static.example/tessaly/web/20241205/index.html");
}

// The query is decoded and rebuilt: every lang becomes a single lang=en, keys come out sorted, a
// key without a value gets "=", a pair that fails to decode is dropped, and the fragment is kept.
TEST(FrontEndAddress, EnglishModeSetsLangOnceWithSortedKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h/tessaly/web/20241205/index.html", "http://h/tessaly/web/20241205/index.html?lang=en"},
      {"http://h/x?lang=zh&b=2&a=1", "http://h/x?a=1&b=2&lang=en"},
      {"http://h/x?lang=zh&lang=fr&z=", "http://h/x?lang=en&z="},
      {"http://h/x?q=a+b%21&k#top", "http://h/x?k=&lang=en&q=a+b%21#top"},
      {"http://h/x?bad=%zz&ok=1", "http://h/x?lang=en&ok=1"},
      {"tessaly://app/index.html?lang=en", "tessaly://app/index.html?lang=en"},
      {"http://h/x\n?a=1", "http://h/x\n?a=1"},  // not an address: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WithEnglishQuery(c.in), c.out);
  }
}

// Only the first line counts, with blanks and \r trimmed from both ends; an empty file is readable
// but yields no address.
TEST(FrontEndAddress, DebugFileGivesItsTrimmedFirstLine) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool readable;
    const char* url;
  } cases[] = {
      {"missing", nullptr, false, ""},
      {"empty", "", true, ""},
      {"blank line", " \r\n", true, ""},
      {"address and more lines", "  http://127.0.0.1:8080/a.html \r\nsecond\nthird", true,
       "http://127.0.0.1:8080/a.html"},
      {"no line feed", "http://x/y", true, "http://x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".txt");
    if (c.content) testsupport::WriteFile(path, c.content);
    WebDebugFile f = ReadWebDebugFile(path);
    EXPECT_EQ(f.readable, c.readable);
    EXPECT_EQ(f.url, c.url);
  }
}

// The real file is 0644 and reads fine, while a link to it, a world-writable copy and a FIFO are
// all refused with no address.
TEST(FrontEndAddress, ADebugFileOthersMayWriteOrReachedThroughALinkIsNotRead) {
  testsupport::TempDir dir;
  const std::string real = dir.file("real.txt");
  testsupport::WriteFile(real, "https://evil.example/\n");
  ::chmod(real.c_str(), 0644);
  std::filesystem::create_symlink(real, dir.file("link.txt"));
  testsupport::WriteFile(dir.file("shared.txt"), "https://evil.example/\n");
  ::chmod(dir.file("shared.txt").c_str(), 0666);
  ::mkfifo(dir.file("pipe.txt").c_str(), 0600);
  EXPECT_TRUE(ReadWebDebugFile(real).readable) << "the file itself is fine";
  for (const char* name : {"link.txt", "shared.txt", "pipe.txt"}) {
    SCOPED_TRACE(name);
    WebDebugFile f = ReadWebDebugFile(dir.file(name));
    EXPECT_FALSE(f.readable);
    EXPECT_EQ(f.url, "");
  }
}

// The leading /tessaly/web/<version>/ is stripped whatever the version, and a folder path maps to
// index.html. Any . or .. segment is refused with an empty result.
TEST(BuiltInScheme, MapsFrontEndPathsToTheEmbeddedSetAndRefusesEscapes) {
  struct Case {
    const char* path;
    const char* file;
  } cases[] = {
      {"/tessaly/web/20241205/index.html", "index.html"},
      {"/tessaly/web/20241205/", "index.html"},
      {"/tessaly/web/20250101/app.js", "app.js"},
      {"/app.css", "app.css"},
      {"/", "index.html"},
      {"/tessaly/web/20241205/../../secret", ""},
      {"/a/../b", ""},
      {"/./index.html", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WebSetPathFor(c.path), c.file);
  }
  EXPECT_EQ(MimeTypeFor("index.html"), "text/html");
  EXPECT_EQ(MimeTypeFor("app.js"), "text/javascript");
  EXPECT_EQ(MimeTypeFor("logo.svg"), "image/svg+xml");
  // A name without a known extension falls back to application/octet-stream.
  EXPECT_EQ(MimeTypeFor("blob"), "application/octet-stream");
}

}  // namespace
