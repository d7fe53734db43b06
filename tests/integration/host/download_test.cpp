// Downloads against the loopback HTTP peer.
#include "host/download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/digest.h"
#include "core/settings.h"
#include "support/http_peer.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using tessaly::host::Download;
using tessaly::host::DownloadCause;
using tessaly::host::DownloadDriver;
using tessaly::host::DownloadDriverWithCause;
using tessaly::host::DownloadFile;

// Exercises the host download functions against an `HttpPeer` on loopback, whose path prefixes
// such as `/nolength/`, `/chunked/`, `/slow/`, `/redirect/`, `/redirect-http/` and `/status/500/`
// change how a stored body is served. `TrustCa` sets the `downloadCaFile` setting for one scope
// and reloads the settings when it ends. `ScopedTmp` points `TMPDIR` at a fresh folder, so tests
// can check where files are made and that failures leave none. `Download` reports progress and
// answers a path, `DownloadFile` answers only an error, and `DownloadDriverWithCause` answers a
// path or `" "` with a message and a cause. `payload` fills byte i with i*31+7 cut to a char (7,
// 38, 69, …), so a body that is shifted or truncated no longer matches.
std::string payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// Trusts the peer's test CA (or another file) for one test.
class TrustCa {
 public:
  // The CA file is passed as the `downloadCaFile` setting; an empty string is also passed through,
  // as in the system-store case.
  explicit TrustCa(const std::string& caFile) { tessaly::Settings::get().set("downloadCaFile", caFile); }
  // Reloads the settings at the end of the scope in place of the value set in the constructor.
  ~TrustCa() { tessaly::Settings::get().load(); }
};

// Points the system temporary directory at a fresh folder for one test.
class ScopedTmp {
 public:
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  // `env_` is initialised from `dir_.path()`, so `dir_` must be declared first; members are
  // destroyed in reverse order, so `TMPDIR` is restored before the folder is removed.
  testsupport::ScopedEnv env_{"TMPDIR", dir_.path()};
};

TEST(Download, SavesTheBodyAndReportsProgressByTheServersLength) {
  testsupport::HttpPeer peer;
  ASSERT_NE(peer.port(), 0);
  TrustCa trust(peer.ca());
  const std::string body = payload(5000);
  peer.put("a.bin", body);
  struct Case {
    const char* name;
    std::string path;
    int64_t total;  // what every progress call sees as total
  };
  // The total is -1 when the server sends no length (no Content-Length, or chunked), and a
  // redirect still ends at a response with the length 5000.
  const Case cases[] = {
      {"with Content-Length", "/a.bin", 5000},
      {"without Content-Length", "/nolength/a.bin", -1},
      {"chunked", "/chunked/a.bin", -1},
      {"slow", "/slow/a.bin", 5000},
      {"after a redirect", "/redirect/a.bin", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir out;
    std::vector<std::pair<int64_t, int64_t>> calls;
    // An empty name makes the file take the last URL segment, a.bin, in every case including the
    // redirect; the callback records each (total, written) pair.
    auto r = Download(peer.url(c.path), out.path(), "", [&](int64_t t, int64_t w) { calls.emplace_back(t, w); });
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, out.file("a.bin"));
    EXPECT_EQ(testsupport::ReadFile(r.value), body);
    ASSERT_FALSE(calls.empty());
    // The last progress call must report all 5000 bytes written.
    EXPECT_EQ(calls.back().second, 5000);
    for (auto [t, w] : calls) EXPECT_EQ(t, c.total);
  }
}

TEST(Download, NotFoundGivesTheStatusAsErrorAndLeavesAnEmptyFile) {
  testsupport::HttpPeer peer;
  TrustCa trust(peer.ca());
  testsupport::TempDir out;
  auto r = Download(peer.url("/missing.bin"), out.path(), "", nullptr);
  // A 404 gives the bare status as the error text and an empty value, yet the target file exists
  // with size 0.
  EXPECT_EQ(r.err.text(), "404");
  EXPECT_EQ(r.value, "");
  ASSERT_TRUE(fs::exists(out.file("missing.bin")));
  EXPECT_EQ(fs::file_size(out.file("missing.bin")), 0u);
}

TEST(Download, WithoutFolderMakesOneUnderTheSystemTemporaryDirectory) {
  testsupport::HttpPeer peer;
  TrustCa trust(peer.ca());
  peer.put("f.txt", "hello");
  ScopedTmp tmp;
  // With no folder, a new folder is made under `TMPDIR` and the given name is used inside it.
  auto r = Download(peer.url("/f.txt"), "", "named.txt", nullptr);
  ASSERT_TRUE(r.ok()) << r.err.text();
  fs::path p(r.value);
  EXPECT_EQ(p.filename(), "named.txt");
  EXPECT_EQ(p.parent_path().parent_path(), fs::path(tmp.path()));
  std::string folder = p.parent_path().filename();
  EXPECT_EQ(folder.rfind("download", 0), 0u) << folder;
  // Offset 8 is the length of "download"; finding no non-digit from there means the folder name is
  // "download" followed only by digits.
  EXPECT_EQ(folder.find_first_not_of("0123456789", 8), std::string::npos) << folder;
}

TEST(Download, TransportErrorReturnsThePathAndTheError) {
  testsupport::TempDir out;
  // No server answers on this port, so the transport fails, yet the value still names the path the
  // file would have had.
  auto r = Download("https://127.0.0.1:1/x.bin", out.path(), "", nullptr);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value, out.file("x.bin"));
}

// Every download is https with a verified server, first request and redirects.
TEST(Download, RefusesPlainHttpADowngradingRedirectAndAnUnknownCa) {
  testsupport::HttpPeer peer;
  ASSERT_NE(peer.port(), 0);
  peer.put("a.bin", "payload");
  struct Case {
    const char* name;
    std::string url, ca;
  };
  // Four cases that must all be refused: plain http, a redirect from https down to http, a CA that
  // did not sign the peer's certificate, and the system store with no CA file.
  const Case cases[] = {
      {"plain http", peer.httpUrl("/a.bin"), peer.ca()},
      {"https redirected to http", peer.url("/redirect-http/a.bin"), peer.ca()},
      {"a CA that signed nothing here", peer.url("/a.bin"), peer.otherCa()},
      {"the system's store, which knows no test CA", peer.url("/a.bin"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustCa trust(c.ca);
    testsupport::TempDir out;
    auto dl = Download(c.url, out.path(), "a.bin", nullptr);
    // A `tessaly::Error` tests true when it holds a failure, so each of the three functions is
    // checked for failure here.
    EXPECT_TRUE(dl.err);
    // a.bin may exist, but it must not hold the served bytes.
    EXPECT_NE(testsupport::ReadFile(out.file("a.bin")), "payload");
    EXPECT_TRUE(DownloadFile(c.url, out.file("b.bin")));
    EXPECT_FALSE(fs::exists(out.file("b.bin")));
    auto get = tessaly::host::HttpGet(c.url);
    EXPECT_TRUE(get.err);
    EXPECT_EQ(get.body, "");
  }
  // No request line may fetch /a.bin, so each refusal happens before the file is requested; a
  // request to /redirect-http/a.bin does not match this text.
  EXPECT_EQ(peer.requests().find("GET /a.bin"), std::string::npos)
      << "no request reached the file: " << peer.requests();
}

TEST(DownloadFile, SavesOnlyA2xxBodyAndNothingWithoutAnAnswer) {
  testsupport::HttpPeer peer;
  TrustCa trust(peer.ca());
  peer.put("page", "the page");
  testsupport::TempDir out;
  EXPECT_TRUE(DownloadFile(peer.url("/page"), out.file("page")).ok());
  EXPECT_EQ(testsupport::ReadFile(out.file("page")), "the page");
  // Unlike `Download`, `DownloadFile` prefixes the status with "HTTP " and leaves no file behind
  // for a non-2xx answer.
  for (std::string path : {"/nothing-here", "/status/500/page"}) {
    SCOPED_TRACE(path);
    tessaly::Error e = DownloadFile(peer.url(path), out.file("error-page"));
    EXPECT_EQ(e.text(), path == "/nothing-here" ? "HTTP 404" : "HTTP 500");
    EXPECT_FALSE(fs::exists(out.file("error-page")));
  }
  // With no server, the call returns an error and creates no file.
  EXPECT_TRUE(DownloadFile("https://127.0.0.1:1/x", out.file("none")));
  EXPECT_FALSE(fs::exists(out.file("none")));
}

TEST(DownloadDriver, NamesTheFileAfterTheStemAndChecksAnExpectedMd5) {
  testsupport::HttpPeer peer;
  TrustCa trust(peer.ca());
  const std::string body = payload(3000);
  peer.put("drv.7z", body);
  std::string md5 = tessaly::Md5sum(body);
  std::string upper = md5;
  // An upper-case copy of the digest shows that the expected MD5 is compared without regard to
  // case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string url, stem, md5;
    std::string prefix;  // of the file name; empty when the answer must be " "
    std::string msg;     // how the failure's message starts
  };
  // Plain http and a downgrade to http succeed only with a matching MD5. An empty stem gives a
  // name starting "driver.7z", and a stem containing a folder is refused.
  const Case cases[] = {
      {"empty stem", peer.url("/drv.7z"), "", "", "driver.7z", ""},
      {"given stem", peer.url("/drv.7z"), "mydrv.zip", "", "mydrv.zip", ""},
      {"md5 in upper case", peer.url("/drv.7z"), "", upper, "driver.7z", ""},
      {"plain http with its md5", peer.httpUrl("/drv.7z"), "", md5, "driver.7z", ""},
      {"https redirected to http with its md5", peer.url("/redirect-http/drv.7z"), "", md5, "driver.7z", ""},
      {"md5 mismatch", peer.url("/drv.7z"), "", std::string(32, '0'), "", "checksum mismatch: "},
      {"plain http with a wrong md5", peer.httpUrl("/drv.7z"), "", std::string(32, '0'), "", "checksum mismatch: "},
      {"plain http without md5", peer.httpUrl("/drv.7z"), "", "", "", "driver downloads need https or a checksum: "},
      {"https redirected to http without md5", peer.url("/redirect-http/drv.7z"), "", "", "",
       "driver downloads need https or a checksum: "},
      {"not found", peer.url("/missing.7z"), "", "", "", "HTTP 404: "},
      {"server error", peer.url("/status/500/drv.7z"), "", "", "", "HTTP 500: "},
      {"no server", "https://127.0.0.1:1/drv.7z", "", "", "", "server unreachable: "},
      {"stem with a folder", peer.url("/drv.7z"), "../x", "", "", "cannot save the download: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTmp tmp;
    // `ScopedTmp` is created inside the loop, so each case starts with an empty `TMPDIR` and the
    // emptiness checks see only that case.
    auto got = DownloadDriverWithCause(c.url, c.stem, c.md5);
    if (c.prefix.empty()) {
      // A failure answers a single space as the path, not an empty string.
      EXPECT_EQ(got.path, " ");
      EXPECT_EQ(got.msg.rfind(c.msg, 0), 0u) << got.msg;
      EXPECT_GT(got.msg.size(), c.msg.size()) << "the cause carries its detail";
      EXPECT_TRUE(fs::is_empty(tmp.path())) << "a failed download leaves no file";
      continue;
    }
    EXPECT_EQ(got.msg, "");
    fs::path p(got.path);
    EXPECT_EQ(p.parent_path(), fs::path(tmp.path()));
    std::string name = p.filename();
    EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
    EXPECT_GT(name.size(), c.prefix.size());
    // After the prefix come only digits, as in "driver.7z" followed by a number.
    EXPECT_EQ(name.find_first_not_of("0123456789", c.prefix.size()), std::string::npos) << name;
    EXPECT_EQ(testsupport::ReadFile(got.path), body);
    // A second download through `DownloadDriver` must also land in `tmp`; only its path prefix is
    // checked.
    EXPECT_EQ(DownloadDriver(c.url, c.stem, c.md5).rfind(tmp.path(), 0), 0u) << "the plain form answers the path too";
  }
}

TEST(DownloadDriver, AnUntrustedServerIsNamedAsSuch) {
  testsupport::HttpPeer peer;
  // The peer's certificate is not signed by this CA, and the matching MD5 below does not make the
  // https download acceptable.
  TrustCa trust(peer.otherCa());
  peer.put("drv.7z", "bytes");
  ScopedTmp tmp;
  auto got = DownloadDriverWithCause(peer.url("/drv.7z"), "", tessaly::Md5sum(std::string("bytes")));
  EXPECT_EQ(got.path, " ");
  // The cause is reported as `Certificate`, separate from the text message.
  EXPECT_EQ(got.cause, DownloadCause::Certificate);
  EXPECT_EQ(got.msg.rfind("certificate not trusted: ", 0), 0u) << got.msg;
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
