// The host rows through `tessaly call`, as an administrator would run them.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/digest.h"
#include "core/json_util.h"
#include "host/process.h"
#include "support/http_peer.h"

namespace {

namespace fs = std::filesystem;
using tessaly::Json;

// Runs host rows through `tessaly call <row> <params>` as a child process and checks the JSON
// envelope it prints. `call` parses only the first line of standard output, records a test failure
// when that line is not JSON, and returns `j.value` either way. The options set the working
// directory, where `logs/tessaly.log` is written, and environment variables such as `TMPDIR`,
// `HOME` and `TESSALY_DOWNLOAD_CA_FILE`, so each test can check where files land and what was
// logged.
Json call(const std::string& cmd, const std::string& params, const testsupport::RunOptions& opt = {}) {
  auto r = testsupport::RunProcess({testsupport::TessalyBin(), "call", cmd, params}, opt);
  auto j = tessaly::parseJson(r.out.substr(0, r.out.find('\n')));
  EXPECT_TRUE(j.ok()) << r.out << r.err;
  return j.value;
}

TEST(HostRows, PickOneValidIPSkipsTheListedAddress) {
  testsupport::TempDir cwd;
  Json a = call("pickOneValidIP", R"({"portList":"[80]","skipIpList":"[\"127.8.8.1\"]"})", {.cwd = cwd.path()});
  EXPECT_EQ(a, Json::parse(R"({"code":0,"data":"127.8.8.2","msg":""})"));
  Json arrays =
      call("pickOneValidIP", R"({"portList":[80],"skipIpList":["127.8.8.1","127.8.8.2"]})", {.cwd = cwd.path()});
  EXPECT_EQ(arrays["data"], "127.8.8.3");
  Json bad = call("pickOneValidIP", R"({"portList":"[\"x\"]","skipIpList":"not json"})", {.cwd = cwd.path()});
  EXPECT_EQ(bad["data"], "127.8.8.1") << "lists that do not decode are empty";
}

TEST(HostRows, DownloadDriverAnswersThePathOrTheBlankWithItsCause) {
  testsupport::HttpPeer peer;
  ASSERT_NE(peer.port(), 0);
  peer.put("drv.7z", "archive bytes");
  testsupport::TempDir tmp;
  fs::create_directories(tmp.file("t"));
  // `TMPDIR` is a subfolder `t`, so the emptiness checks see only download output and not the log
  // folder in the working directory; the peer's CA reaches the child through
  // `TESSALY_DOWNLOAD_CA_FILE`.
  testsupport::RunOptions opt{.cwd = tmp.path(),
                              .env = {{"TMPDIR", tmp.file("t")}, {"TESSALY_DOWNLOAD_CA_FILE", peer.ca()}}};
  // Builds `{"driver":{"pack":{"url":…},"filename":"m.7z"}}` as text, adding `md5` only when one
  // is given.
  auto driver = [](const std::string& url, const std::string& md5) {
    Json d = {{"pack", {{"url", url}}}, {"filename", "m.7z"}};
    if (!md5.empty()) d["md5"] = md5;
    return Json{{"driver", d}}.dump();
  };

  Json ok = call("downloadDriver", driver(peer.url("/drv.7z"), ""), opt);
  ASSERT_EQ(ok["code"], 0);
  EXPECT_EQ(ok["msg"], "");
  std::string path = ok["data"];
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp.file("t")));
  EXPECT_EQ(testsupport::ReadFile(path), "archive bytes");
  // Removing the file lets each failure case below start from an empty folder.
  fs::remove(path);

  // Each failure keeps code 0 and data " ", names its cause and leaves no file.
  struct Case {
    const char* name;
    std::string url, md5, msg;
  };
  const Case cases[] = {
      {"not found", peer.url("/missing.7z"), "", "HTTP 404: "},
      {"wrong md5", peer.url("/drv.7z"), std::string(32, '0'), "checksum mismatch: "},
      {"no server", "https://127.0.0.1:1/drv.7z", "", "server unreachable: "},
      {"plain http without md5", peer.httpUrl("/drv.7z"), "", "driver downloads need https or a checksum: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json failed = call("downloadDriver", driver(c.url, c.md5), opt);
    // Failures still answer code 0; the failure shows in data `" "` and in msg.
    EXPECT_EQ(failed["code"], 0) << failed;
    EXPECT_EQ(failed["data"], " ");
    EXPECT_EQ(failed["msg"].get<std::string>().rfind(c.msg, 0), 0u) << failed;
    EXPECT_TRUE(fs::is_empty(tmp.file("t"))) << "no file is left behind";
  }
  std::string log = testsupport::ReadFile(tmp.file("logs/tessaly.log"));
  // The log records a failure as "download driver fail" followed by its message.
  EXPECT_NE(log.find("download driver fail driver downloads need https or a checksum: "), std::string::npos) << log;

  testsupport::RunOptions untrustedOpt = opt;
  // Only the CA changes, to one that did not sign the peer's certificate.
  untrustedOpt.env["TESSALY_DOWNLOAD_CA_FILE"] = peer.otherCa();
  Json untrusted = call("downloadDriver", driver(peer.url("/drv.7z"), ""), untrustedOpt);
  EXPECT_EQ(untrusted["data"], " ");
  EXPECT_EQ(untrusted["msg"].get<std::string>().rfind("certificate not trusted: ", 0), 0u) << untrusted;

  Json noUrl = call("downloadDriver", "{}", opt);
  // With no url the row gives an error envelope, code -999 with data null, unlike the download
  // failures above.
  EXPECT_EQ(noUrl, Json::parse(R"({"code":-999,"data":null,"msg":"下载出错, 无效驱动地址"})"));
}

TEST(HostRows, ExtractFileAnswersAFreshPrivateFolderOrTheExtractorsError) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("a.txt"), "x");
  // Builds a tar holding a.txt with the system tar so that the row has a real archive to extract.
  ASSERT_TRUE(tessaly::host::ProcessExec("tar", {"-cf", dir.file("d.tar"), "-C", dir.path(), "a.txt"}).err.ok());
  Json ok = call("extractFile", R"({"filepath":")" + dir.file("d.tar") + R"("})", {.cwd = dir.path()});
  EXPECT_EQ(ok["code"], 0);
  std::string out = ok["data"];
  EXPECT_EQ(fs::path(out).parent_path(), fs::path(dir.path()));
  // The output folder sits beside the archive, but under a fresh name rather than the archive name
  // with ".d" appended.
  EXPECT_NE(out, dir.file("d.tar.d"));
  EXPECT_EQ(testsupport::ReadFile(out + "/a.txt"), "x");
  // A file that is not an archive yields code -999 and a message starting "archive: ".
  Json bad = call("extractFile", R"({"filepath":")" + dir.file("a.txt") + R"("})", {.cwd = dir.path()});
  EXPECT_EQ(bad["code"], -999);
  EXPECT_EQ(bad["msg"].get<std::string>().rfind("archive: ", 0), 0u) << bad;
}

TEST(HostRows, SaveImageWritesOnlyPlainNamesIntoTheDesktopFolder) {
  testsupport::TempDir home;
  testsupport::RunOptions opt{.cwd = home.path(),
                              .env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.file("cfg")}}};
  Json ok = call("saveImage", R"({"dataUrl":"data:image/png;base64,aGk=","filename":"shot.png"})", opt);
  EXPECT_EQ(ok["code"], 0) << ok;
  EXPECT_EQ(testsupport::ReadFile(home.file("Desktop/shot.png")), "hi");
  // An empty name, ".", "..", a name that climbs out of the folder, and a name with a subfolder
  // are all refused.
  for (const char* name : {"", ".", "..", "../escape.png", "sub/x.png"}) {
    SCOPED_TRACE(name);
    Json bad = call("saveImage", Json{{"dataUrl", "aGk="}, {"filename", name}}.dump(), opt);
    EXPECT_EQ(bad["code"], -999);
  }
  // Nothing may have been written one level above the Desktop folder.
  EXPECT_FALSE(std::filesystem::exists(home.file("escape.png")));
}

TEST(HostRows, IsReachableAndPickOneValidPortAnswerPlainValues) {
  testsupport::HttpPeer peer;
  testsupport::TempDir cwd;
  // The peer is listening, so its port must answer true.
  Json up = call("isReachable", R"({"host":"127.0.0.1","port":)" + std::to_string(peer.port()) + R"(,"timeout":2000})",
                 {.cwd = cwd.path()});
  EXPECT_EQ(up["data"], true);
  // Port 1 with a timeout of 0 must answer false.
  Json down = call("isReachable", R"({"host":"127.0.0.1","port":1,"timeout":0})", {.cwd = cwd.path()});
  EXPECT_EQ(down["data"], false);
  Json port = call("pickOneValidPort",
                   R"({"start":)" + std::to_string(peer.port()) + R"(,"end":)" + std::to_string(peer.port() + 1) + "}",
                   {.cwd = cwd.path()});
  // The range starts at the peer's port, and the expected data 0 is the row's answer when it finds
  // no free port there.
  EXPECT_EQ(port, Json::parse(R"({"code":0,"data":0,"msg":""})")) << "the only port is taken by the peer";
}

TEST(HostRows, HotfixRowsListNoneAndRemoveNothing) {
  testsupport::TempDir cwd;
  struct Case {
    const char *cmd, *params, *answer;
  } cases[] = {
      {"getHotFixList", "{}", R"({"code":0,"data":null,"msg":""})"},
      {"uninstallHotFix", R"({"kbCode":"KB5005565","quiet":true})", R"({"code":0,"data":false,"msg":""})"},
      {"uninstallHotfixManually", R"({"kbCode":"KB5005565"})", R"({"code":0,"data":false,"msg":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(call(c.cmd, c.params, {.cwd = cwd.path()}), Json::parse(c.answer));
  }
  // The log records an "uninstall hotfix" entry even though nothing is removed.
  EXPECT_NE(testsupport::ReadFile(cwd.file("logs/tessaly.log")).find("uninstall hotfix"), std::string::npos);
}

}  // namespace
