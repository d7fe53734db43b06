// The assistant's window under a private X display, loading test pages from
// the testbed web server through "webdebug.txt", as a user would run it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/build_identity.h"
#include "core/digest.h"
#include "core/json_util.h"
#include "support/box_peer.h"
#include "support/http_peer.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "x_display.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

const char* const kTitle = tessaly::VERSION;  // the caption ends in the version

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start";
  }

  // Starts the test web server; port 0 picks one.
  int startWeb(int port = 0) { return startWebServer(web_, kPages, port); }

  // A web server for `root` into `server`, reporting into report.txt; its port.
  int startWebServer(Child& server, const std::string& root, int port = 0) {
    server = Child({testsupport::TestbedBin("webserver"), "--root", root, "--port", std::to_string(port), "--report",
                    dir_.file("report.txt")});
    int bound = 0;
    WaitUntil(
        [&] {
          std::istringstream in(server.output());
          std::string word;
          while (in >> word)
            if (word == "listening" && in >> bound) return true;
          return !server.running();
        },
        10s);
    return bound;
  }

  static inline const std::string kPages = std::string(TESSALY_SOURCE_DIR) + "/tests/gui/pages";

  std::string pageUrl(int port, const std::string& kase) {
    return "http://127.0.0.1:" + std::to_string(port) + "/app.html?case=" + kase;
  }

  Child startApp(const std::string& debugUrl, std::vector<std::string> args = {}, std::string cwd = "") {
    if (cwd.empty()) cwd = dir_.path();
    if (!debugUrl.empty()) WriteFile(cwd + "/webdebug.txt", debugUrl + "\nsecond line is ignored\n");
    std::vector<std::string> argv{exe_.empty() ? testsupport::TessalyBin() : exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions opt;
    opt.cwd = cwd;
    opt.env = extraEnv_;
    opt.env.insert({{"DISPLAY", x_.name()},
                    {"NO_AT_BRIDGE", "1"},
                    {"HOME", dir_.path()},
                    {"XDG_CONFIG_HOME", dir_.file("config")},
                    {"XDG_CACHE_HOME", dir_.file("cache")},
                    {"XDG_DATA_HOME", dir_.file("data")},
                    {"TESSALY_SETTINGS", dir_.file("settings.json")},
                    {"LANG", "zh_CN.UTF-8"},
                    {"LC_ALL", ""},
                    {"LC_MESSAGES", ""}});
    return Child(argv, opt);
  }

  std::string appLog() { return ReadFile(dir_.file("logs/tessaly.log")); }
  bool logHas(const std::string& text) { return appLog().find(text) != std::string::npos; }
  bool waitLog(const std::string& text, std::chrono::milliseconds t = 30s) {
    return WaitUntil([&] { return logHas(text); }, t);
  }

  // Reports the pages sent, in arrival order.
  std::vector<tessaly::Json> reports() {
    std::vector<tessaly::Json> out;
    std::istringstream in(ReadFile(dir_.file("report.txt")));
    std::string line;
    while (std::getline(in, line)) {
      auto j = tessaly::parseJson(line);
      if (j.ok()) out.push_back(j.value);
    }
    return out;
  }
  std::optional<tessaly::Json> waitReport(const std::string& kase, std::chrono::milliseconds t = 30s) {
    std::optional<tessaly::Json> found;
    WaitUntil(
        [&] {
          for (auto& r : reports())
            if (r.value("case", "") == kase) found = r;
          return found.has_value();
        },
        t);
    return found;
  }

  // Debug mode opens the inspector in its own window; the picture is of ours.
  void shot(const std::string& name) {
    WaitUntil([&] { return x_.countWindows("Web Inspector") > 0; }, 5s);
    x_.moveAway("Web Inspector");
    std::this_thread::sleep_for(500ms);  // a repaint after the restack
    EXPECT_TRUE(x_.screenshot(guitest::ArtifactPath(name)));
  }

  guitest::XDisplay x_;
  testsupport::TempDir dir_;
  // Every process started here inherits a session bus address that answers
  // nothing: with DISPLAY set and no bus, GLib would autolaunch a session bus
  // (and an accessibility bus) per start and leave them running.
  testsupport::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-session-bus")};
  std::map<std::string, std::string> extraEnv_;
  // The executable started (empty: the build's own).
  std::string exe_;
  Child web_;
};

// ---- bridge: ids, tricky texts, undefined/null params ----

TEST_F(MainWindowTest, AnswersReachTheHookWithTheirIdsAndTextsUnchanged) {
  int port = startWeb();
  ASSERT_GT(port, 0);
  Child app = startApp(pageUrl(port, "bridge"));
  auto r = waitReport("bridge", 60s);
  ASSERT_TRUE(r) << appLog();
  shot("bridge");
  SCOPED_TRACE(r->dump());
  const tessaly::Json& got = (*r)["got"];
  const std::string tricky = (*r)["tricky"];
  EXPECT_EQ(tricky, "a`b\\c ${x} $y `${\"z\"}`\nline2\r\nend \u4e2d\u6587");

  EXPECT_EQ((*r)["returned"]["p1"], "undefined");
  EXPECT_EQ((*r)["returned"]["p2"], "undefined");
  for (const char* id : {"p1", "p2"}) {
    SCOPED_TRACE(id);
    auto env = tessaly::parseJson(got[id].get<std::string>());
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env.value["code"], 0);
    EXPECT_EQ(env.value["data"]["toolType"], "tessaly-go");
    EXPECT_EQ(env.value["data"]["toolVersion"], tessaly::VERSION);
  }
  // The tricky id comes back as it was, with the unknown command's answer.
  ASSERT_TRUE(got.contains(tricky));
  EXPECT_EQ(got[tricky], R"({"code":-999,"data":null,"msg":"unhandled call"})");
  EXPECT_TRUE(logHas("unhandled JS call noSuchCommand"));
  // The clipboard round trip brings the tricky text back unchanged.
  EXPECT_EQ(got["w1"], R"({"code":0,"data":null,"msg":""})");
  auto clip = tessaly::parseJson(got["r1"].get<std::string>());
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip.value["data"], tricky);
  EXPECT_EQ(clip.value["code"], 0);
  // getLogs answers the log tail, logged as truncated.
  auto logs = tessaly::parseJson(got["l1"].get<std::string>());
  ASSERT_TRUE(logs.ok());
  EXPECT_NE(logs.value["data"].get<std::string>().find("tessaly start"), std::string::npos);
  EXPECT_TRUE(logHas("  onJsCallEvent l1 getLogs [truncated]"));
  // Debug mode: the first line of webdebug.txt was used, URL changes logged.
  EXPECT_TRUE(logHas("webdebug url: " + pageUrl(port, "bridge")));
  EXPECT_TRUE(logHas("OnURLChanged:"));
  EXPECT_TRUE(logHas("OnDocumentReady"));
}

// ---- the trust boundary: only the configured front end reaches the bridge ----

TEST_F(MainWindowTest, OnlyTheConfiguredFrontEndReachesTheBridgeNotAFrameNorAnotherSiteInTheView) {
  // One site served on two ports: the front end's origin and another one.
  std::string site = dir_.file("site");
  std::filesystem::create_directories(site + "/tessaly/web/20241205");
  std::filesystem::copy_file(kPages + "/trust/front.html", site + "/tessaly/web/20241205/index.html");
  for (const char* page : {"frame.html", "evil.html"})
    std::filesystem::copy_file(kPages + "/trust/" + page, site + "/" + page);
  Child other;
  int front = startWebServer(web_, site), elsewhere = startWebServer(other, site);
  ASSERT_GT(front, 0);
  ASSERT_GT(elsewhere, 0);
  const std::string frontOrigin = "http://127.0.0.1:" + std::to_string(front);
  const std::string otherOrigin = "http://127.0.0.1:" + std::to_string(elsewhere);
  const std::string mark = dir_.file("pwned");
  WriteFile(site + "/ports.js", "var REPORT_URL = '" + frontOrigin + "/report';\nvar OTHER_ORIGIN = '" + otherOrigin +
                                    "';\nvar FRONT_END = '" + frontOrigin +
                                    "/tessaly/web/20241205/index.html';\nvar MARK = '" + mark + "';\n");
  // The front end named by the debug file: plain http, on loopback, served by this user.
  Child app = startApp(frontOrigin + "/tessaly/web/20241205/index.html");

  auto first = waitReport("front-first", 60s);
  ASSERT_TRUE(first) << appLog();
  EXPECT_EQ(tessaly::parseJson((*first)["answer"].get<std::string>()).value["code"], 0) << first->dump();

  // The frame of another origin has no binding and no way to the top page's.
  auto frame = waitReport("frame");
  ASSERT_TRUE(frame) << appLog();
  const tessaly::Json& fs = (*frame)["seen"];
  EXPECT_EQ(fs["externalCall"], "undefined") << frame->dump();
  EXPECT_EQ(fs["parentCall"], "SecurityError") << frame->dump();
  EXPECT_EQ(fs["parentEvent"], "SecurityError") << frame->dump();
  // Our message handlers live in a script world of our own: no page sees them.
  for (const auto& [name, type] : fs["handlers"].items()) EXPECT_NE(type, "object") << name;

  // The view shows the other origin: its calls are refused, unanswered.
  auto evil = waitReport("evil");
  ASSERT_TRUE(evil) << appLog();
  EXPECT_EQ((*evil)["seen"]["externalCall"], "function") << evil->dump();
  EXPECT_NE((*evil)["seen"]["handler"], "object") << evil->dump();
  EXPECT_TRUE((*evil)["answers"].empty()) << evil->dump();

  // Back on the front end, the bridge answers again.
  auto again = waitReport("front-again");
  ASSERT_TRUE(again) << appLog();
  EXPECT_EQ(tessaly::parseJson((*again)["answer"].get<std::string>()).value["code"], 0) << again->dump();
  shot("trust-front-end-again");

  std::string log = appLog();
  EXPECT_TRUE(logHas("refused JS call runCmd from " + otherOrigin + "\n")) << log;
  EXPECT_TRUE(logHas("refused JS call getPlatformInfo from " + otherOrigin + "\n")) << log;
  for (const char* never : {"onJsCallEvent x ", "onJsCallEvent y ", "worker not ready starting now"})
    EXPECT_FALSE(logHas(never)) << never << "\n" << log;
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// ---- where the front end and the logs may come from ----

TEST_F(MainWindowTest, APlantedDebugFileInASharedFolderIsIgnoredAndNoLogIsWrittenThere) {
  int port = startWeb();
  ASSERT_GT(port, 0);
  // A folder everyone may write (as /tmp): another user left a debug file
  // naming their page, and a log folder whose log is a link to our file.
  std::string shared = dir_.file("shared");
  std::filesystem::create_directories(shared + "/logs");
  ::chmod(shared.c_str(), 01777);
  ::chmod((shared + "/logs").c_str(), 0777);
  WriteFile(shared + "/webdebug.txt", pageUrl(port, "loaded") + "\n");
  const std::string victim = dir_.file("victim.txt");
  WriteFile(victim, "mine\n");
  std::filesystem::create_symlink(victim, shared + "/logs/tessaly.log");

  Child app = startApp("", {}, shared);
  const std::string stateLog = dir_.file(".local/state/tessaly/logs/tessaly.log");
  auto log = [&] { return ReadFile(stateLog); };
  ASSERT_TRUE(WaitUntil([&] { return log().find("onJsCall res c1 getPlatformInfo") != std::string::npos; }, 60s))
      << log();
  EXPECT_NE(log().find("OnFormCreate"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_.file(".local/state/tessaly/logs/pre.log")));
  EXPECT_EQ(log().find("webdebug url:"), std::string::npos) << log();
  EXPECT_EQ(ReadFile(victim), "mine\n");
  std::vector<std::string> inShared;
  for (const auto& e : std::filesystem::recursive_directory_iterator(shared)) inShared.push_back(e.path());
  EXPECT_EQ(inShared.size(), 3u) << "only what was planted: " << testing::PrintToString(inShared);
  EXPECT_FALSE(waitReport("loaded", 1s)) << "the planted page was not loaded";
  app.kill(15);
  app.wait(10s);
}

TEST_F(MainWindowTest, AnHttpWebBaseUrlShowsTheHintWithTheBuiltInFrontEndOneClickAway) {
  int port = startWeb();
  ASSERT_GT(port, 0);
  for (const bool english : {false, true}) {
    SCOPED_TRACE(english ? "en" : "zh");
    std::remove(dir_.file("logs/tessaly.log").c_str());
    extraEnv_ = {{"TESSALY_WEB_BASE_URL", "http://127.0.0.1:" + std::to_string(port)}};
    Child app = startApp("", english ? std::vector<std::string>{"lang=en"} : std::vector<std::string>{});
    ASSERT_TRUE(waitLog("front end address refused: it must use https (setting webBaseUrl): http://127.0.0.1:" +
                        std::to_string(port)))
        << appLog();
    unsigned long win = 0;
    ASSERT_TRUE(WaitUntil([&] { return (win = x_.findWindow(kTitle)) != 0; }, 10s));
    std::this_thread::sleep_for(500ms);  // let the hint panel paint for the picture
    EXPECT_TRUE(x_.screenshot(guitest::ArtifactPath(english ? "front-end-needs-https-en" : "front-end-needs-https")));
    // The button to the built-in front end has the focus: one key press.
    x_.focus(win);
    x_.pressKey("Return");
    ASSERT_TRUE(waitLog("onJsCall res c1 getPlatformInfo", 60s)) << appLog();
    EXPECT_TRUE(logHas("built-in front end chosen")) << appLog();
    EXPECT_EQ(web_.output().find("GET /tessaly"), std::string::npos) << "nothing was asked of the http address";
    app.kill(15);
    app.wait(10s);
  }
}

// ---- answers reach the front end's document only ----

TEST_F(MainWindowTest, APendingAnswerReachesNoForeignPageWhileALoadOfTheFrontEndIsUnderWay) {
  std::string site = dir_.file("site");
  std::filesystem::create_directories(site + "/tessaly/web/20241205");
  std::filesystem::copy_file(kPages + "/trust/answer-front.html", site + "/tessaly/web/20241205/index.html");
  std::filesystem::copy_file(kPages + "/trust/answer-foreign.html", site + "/answer-foreign.html");
  Child other;
  int front = startWebServer(web_, site), elsewhere = startWebServer(other, site);
  ASSERT_GT(front, 0);
  ASSERT_GT(elsewhere, 0);
  const std::string frontUrl = "http://127.0.0.1:" + std::to_string(front) + "/tessaly/web/20241205/index.html";
  WriteFile(site + "/ports.js", "var REPORT_URL = 'http://127.0.0.1:" + std::to_string(front) +
                                    "/report';\nvar OTHER_ORIGIN = 'http://127.0.0.1:" + std::to_string(elsewhere) +
                                    "';\nvar FRONT_ORIGIN = 'http://127.0.0.1:" + std::to_string(front) + "';\n");
  // The remote tool "installed" on PATH, its configuration a pipe: the
  // answer waits until the test writes it.
  std::string tool = dir_.file("tool");
  std::filesystem::create_directories(tool);
  WriteFile(tool + "/tunnelmate", "#!/bin/sh\n");
  ::chmod((tool + "/tunnelmate").c_str(), 0755);
  ASSERT_EQ(::mkfifo((tool + "/agentConfig.json").c_str(), 0600), 0);
  extraEnv_ = {{"PATH", tool + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
  Child app = startApp(frontUrl);
  ASSERT_TRUE(waitReport("asked", 60s)) << appLog();
  ASSERT_TRUE(waitReport("foreign-shown")) << appLog();

  // The foreign page began a load of the front end's origin that stays under way.
  ASSERT_TRUE(waitLog("OnURLChanged: http://127.0.0.1:" + std::to_string(front) + "/hold/index.html\n")) << appLog();

  // Now the answer, with the foreign document on show.
  {
    std::ofstream pipe(tool + "/agentConfig.json");
    pipe << "{}";
  }
  ASSERT_TRUE(waitLog(" cfg getAgentConfig")) << appLog();
  EXPECT_FALSE(waitLog("answer-foreign.html#got-", 3s)) << appLog();
  EXPECT_TRUE(waitLog("answer dropped cfg : the document shown is http://127.0.0.1:" + std::to_string(elsewhere)))
      << appLog();
  WriteFile(site + "/release.txt", "");
}

// ---- new windows ----

TEST_F(MainWindowTest, AFramesNewWindowsToALookAlikeJavascriptAndDataLeaveTheViewAsItIs) {
  std::string site = dir_.file("site");
  std::filesystem::create_directories(site + "/tessaly/web/20241205");
  std::filesystem::copy_file(kPages + "/trust/newwin-front.html", site + "/tessaly/web/20241205/index.html");
  for (const char* page : {"frame-open.html", "lookalike.html"})
    std::filesystem::copy_file(kPages + "/trust/" + page, site + "/" + page);
  Child other;
  int front = startWebServer(web_, site), elsewhere = startWebServer(other, site);
  ASSERT_GT(front, 0);
  ASSERT_GT(elsewhere, 0);
  const std::string frontUrl = "http://127.0.0.1:" + std::to_string(front) + "/tessaly/web/20241205/index.html";
  const std::string otherOrigin = "http://127.0.0.1:" + std::to_string(elsewhere);
  WriteFile(site + "/ports.js", "var REPORT_URL = 'http://127.0.0.1:" + std::to_string(front) +
                                    "/report';\nvar OTHER_ORIGIN = '" + otherOrigin + "';\n");
  const std::string opened = dir_.file("browser-opened.txt");
  WriteFile(dir_.file("browser.sh"), "#!/bin/sh\necho \"$1\" >> " + opened + "\n");
  ::chmod(dir_.file("browser.sh").c_str(), 0755);
  extraEnv_ = {{"BROWSER", dir_.file("browser.sh")}, {"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", ""}};
  Child app = startApp(frontUrl);

  auto before = waitReport("newwin-before", 60s);
  ASSERT_TRUE(before) << appLog();
  auto after = waitReport("newwin-after");
  ASSERT_TRUE(after) << appLog();
  unsigned long win = x_.findWindow(kTitle);
  EXPECT_EQ((*after)["href"], frontUrl);
  EXPECT_EQ((*after)["mark"], (*before)["mark"]) << "the same document";
  std::string log = appLog();
  EXPECT_TRUE(logHas("new window dropped " + otherOrigin + "/lookalike.html (no user gesture)")) << log;
  EXPECT_TRUE(logHas("new window dropped javascript:")) << log;
  EXPECT_TRUE(logHas("new window dropped data:")) << log;
  EXPECT_EQ(other.output().find("GET /lookalike.html"), std::string::npos);
  EXPECT_FALSE(waitReport("lookalike-shown", 1s));
  EXPECT_FALSE(std::filesystem::exists(opened)) << ReadFile(opened);
  EXPECT_EQ(x_.countWindows(kTitle), 1);
  shot("new-windows-of-a-frame-refused");

  // A link to another site that the user follows opens in the browser, not here.
  ASSERT_TRUE(waitReport("link-ready")) << appLog();
  x_.focus(win);
  x_.pressKey("Tab");
  x_.pressKey("Return");
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(opened).empty(); }, 20s)) << appLog();
  EXPECT_EQ(ReadFile(opened), otherOrigin + "/help.html\n");
  EXPECT_TRUE(logHas("new window opens in the browser " + otherOrigin + "/help.html")) << appLog();
  EXPECT_FALSE(logHas("OnURLChanged: " + otherOrigin + "/help.html")) << appLog();
}

// ---- the close guard ----

TEST_F(MainWindowTest, WhileThePageGuardsTheCloseTheCloseButtonAsksAndStayKeepsTheWindow) {
  int port = startWeb();
  Child app = startApp(pageUrl(port, "guard"));
  auto guarded = waitReport("guarded", 60s);
  ASSERT_TRUE(guarded) << appLog();
  EXPECT_EQ((*guarded)["json"], R"({"code":0,"data":null,"msg":""})");
  unsigned long win = 0;
  ASSERT_TRUE(WaitUntil([&] { return (win = x_.findWindow(kTitle)) != 0; }, 10s));

  x_.requestClose(win);
  ASSERT_TRUE(waitLog("close question shown")) << appLog();
  unsigned long ask = 0;
  ASSERT_TRUE(WaitUntil([&] { return (ask = x_.findWindow("提示")) != 0; }, 10s));
  shot("close-guard-question");
  // The default answer is to stay.
  x_.focus(ask);
  x_.pressKey("Return");
  ASSERT_TRUE(waitLog("close question answered stay")) << appLog();
  EXPECT_TRUE(WaitUntil([&] { return x_.findWindow("提示") == 0; }, 10s));
  EXPECT_TRUE(app.running());
  EXPECT_NE(x_.findWindow(kTitle), 0u);

  // Asked again, leave closes the assistant.
  x_.requestClose(win);
  ASSERT_TRUE(WaitUntil([&] { return (ask = x_.findWindow("提示")) != 0; }, 10s)) << appLog();
  x_.focus(ask);
  x_.pressKey("Tab");
  x_.pressKey("Return");
  EXPECT_TRUE(waitLog("close question answered leave")) << appLog();
  EXPECT_EQ(app.wait(30s), 0) << appLog();
}

// ---- the built-in front end ----

TEST_F(MainWindowTest, TheBuiltInFrontEndLoadsByDefault) {
  const std::string page = "tessaly://app/tessaly/web/20241205/index.html";
  struct Case {
    const char* name;
    bool english;
    bool emptyDebugFile;  // debug mode on (addresses logged), address unchanged
    std::string loaded;   // the address the view loaded, as logged in debug mode
  } cases[] = {{"front-end", false, false, ""},
               {"front-end-en", true, true, page + "?lang=en"},
               {"front-end-debug", false, true, page}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.file("logs/tessaly.log").c_str());
    std::remove(dir_.file("webdebug.txt").c_str());
    if (c.emptyDebugFile) WriteFile(dir_.file("webdebug.txt"), "");
    Child app = startApp("", c.english ? std::vector<std::string>{"lang=en"} : std::vector<std::string>{});
    ASSERT_TRUE(waitLog("onJsCall res c1 getPlatformInfo", 60s)) << appLog();
    EXPECT_TRUE(waitLog("udpGetCurrentList")) << appLog();
    EXPECT_FALSE(logHas("webdebug url:"));
    if (c.emptyDebugFile) {
      // The page itself was asked for in the language: its address, exactly.
      EXPECT_TRUE(logHas("OnURLChanged: " + c.loaded + "\n")) << appLog();
      EXPECT_TRUE(waitLog("OnLoadingFinish " + c.loaded + " , result: 0 , failedReason:")) << appLog();
    } else {
      EXPECT_FALSE(logHas("OnLoadingFinish"));  // no failure, and no debug logging
    }
    std::this_thread::sleep_for(1s);
    shot(c.name);
    app.kill(15);
    app.wait(10s);
  }
}

TEST_F(MainWindowTest, TheBuiltInFrontEndFindsBoxesOnTheLan) {
  if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";
  if (!lantest::PrivateNamespaceHere()) GTEST_SKIP() << "discovery runs in a private network namespace only";
  lantest::BoxPeer boxes(61, {10, 11});
  ASSERT_TRUE(boxes.ok()) << boxes.error();
  Child app = startApp("");
  ASSERT_TRUE(waitLog("onJsCall res c1 getPlatformInfo", 60s)) << appLog();
  unsigned long win = 0;
  ASSERT_TRUE(WaitUntil([&] { return (win = x_.findWindow(kTitle)) != 0; }, 10s));
  // The search button has the focus: Enter searches, as a user would.
  // The page may still be finishing its load: press again until it searches.
  bool searched = false;
  for (int i = 0; i < 10 && !searched; ++i) {
    x_.focus(win);
    x_.pressKey("Return");
    searched = waitLog("udpDiscover {\"timeout\":2000}", 2s);
  }
  ASSERT_TRUE(searched) << appLog();
  ASSERT_TRUE(waitLog(" udpDiscover {\"code\":0", 20s)) << appLog();
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(logHas("\"" + boxes.boxIp(i) + "\":{")) << appLog();
  std::this_thread::sleep_for(1s);
  shot("front-end-boxes");
}

// ---- load failure, hint panel, Retry ----

TEST_F(MainWindowTest, LoadFailureShowsTheHintAndRetryLoadsAgain) {
  for (const bool english : {false, true}) {
    SCOPED_TRACE(english ? "en" : "zh");
    // A port nobody listens on yet: take one, then let it go.
    int port = startWeb();
    ASSERT_GT(port, 0);
    web_ = Child();
    std::remove(dir_.file("report.txt").c_str());
    std::remove(dir_.file("logs/tessaly.log").c_str());
    Child app =
        startApp(pageUrl(port, "loaded"), english ? std::vector<std::string>{"lang=en"} : std::vector<std::string>{});
    ASSERT_TRUE(waitLog("OnLoadingFinish , result: 1")) << appLog();
    unsigned long win = 0;
    ASSERT_TRUE(WaitUntil([&] { return (win = x_.findWindow(kTitle)) != 0; }, 10s));
    std::this_thread::sleep_for(300ms);  // let the hint panel paint for the picture
    shot(english ? "load-failed-en" : "load-failed");

    // The server comes up; Retry (the focused button) loads the page.
    ASSERT_EQ(startWeb(port), port);
    x_.focus(win);
    x_.pressKey("Return");
    auto r = waitReport("loaded");
    ASSERT_TRUE(r) << appLog();
    std::string href = (*r)["href"];
    if (english)
      EXPECT_EQ(href, "http://127.0.0.1:" + std::to_string(port) + "/app.html?case=loaded&lang=en");
    else
      EXPECT_EQ(href, pageUrl(port, "loaded"));
    app.kill(15);
    app.wait(10s);
  }
}

// ---- links: file:// ignored, new windows load in the same view ----

TEST_F(MainWindowTest, FileLinksDoNothingAndNewWindowsLoadInTheSameView) {
  int port = startWeb();
  Child app = startApp(pageUrl(port, "links"));
  auto ignored = waitReport("file-ignored", 60s);
  ASSERT_TRUE(ignored) << appLog();
  EXPECT_EQ((*ignored)["href"], pageUrl(port, "links"));
  EXPECT_NE(app.output().find("ignore file://"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_.file("logs/tessaly.log")).find("ignore file://"), std::string::npos);

  auto byLink = waitReport("newwin");
  ASSERT_TRUE(byLink) << appLog();
  // The script-opened window lands in the same view too.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto& r : reports())
          if (r.value("href", "").find("byScript=1") != std::string::npos) return true;
        return false;
      },
      30s))
      << appLog();
  EXPECT_EQ(x_.countWindows(kTitle), 1);
  shot("new-window-same-view");
}

// ---- what the engine does besides showing pages ----

TEST_F(MainWindowTest, DownloadLinksAreRefusedAndThePageStays) {
  int port = startWeb();
  Child app = startApp(pageUrl(port, "download"));
  auto after = waitReport("after-download", 60s);
  ASSERT_TRUE(after) << appLog();
  EXPECT_EQ((*after)["href"], pageUrl(port, "download")) << "the page on show stayed";
  EXPECT_TRUE(logHas("download refused http://127.0.0.1:" + std::to_string(port) + "/driver.bin")) << appLog();
  EXPECT_FALSE(logHas("OnLoadingFinish , result:")) << "no failure shown: " << appLog();
  // Nothing was saved anywhere in the user's folders.
  std::vector<std::string> saved;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    const std::string name = e.path().filename();
    if (name.rfind("driver", 0) == 0 || name.rfind("saved", 0) == 0) saved.push_back(e.path());
  }
  EXPECT_TRUE(saved.empty()) << saved.front();
  shot("download-refused");
}

TEST_F(MainWindowTest, AFileAddressInTheDebugFileFailsWithRetry) {
  Child app = startApp("file:///etc/hostname");
  ASSERT_TRUE(waitLog("OnLoadingFinish , result: 1 , failedReason: file:// addresses are not loaded")) << appLog();
  EXPECT_NE(app.output().find("ignore file://"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return x_.findWindow(kTitle) != 0; }, 10s));
  std::this_thread::sleep_for(300ms);
  shot("file-address-refused");
}

TEST_F(MainWindowTest, AnEndedPageProcessShowsRetryWhichLoadsThePageAgain) {
  int port = startWeb();
  Child app = startApp(pageUrl(port, "loaded"));
  ASSERT_TRUE(waitReport("loaded", 60s)) << appLog();
  // The page's own process, a child of the assistant.
  pid_t page = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = ReadFile(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || ReadFile(e.path().string() + "/cmdline").find("WebKitWebProcess") == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == app.pid()) page = std::stoi(e.path().filename());
  }
  ASSERT_GT(page, 0);
  std::remove(dir_.file("report.txt").c_str());
  ASSERT_EQ(::kill(page, SIGKILL), 0);
  ASSERT_TRUE(waitLog("OnLoadingFinish , result: 1 , failedReason: web process crashed")) << appLog();
  unsigned long win = 0;
  ASSERT_TRUE(WaitUntil([&] { return (win = x_.findWindow(kTitle)) != 0; }, 10s));
  std::this_thread::sleep_for(300ms);
  shot("page-process-ended");
  // Retry has the focus.
  x_.focus(win);
  x_.pressKey("Return");
  EXPECT_TRUE(waitReport("loaded")) << appLog();
  EXPECT_TRUE(app.running());
}

// ---- quit and the single instance ----

TEST_F(MainWindowTest, QuitEndsTheProcessWithAppExitLast) {
  int port = startWeb();
  Child app = startApp(pageUrl(port, "quit"));
  ASSERT_TRUE(waitReport("quitting", 60s)) << appLog();
  EXPECT_EQ(app.wait(30s), 0) << appLog();
  std::string log = appLog();
  ASSERT_FALSE(log.empty());
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(last.find("app exit"), std::string::npos) << log;
  EXPECT_TRUE(logHas("onJsCallEvent q quit"));
  for (auto& r : reports()) EXPECT_NE(r.value("case", ""), "quit-answered");
}

TEST_F(MainWindowTest, ASecondStartBringsTheFirstWindowToTheFront) {
  int port = startWeb();
  Child first = startApp(pageUrl(port, "loaded"));
  ASSERT_TRUE(waitReport("loaded", 60s)) << appLog();
  unsigned long win = 0;
  ASSERT_TRUE(WaitUntil([&] { return (win = x_.findWindow(kTitle)) != 0; }, 10s));
  x_.unfocus();

  testsupport::TempDir secondDir;
  Child second = startApp(pageUrl(port, "loaded"), {}, secondDir.path());
  EXPECT_EQ(second.wait(30s), 0);
  std::string secondLog = ReadFile(secondDir.file("logs/tessaly.log"));
  EXPECT_NE(secondLog.find("guide has already running, exit now"), std::string::npos) << secondLog;
  EXPECT_NE(secondLog.substr(secondLog.rfind('\n', secondLog.size() - 2) + 1).find("app exit"), std::string::npos);

  ASSERT_TRUE(waitLog("bring to front show")) << appLog();
  EXPECT_TRUE(WaitUntil([&] { return x_.focusedTopLevel() == win; }, 10s));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(x_.countWindows(kTitle), 1);
}

// ---- as the desktop sees it ----

// Started the way the menu entry starts it: the window offers the icon in
// every size, and the logs go to the user's state folder instead of the
// folder the desktop started it in.
TEST_F(MainWindowTest, AMenuStartShowsTheIconAndLogsIntoTheStateFolder) {
  extraEnv_["XDG_STATE_HOME"] = dir_.file("state");
  Child app = startApp("", {"--state-dir"});
  unsigned long win = 0;
  ASSERT_TRUE(WaitUntil([&] { return (win = x_.findWindow(kTitle)) != 0; }, 60s));
  using Sizes = std::vector<std::pair<int, int>>;
  EXPECT_EQ(x_.iconSizes(win), (Sizes{{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}}));
  std::string stateLog = dir_.file("state/tessaly/logs/tessaly.log");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(stateLog).find("tessaly start") != std::string::npos; }, 10s));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("state/tessaly/logs/pre.log")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("logs"))) << "nothing in the folder it was started in";
  app.kill(15);
  app.wait(10s);
}

// ---- display density ----

// Width and height of the part of a screenshot in one colour (0, 0 when none).
std::pair<int, int> colourExtent(const std::string& png, int r, int g, int b) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pb) return {0, 0};
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  int x0 = w, x1 = -1, y0 = h, y1 = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * n;
      if (std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40) {
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    }
  g_object_unref(pb);
  return x1 < 0 ? std::make_pair(0, 0) : std::make_pair(x1 - x0 + 1, y1 - y0 + 1);
}

TEST_F(MainWindowTest, A150PercentDesktopShowsThePageOneAndAHalfTimesAndABackMoveRestoresIt) {
  x_.setXftDpi(144);
  int port = startWeb();
  Child app = startApp("http://127.0.0.1:" + std::to_string(port) + "/ruler.html");
  ASSERT_TRUE(waitReport("ruler", 60s)) << appLog();
  EXPECT_TRUE(logHas("resize windows due to dpi 1.5 799.5 600\n")) << appLog();
  EXPECT_TRUE(logHas("set scale for webview 1.5\n")) << appLog();
  unsigned long win = x_.findWindow(kTitle);
  ASSERT_NE(win, 0u);
  EXPECT_EQ(x_.windowSize(win), std::make_pair(799, 600));

  // A box of 200 x 100, a line of text 40 high and a picture of 50 x 30, in
  // CSS pixels, measured on the screen: all of them scale alike.
  struct Piece {
    const char* name;
    int r, g, b;
    int cssWidth, cssHeight;  // 0: not measured
  } const pieces[] = {{"box", 255, 0, 0, 200, 100}, {"text", 0, 0, 255, 0, 40}, {"picture", 0, 170, 0, 50, 30}};
  struct Step {
    int dpi;
    double scale;
  } const steps[] = {{144, 1.5}, {96, 1.0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.dpi);
    if (step.dpi != 144) {
      x_.setXftDpi(step.dpi);
      ASSERT_TRUE(waitLog("DPI scale changed 1\n", 10s)) << appLog();
      EXPECT_TRUE(waitLog("set scale for webview 1\n")) << appLog();
    }
    const std::string name = "dpi-" + std::to_string(step.dpi);
    std::this_thread::sleep_for(1500ms);  // the repaint at the new scale
    shot(name);
    for (const auto& p : pieces) {
      SCOPED_TRACE(p.name);
      auto [w, h] = colourExtent(guitest::ArtifactPath(name), p.r, p.g, p.b);
      if (p.cssWidth) {
        EXPECT_NEAR(w, p.cssWidth * step.scale, 2);
      }
      EXPECT_NEAR(h, p.cssHeight * step.scale, 2);
    }
  }
}

// ---- the update flow ----

TEST_F(MainWindowTest, UpdateRunsBehindTheProgressWindowAndAFailureOffersTheDownloadPage) {
  int port = startWeb();
  testsupport::HttpPeer catalogue;
  ASSERT_NE(catalogue.port(), 0);
  // A slow download whose checksum will not match: the update fails after
  // the progress window has shown a while.
  catalogue.put("files/tessaly-new", std::string(60 * 1024, 'x'));
  tessaly::Json entry = {{"version", "v9.9.9.0"}, {"force", false},       {"date", "2026-12-01"},
                         {"desc", "fixes"},       {"exe", "tessaly-new"}, {"md5", "0123456789abcdef"},
                         {"path", "slow/files"}};
  catalogue.put("toolsUpdate.json",
                tessaly::Json{{"code", 200}, {"msg", ""}, {"data", tessaly::Json::array({entry})}}.dump());
  std::string opened = dir_.file("opened.txt");
  WriteFile(dir_.file("browser.sh"), "#!/bin/sh\necho \"$1\" > " + opened + "\n");
  ::chmod(dir_.file("browser.sh").c_str(), 0755);
  extraEnv_ = {{"TESSALY_UPDATE_SERVER", catalogue.url("")},
               {"TESSALY_DOWNLOAD_CA_FILE", catalogue.ca()},
               {"TESSALY_TOOLS_DOWNLOAD_SERVER", catalogue.url("")},
               {"TESSALY_DOWNLOAD_SITE_PAGE", "https://download.example/page?page_id=7"},
               {"TMPDIR", dir_.path()},
               {"BROWSER", dir_.file("browser.sh")},
               {"XDG_CURRENT_DESKTOP", ""},
               {"DESKTOP_SESSION", ""}};
  Child app = startApp(pageUrl(port, "loaded"));

  // The question names the new version; OK starts the update.
  unsigned long ask = 0;
  ASSERT_TRUE(WaitUntil([&] { return (ask = x_.findWindow("提示")) != 0; }, 60s)) << appLog();
  shot("update-question");
  x_.focus(ask);
  x_.pressKey("Return");

  unsigned long progress = 0;
  ASSERT_TRUE(WaitUntil([&] { return (progress = x_.findWindow("进度")) != 0; }, 20s)) << appLog();
  std::this_thread::sleep_for(1500ms);
  shot("update-progress");

  // The checksum fails: the progress window goes, the error box comes.
  unsigned long error = 0;
  ASSERT_TRUE(WaitUntil([&] { return (error = x_.findWindow("错误")) != 0; }, 60s)) << appLog();
  EXPECT_EQ(x_.findWindow("进度"), 0u);
  EXPECT_TRUE(logHas("download err"));
  shot("update-failed");
  x_.focus(error);
  x_.pressKey("Return");
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(opened).empty(); }, 20s)) << appLog();
  EXPECT_EQ(ReadFile(opened), "https://download.example/page?page_id=7\n");
  EXPECT_TRUE(app.running());
}

TEST_F(MainWindowTest, ThePageKeepsGettingAnswersWhileTheUpdateQuestionIsOpen) {
  int port = startWeb();
  testsupport::HttpPeer catalogue;
  ASSERT_NE(catalogue.port(), 0);
  tessaly::Json entry = {{"version", "v9.9.9.0"}, {"force", false}, {"date", "2026-12-01"}, {"desc", "fixes"},
                         {"exe", "tessaly-missing"}, {"md5", "00"}, {"path", "files"}};
  catalogue.put("toolsUpdate.json",
                tessaly::Json{{"code", 200}, {"msg", ""}, {"data", tessaly::Json::array({entry})}}.dump());
  extraEnv_ = {{"TESSALY_UPDATE_SERVER", catalogue.url("")},
               {"TESSALY_DOWNLOAD_CA_FILE", catalogue.ca()},
               {"TMPDIR", dir_.path()}};
  Child app = startApp(pageUrl(port, "pings"));
  unsigned long ask = 0;
  ASSERT_TRUE(WaitUntil([&] { return (ask = x_.findWindow("提示")) != 0; }, 60s)) << appLog();
  auto pings = [&] {
    size_t n = 0;
    for (auto& r : reports()) n += r.value("case", "") == "ping";
    return n;
  };
  const size_t before = pings();
  EXPECT_TRUE(WaitUntil([&] { return pings() >= before + 3; }, 20s)) << "answers stopped behind the question";
  EXPECT_NE(x_.findWindow("提示"), 0u) << "the question is still open";
  // Cancel closes the question; the assistant goes on.
  x_.focus(ask);
  x_.pressKey("Escape");
  ASSERT_TRUE(WaitUntil([&] { return x_.findWindow("提示") == 0; }, 10s));
  EXPECT_TRUE(app.running());
}

TEST_F(MainWindowTest, AForcedUpdateAsksNothingAndADeclinedOneDoesNothing) {
  int port = startWeb();
  testsupport::HttpPeer catalogue;
  ASSERT_NE(catalogue.port(), 0);
  for (const bool force : {true, false}) {
    SCOPED_TRACE(force ? "forced" : "declined");
    std::remove(dir_.file("logs/tessaly.log").c_str());
    // The file is missing: a started update fails at once.
    tessaly::Json entry = {{"version", "v9.9.9.0"},    {"force", force}, {"date", "2026-12-01"}, {"desc", "fixes"},
                           {"exe", "tessaly-missing"}, {"md5", "00"},    {"path", "files"}};
    catalogue.put("toolsUpdate.json",
                  tessaly::Json{{"code", 200}, {"msg", ""}, {"data", tessaly::Json::array({entry})}}.dump());
    extraEnv_ = {{"TESSALY_UPDATE_SERVER", catalogue.url("")},
                 {"TESSALY_DOWNLOAD_CA_FILE", catalogue.ca()},
                 {"TESSALY_TOOLS_DOWNLOAD_SERVER", catalogue.url("")},
                 {"TESSALY_DOWNLOAD_SITE_PAGE", "http://127.0.0.1:1/none"},
                 {"TMPDIR", dir_.path()},
                 {"BROWSER", "true"}};
    Child app = startApp(pageUrl(port, "loaded"));
    if (force) {
      unsigned long error = 0;
      ASSERT_TRUE(WaitUntil([&] { return (error = x_.findWindow("错误")) != 0; }, 60s)) << appLog();
      EXPECT_TRUE(logHas("download err"));
      EXPECT_EQ(x_.findWindow("提示"), 0u);
      x_.focus(error);
      x_.pressKey("Return");
    } else {
      unsigned long ask = 0;
      ASSERT_TRUE(WaitUntil([&] { return (ask = x_.findWindow("提示")) != 0; }, 60s)) << appLog();
      x_.focus(ask);
      x_.pressKey("Escape");
      ASSERT_TRUE(WaitUntil([&] { return x_.findWindow("提示") == 0; }, 10s));
      ASSERT_TRUE(waitReport("loaded"));
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(x_.findWindow("进度"), 0u);
      EXPECT_EQ(x_.findWindow("错误"), 0u);
      EXPECT_FALSE(logHas("download err")) << appLog();
    }
    EXPECT_TRUE(app.running());
    app.kill(15);
    app.wait(10s);
  }
}

// A packaged install: the assistant as a file that a package owns (bound
// over one in a mount namespace of this test's own).
bool bindOver(const std::string& file, const std::string& target) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(MainWindowTest, APackagedInstallOnlyOffersTheDownloadSiteAndKeepsRunning) {
  const std::string packaged = "/usr/bin/tac";  // coreutils' file; nothing here runs it
  if (testsupport::RunProcess({"dpkg-query", "-S", packaged}).status != 0) GTEST_SKIP() << "no dpkg here";
  if (!bindOver(testsupport::TessalyBin(), packaged)) GTEST_SKIP() << "no private mount namespace here";
  exe_ = packaged;
  int port = startWeb();
  testsupport::HttpPeer catalogue;
  ASSERT_NE(catalogue.port(), 0);
  catalogue.put("files/tessaly-new", "new build");
  std::string opened = dir_.file("opened.txt");
  WriteFile(dir_.file("browser.sh"), "#!/bin/sh\necho \"$1\" > " + opened + "\n");
  ::chmod(dir_.file("browser.sh").c_str(), 0755);
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "offered");
    std::remove(dir_.file("logs/tessaly.log").c_str());
    std::remove(opened.c_str());
    tessaly::Json entry = {{"version", "v9.9.9.0"},
                           {"force", force},
                           {"date", "2026-12-01"},
                           {"desc", "fixes"},
                           {"exe", "tessaly-new"},
                           {"md5", tessaly::Md5sum(std::string("new build"))},
                           {"path", "files"}};
    catalogue.put("toolsUpdate.json",
                  tessaly::Json{{"code", 200}, {"msg", ""}, {"data", tessaly::Json::array({entry})}}.dump());
    extraEnv_ = {{"TESSALY_UPDATE_SERVER", catalogue.url("")},
                 {"TESSALY_DOWNLOAD_CA_FILE", catalogue.ca()},
                 {"TESSALY_TOOLS_DOWNLOAD_SERVER", catalogue.url("")},
                 {"TESSALY_DOWNLOAD_SITE_PAGE", "https://download.example/page?page_id=7"},
                 {"TMPDIR", dir_.path()},
                 {"BROWSER", dir_.file("browser.sh")},
                 {"XDG_CURRENT_DESKTOP", ""},
                 {"DESKTOP_SESSION", ""}};
    Child app = startApp(pageUrl(port, "loaded"));
    // The notice names the version; its default button opens the download site.
    unsigned long notice = 0;
    ASSERT_TRUE(WaitUntil([&] { return (notice = x_.findWindow("提示")) != 0; }, 60s)) << appLog();
    const std::string logged = std::string("packaged install, update through the package v9.9.9.0 ") +
                               (force ? "true" : "false");
    EXPECT_TRUE(logHas(logged)) << appLog();
    shot(force ? "packaged-update-forced" : "packaged-update");
    x_.focus(notice);
    x_.pressKey("Return");
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(opened).empty(); }, 20s)) << appLog();
    EXPECT_EQ(ReadFile(opened), "https://download.example/page?page_id=7\n");
    ASSERT_TRUE(WaitUntil([&] { return x_.findWindow("提示") == 0; }, 10s));
    EXPECT_EQ(x_.findWindow("进度"), 0u);
    EXPECT_EQ(catalogue.requests().find("tessaly-new"), std::string::npos) << "nothing downloaded";
    EXPECT_TRUE(app.running()) << "the assistant keeps running";
    app.kill(15);
    app.wait(10s);
  }
}

}  // namespace
