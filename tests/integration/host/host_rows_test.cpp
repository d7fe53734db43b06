// The host rows through `tessaly call`, as an administrator would run them.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/digest.h"
#include "core/json_util.h"
#include "host/process.h"
#include "support/http_peer.h"

namespace {

using tessaly::Json;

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

TEST(HostRows, DownloadDriverAnswersThePathTheBlankOrTheMissingAddressError) {
  testsupport::HttpPeer peer;
  ASSERT_NE(peer.port(), 0);
  peer.put("drv.7z", "archive bytes");
  testsupport::TempDir tmp;
  testsupport::RunOptions opt{.cwd = tmp.path(), .env = {{"TMPDIR", tmp.path()}}};

  Json ok =
      call("downloadDriver", R"({"driver":{"pack":{"url":")" + peer.url("/drv.7z") + R"("},"filename":"m.7z"}})", opt);
  ASSERT_EQ(ok["code"], 0);
  std::string path = ok["data"];
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(tmp.path()));
  EXPECT_EQ(testsupport::ReadFile(path), "archive bytes");

  Json wrongMd5 = call(
      "downloadDriver",
      R"({"driver":{"pack":{"url":")" + peer.url("/drv.7z") + R"("},"md5":"00000000000000000000000000000000"}})", opt);
  EXPECT_EQ(wrongMd5, Json::parse(R"({"code":0,"data":" ","msg":""})"));
  EXPECT_NE(testsupport::ReadFile(tmp.file("logs/tessaly.log")).find("download driver fail"), std::string::npos);

  Json noUrl = call("downloadDriver", "{}", opt);
  EXPECT_EQ(noUrl, Json::parse(R"({"code":-999,"data":null,"msg":"下载出错, 无效驱动地址"})"));
}

TEST(HostRows, ExtractFileAnswersTheOutputFolderOrTheExtractorsError) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("a.txt"), "x");
  ASSERT_TRUE(tessaly::host::ProcessExec("tar", {"-cf", dir.file("d.tar"), "-C", dir.path(), "a.txt"}).err.ok());
  Json ok = call("extractFile", R"({"filepath":")" + dir.file("d.tar") + R"("})", {.cwd = dir.path()});
  EXPECT_EQ(ok["code"], 0);
  EXPECT_EQ(ok["data"], dir.file("d.tar.d"));
  EXPECT_EQ(testsupport::ReadFile(dir.file("d.tar.d/a.txt")), "x");
  Json bad = call("extractFile", R"({"filepath":")" + dir.file("a.txt") + R"("})", {.cwd = dir.path()});
  EXPECT_EQ(bad["code"], -999);
  EXPECT_NE(bad["msg"].get<std::string>(), "");
}

TEST(HostRows, SaveImageWritesOnlyPlainNamesIntoTheDesktopFolder) {
  testsupport::TempDir home;
  testsupport::RunOptions opt{.cwd = home.path(),
                              .env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.file("cfg")}}};
  Json ok = call("saveImage", R"({"dataUrl":"data:image/png;base64,aGk=","filename":"shot.png"})", opt);
  EXPECT_EQ(ok["code"], 0) << ok;
  EXPECT_EQ(testsupport::ReadFile(home.file("Desktop/shot.png")), "hi");
  for (const char* name : {"", ".", "..", "../escape.png", "sub/x.png"}) {
    SCOPED_TRACE(name);
    Json bad = call("saveImage", Json{{"dataUrl", "aGk="}, {"filename", name}}.dump(), opt);
    EXPECT_EQ(bad["code"], -999);
  }
  EXPECT_FALSE(std::filesystem::exists(home.file("escape.png")));
}

TEST(HostRows, IsReachableAndPickOneValidPortAnswerPlainValues) {
  testsupport::HttpPeer peer;
  testsupport::TempDir cwd;
  Json up = call("isReachable", R"({"host":"127.0.0.1","port":)" + std::to_string(peer.port()) + R"(,"timeout":2000})",
                 {.cwd = cwd.path()});
  EXPECT_EQ(up["data"], true);
  Json down = call("isReachable", R"({"host":"127.0.0.1","port":1,"timeout":0})", {.cwd = cwd.path()});
  EXPECT_EQ(down["data"], false);
  Json port = call("pickOneValidPort",
                   R"({"start":)" + std::to_string(peer.port()) + R"(,"end":)" + std::to_string(peer.port() + 1) + "}",
                   {.cwd = cwd.path()});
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
  EXPECT_NE(testsupport::ReadFile(cwd.file("logs/tessaly.log")).find("uninstall hotfix"), std::string::npos);
}

}  // namespace
