// What root reads when a page names a driver file: only a regular file of
// bounded size inside the unpacked folder, read once.
#include "printing/driver_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "core/settings.h"
#include "printing/drivers.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using tessaly::printing::DriverFile;
using tessaly::printing::ReadDriverFile;

// A minimal PPD that has both a ModelName and a NickName. The tests expect the NickName to win,
// and they compare the bytes read with this text.
constexpr const char* kPpd = "*PPD-Adobe: \"4.3\"\n*ModelName: \"Marlin M\"\n*NickName: \"Marlin Test, 1.0\"\n";

// windowBits of 15 + 16 makes zlib write a gzip header and trailer in place of a zlib one. The
// buffer gets compressBound plus 32 bytes so that one Z_FINISH call can complete, and it is then
// cut down to total_out.
std::string gzip(const std::string& text) {
  std::string out(compressBound(text.size()) + 32, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The folder holds a link that stays inside and links that lead out, a FIFO, a directory named
// like a PPD, and a file one byte over kMaxDriverFileBytes.
TEST(ReadDriverFile, OnlyARegularFileOfBoundedSizeInsideTheFolder) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("drv.d");
  fs::create_directories(folder + "/sub");
  testsupport::WriteFile(folder + "/sub/good.ppd", kPpd);
  testsupport::WriteFile(dir.file("outside.ppd"), kPpd);
  fs::create_symlink(dir.file("outside.ppd"), folder + "/out.ppd");
  fs::create_symlink("sub/good.ppd", folder + "/in.ppd");
  // up points at the temporary folder above, so up/outside.ppd is read outside the folder even
  // though its text starts with the folder.
  fs::create_symlink(dir.path(), folder + "/up");
  ASSERT_EQ(::mkfifo((folder + "/fifo.ppd").c_str(), 0644), 0);
  testsupport::WriteFile(folder + "/big.ppd", std::string(tessaly::printing::kMaxDriverFileBytes + 1, 'x'));
  fs::create_directory(folder + "/dir.ppd");

  // Missing files, inside or outside, get the same message as paths that escape, so the error does
  // not tell a missing file apart from an outside one.
  const std::string outside = "is not a file inside " + folder;
  struct Case {
    const char* name;
    std::string path;  // as the bridge row joins it
    std::string err;   // a part of the error; empty: read
  };
  // The FIFO case can only finish if the type is reported without blocking on an open that has no
  // writer.
  const Case cases[] = {
      {"a good PPD", folder + "/sub/good.ppd", ""},
      {"a link that stays inside", folder + "/in.ppd", ""},
      {"dot-dot out of the folder", folder + "/../outside.ppd", outside},
      {"dot-dot to a system file", folder + "/../../../../../../etc/passwd", outside},
      {"an absolute path elsewhere", "/etc/passwd", outside},
      {"a link out of the folder", folder + "/out.ppd", outside},
      {"a folder link out of the folder", folder + "/up/outside.ppd", outside},
      {"a missing file says the same", folder + "/none.ppd", outside},
      {"a missing file outside says the same", "/root/none/none.ppd", outside},
      {"a FIFO, without waiting", folder + "/fifo.ppd", "is not a regular file"},
      {"a folder", folder + "/dir.ppd", "is not a regular file"},
      {"a file too large", folder + "/big.ppd", "is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadDriverFile(folder, c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.err.text();
      EXPECT_EQ(r.value.bytes, kPpd);
      // The direct path and the in.ppd link both report the canonical path of sub/good.ppd,
      // because the link is resolved.
      EXPECT_EQ(r.value.path, fs::canonical(folder + "/sub/good.ppd").string());
    } else {
      EXPECT_NE(r.err.text().find(c.err), std::string::npos) << r.err.text();
      EXPECT_TRUE(r.value.bytes.empty());
    }
  }
  // Without a folder the working folder is the folder.
  std::string cwd = fs::current_path();
  // With an empty folder, relative paths are judged against the working folder, so the test moves
  // into the folder and back again.
  ASSERT_EQ(::chdir(folder.c_str()), 0);
  EXPECT_TRUE(ReadDriverFile("", "sub/good.ppd").ok());
  EXPECT_FALSE(ReadDriverFile("", "../outside.ppd").ok());
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// NickName is preferred. ModelName is used when it is the only name, even with CRLF line ends.
// Gzip input is unpacked first, and each refused input gives the same not-a-PPD message with its
// path.
TEST(PpdNickName, ReadsPlainAndCompressedPpdsAndRefusesOtherFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string nick;  // empty: refused
  };
  const Case cases[] = {
      {"plain", kPpd, "Marlin Test, 1.0"},
      {"gzip", gzip(kPpd), "Marlin Test, 1.0"},
      {"model name only", "*PPD-Adobe: \"4.3\"\r\n*ModelName: \"Only Model\"\r\n", "Only Model"},
      {"not a PPD", "root:x:0:0:root:/root:/bin/bash\n", ""},
      {"gzip of something else", gzip("hello\n"), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nick = tessaly::printing::PpdNickName(DriverFile{"/x/" + std::string(c.name), c.bytes});
    if (c.nick.empty()) {
      EXPECT_EQ(nick.err.text(), "not a PPD file: /x/" + std::string(c.name));
    } else {
      EXPECT_EQ(nick.value, c.nick) << nick.err.text();
    }
  }
}

// A given name has its space turned into an underscore. An empty name falls back to the NickName,
// where the comma and the space of Marlin Test, 1.0 each become an underscore. A .gz source keeps
// its suffix and its compressed bytes, and the first file must have mode 0644.
TEST(InstallDriver, WritesTheBytesReadOnceAndNeverFollowsALinkInTheDriverFolder) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("victim"), "untouched");
  auto& s = tessaly::Settings::get();
  s.set("printerDriverDir", dir.file("ppd"));
  DriverFile plain{"/src/a.ppd", kPpd}, packed{"/src/b.ppd.gz", gzip(kPpd)};
  ASSERT_TRUE(tessaly::printing::InstallDriver("Marlin M", plain).ok());
  EXPECT_EQ(testsupport::ReadFile(dir.file("ppd/Marlin_M.ppd")), kPpd);
  EXPECT_EQ(fs::status(dir.file("ppd/Marlin_M.ppd")).permissions() & fs::perms::all, fs::perms(0644));
  ASSERT_TRUE(tessaly::printing::InstallDriver("", packed).ok());
  EXPECT_EQ(testsupport::ReadFile(dir.file("ppd/Marlin_Test__1.0.ppd.gz")), packed.bytes);

  // A link already standing at the target name makes the install fail, and the file it points to
  // keeps its text.
  fs::create_symlink(dir.file("victim"), dir.file("ppd/Evil.ppd"));
  EXPECT_FALSE(tessaly::printing::InstallDriver("Evil", plain).ok());
  EXPECT_EQ(testsupport::ReadFile(dir.file("victim")), "untouched");
  // load brings back the stored settings, which drops the printerDriverDir set above.
  s.load();
}

TEST(InstallDriver, MakesAndClosesTheDriverFolderWithoutFollowingALinkOnItsPath) {
  // Root makes the folder and chmods it: a link anywhere on the way (the
  // folder itself, or one above it) leads nowhere.
  testsupport::TempDir dir;
  // elsewhere is made 0700 so that any chmod going through a link would show up as a changed mode.
  fs::create_directories(dir.file("elsewhere"));
  ::chmod(dir.file("elsewhere").c_str(), 0700);
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("linked"));
  auto& s = tessaly::Settings::get();
  DriverFile plain{"/src/a.ppd", kPpd};
  // A linked driver folder and a link above it are both refused. elsewhere is left empty and its
  // mode is unchanged.
  for (const char* folder : {"linked", "linked/ppd"}) {
    SCOPED_TRACE(folder);
    s.set("printerDriverDir", dir.file(folder));
    EXPECT_FALSE(tessaly::printing::InstallDriver("Marlin M", plain).ok());
    EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
    EXPECT_EQ(fs::status(dir.file("elsewhere")).permissions() & fs::perms::all, fs::perms(0700));
  }
  // A new folder several levels down is made and opened to the scheduler.
  const mode_t oldMask = ::umask(077);
  s.set("printerDriverDir", dir.file("a/b/ppd"));
  EXPECT_TRUE(tessaly::printing::InstallDriver("Marlin M", plain).ok());
  EXPECT_EQ(testsupport::ReadFile(dir.file("a/b/ppd/Marlin_M.ppd")), kPpd);
  EXPECT_EQ(fs::status(dir.file("a/b/ppd")).permissions() & fs::perms::all, fs::perms(0755));
  ::umask(oldMask);
  s.load();
}

}  // namespace
