/*
 * Tests host helpers. These are TCP probes and pickers of free addresses and ports, run against a
 * real listening socket, and the WriteCounter progress callback. They also cover desktop services:
 * saving base64 images, reading autostart entries, and opening a browser through an xdg-open found
 * on PATH. The rest covers GBK conversion and the per-process temporary folder. Listener keeps one
 * address busy for a test, and ScopedEnv undoes each environment change when it goes out of scope.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "host/desktop.h"
#include "host/download.h"
#include "host/gbk.h"
#include "host/net_probe.h"
#include "host/temp_dir.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace {

using namespace tessaly::host;

// A listener held open for one test, on ip:port (port 0: any).
class Listener {
 public:
  // With port 0 the kernel picks a free port, and getsockname reads the chosen one back. A failing
  // bind or listen is only recorded in ok_, so tests assert on ok() first.
  Listener(const char* ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port for later tests.
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// ---- probes and pickers ----

TEST(NetProbe, ReachabilityAndAvailabilityFollowAListener) {
  Listener l("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  std::string addr = "127.0.0.1:" + std::to_string(l.port());
  EXPECT_TRUE(IsReachable(addr, std::chrono::seconds(2)));
  // A host name must resolve to the same listener.
  EXPECT_TRUE(IsReachable("localhost:" + std::to_string(l.port()), std::chrono::seconds(2)));
  // No time left: no attempt, even where one would succeed.
  EXPECT_FALSE(IsReachable(addr, std::chrono::milliseconds(0)));
  EXPECT_FALSE(IsReachable(addr, std::chrono::milliseconds(-1)));
  // The address is in use, so it is not available.
  EXPECT_FALSE(IsAddrAvailable(addr));
  // One busy port makes the whole list unavailable, while an empty list has nothing busy.
  EXPECT_FALSE(isAllPortAvailable("127.0.0.1", {0, l.port()}));
  EXPECT_TRUE(isAllPortAvailable("127.0.0.1", {}));
  // These are: no port, a non-numeric port, an octet above 255, and a port above 65535.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "300.1.1.1:80", "127.0.0.1:70000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsAddrAvailable(bad));
    EXPECT_FALSE(IsReachable(bad, std::chrono::seconds(1)));
  }
}

TEST(NetProbe, PickOneValidIPWalksTheLoopbackRange) {
  Listener busy("127.8.8.2", 0);
  ASSERT_TRUE(busy.ok());
  int p = busy.port();
  struct Case {
    const char* name;
    std::vector<int> ports;
    std::vector<std::string> skip;
    std::string want;
  };
  const Case cases[] = {
      {"no ports, nothing skipped", {}, {}, "127.8.8.1"},
      {"first skipped", {p}, {"127.8.8.1"}, "127.8.8.3"},
      {"port free at the first", {p}, {}, "127.8.8.1"},
      {"skip list holds other texts", {}, {"127.8.8.01", "x"}, "127.8.8.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickOneValidIP(c.ports, c.skip), c.want);
  }
  // Every candidate skipped: 127.8.9.254 is never tried.
  std::vector<std::string> all;
  for (int third = 8; third <= 9; ++third)
    for (int last = 0; last <= 255; ++last)
      if (!(third == 8 && last == 0) && !(third == 9 && last >= 254))
        all.push_back("127.8." + std::to_string(third) + "." + std::to_string(last));
  EXPECT_EQ(all.size(), 509u);
  EXPECT_EQ(PickOneValidIP({}, all), "");
  all.pop_back();
  EXPECT_EQ(PickOneValidIP({}, all), "127.8.9.253");
}

TEST(NetProbe, PickOneValidPortNeverTriesTheEnd) {
  // Bound on all interfaces, so port b is busy whatever address the picker checks.
  Listener busy("0.0.0.0", 0);
  ASSERT_TRUE(busy.ok());
  int b = busy.port();
  // The end of the range is never tried. (b, b) is empty, (b, b+1) holds only the busy b, and a
  // reversed range finds nothing, so each gives 0.
  EXPECT_EQ(PickOneValidPort(b, b), 0);
  EXPECT_EQ(PickOneValidPort(b, b + 1), 0);
  EXPECT_EQ(PickOneValidPort(b + 1, b), 0);
  int next = PickOneValidPort(b, b + 50);
  EXPECT_GT(next, b);
  // A range of one holding a free port returns that port, which shows the start is tried.
  EXPECT_EQ(PickOneValidPort(next, next + 1), next);
}

// ---- progress counter ----

TEST(WriteCounter, ZeroTotalFollowsTheBytesAndUnknownStaysMinusOne) {
  std::vector<std::pair<int64_t, int64_t>> seen;
  // With Total 0, the first add sets Total to that chunk (3) and later adds keep it. So the
  // reports are (3, 3), then (3, 7) after 4 more bytes.
  WriteCounter zero{.Total = 0, .Wrote = 0, .UpdateCb = [&](int64_t t, int64_t w) { seen.emplace_back(t, w); }};
  zero.add(3);
  zero.add(4);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{3, 3}, {3, 7}}));
  seen.clear();
  // An unknown total of -1 is passed on unchanged.
  WriteCounter unknown{.Total = -1, .Wrote = 0, .UpdateCb = [&](int64_t t, int64_t w) { seen.emplace_back(t, w); }};
  unknown.add(5);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{-1, 5}}));
  WriteCounter silent;
  silent.add(9);
  EXPECT_EQ(silent.Total, 0) << "without a callback the total is left alone";
}

// ---- desktop services ----

TEST(SaveB64ImageDataUrl, TakesTheDataAfterTheCommaOrTheWholeText) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string url;
    bool ok;
  };
  // The text after the comma is decoded, or the whole text when there is no comma. A '*' is not
  // base64, so it gives an error and no file.
  const Case cases[] = {
      {"data URL", "data:image/png;base64,aGk=", true},
      {"bare base64", "aGk=", true},
      {"not base64", "data:image/png;base64,a*k=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("img");
    // Removes the previous case's file, so the exists check reflects this case only.
    std::remove(path.c_str());
    tessaly::Error err = SaveB64ImageDataUrl(c.url, path);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    EXPECT_EQ(std::filesystem::exists(path), c.ok);
    if (c.ok) {
      EXPECT_EQ(testsupport::ReadFile(path), "hi");
    }
  }
}

TEST(ReadAutoStart, ReadsTheExecLineOfTheUsersEntry) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.file("autostart"));
  testsupport::WriteFile(dir.file("autostart/tunnel.desktop"),
                         "[Desktop Entry]\nType=Application\nName=T\nExec=/opt/t/tunnel --quiet\n");
  testsupport::WriteFile(dir.file("autostart/noexec.desktop"), "[Desktop Entry]\nName=T\n");
  // Entries are read from <XDG_CONFIG_HOME>/autostart/<name>.desktop.
  testsupport::ScopedEnv config("XDG_CONFIG_HOME", dir.path());
  auto r = ReadAutoStart("tunnel");
  EXPECT_EQ(r.value, "/opt/t/tunnel --quiet");
  EXPECT_TRUE(r.ok());
  // A missing entry and an entry without an Exec line are both errors.
  EXPECT_TRUE(ReadAutoStart("missing").err);
  EXPECT_TRUE(ReadAutoStart("noexec").err);
}

TEST(OpenBrowser, HandsTheUrlToXdgOpenAsOneArgument) {
  testsupport::TempDir dir;
  std::string fake = dir.file("xdg-open");
  // The script writes each argument followed by '|' into a temporary file, then renames it. The
  // test therefore never reads a half-written file.
  testsupport::WriteFile(fake, "#!/bin/sh\nprintf '%s|' \"$@\" > " + dir.file("args.tmp") + " && mv " +
                                   dir.file("args.tmp") + " " + dir.file("args") + "\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  {
    // PATH is changed only around the call that starts the opener.
    testsupport::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
    // The space, '&' and "$HOME" would be split or expanded by a shell. The expected text shows
    // one argument passed unchanged.
    ASSERT_TRUE(OpenBrowser("http://127.0.0.1/a b?x=1&y=$HOME").ok());
  }
  // OpenBrowser does not wait for the opener to finish, so the test polls for its output.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return std::filesystem::exists(dir.file("args")); }, std::chrono::seconds(10)));
  EXPECT_EQ(testsupport::ReadFile(dir.file("args")), "http://127.0.0.1/a b?x=1&y=$HOME|");
  // With no xdg-open on PATH, OpenBrowser reports an error.
  testsupport::ScopedEnv none("PATH", dir.file("nothing-here"));
  EXPECT_TRUE(OpenBrowser("http://127.0.0.1/"));
}

// ---- GBK ----

TEST(Gbk, ConvertsBothWaysAndMarksWhatItCannotRead) {
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87 ok";  // "中文 ok"
  const std::string gbk = "\xD6\xD0\xCE\xC4 ok";
  EXPECT_EQ(Utf8ToGbk(utf8).value, gbk);
  EXPECT_EQ(GbkToUtf8(gbk).value, utf8);
  // A byte GBK cannot read is replaced by the marker sequence shown, and the bytes around it are
  // kept.
  EXPECT_EQ(GbkToUtf8("a\xFF"
                      "b")
                .value,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_TRUE(Utf8ToGbk("\xF0\x9F\x98\x80").err) << "an emoji has no GBK form";
  std::string big(10000, 'x');
  EXPECT_EQ(GbkToUtf8(big).value, big) << "longer than one buffer";
}

// ---- the process temporary directory ----

TEST(ProcessTempDir, IsMadeOnFirstUseAndGoesWithItsContents) {
  testsupport::TempDir tmp;
  // TMPDIR is redirected, so the folder is created inside tmp.
  testsupport::ScopedEnv env("TMPDIR", tmp.path());
  auto made = ProcessTempDir();
  ASSERT_TRUE(made.ok()) << made.err.text();
  EXPECT_EQ(made.value.rfind(tmp.path() + "/tessaly-", 0), 0u) << made.value;
  EXPECT_EQ(ProcessTempDir().value, made.value) << "one per process";
  std::filesystem::create_directories(made.value + "/tools");
  testsupport::WriteFile(made.value + "/tools/x", "x");
  // Removal is recursive and takes the nested tools/x with it.
  RemoveProcessTempDir();
  EXPECT_FALSE(std::filesystem::exists(made.value));
  RemoveProcessTempDir();  // twice is harmless
  // Nothing else is left behind in TMPDIR.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
