// The remote tool through the command-line face, as the page drives it: the
// catalogue and downloads come from the testbed HTTP server, the installer
// is a stand-in script run by the real admin worker, and the installed tool
// is the testbed's stand-in that serves the tool's pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/build_identity.h"
#include "core/digest.h"
#include "core/json_util.h"
#include "host/process.h"
#include "support/call_session.h"
#include "support/http_peer.h"

namespace {

namespace fs = std::filesystem;
using tessaly::Json;
using testsupport::CallSession;

// One private world per test: home, configuration, temporary folder and
// working folder below one root, the HTTP peer standing for the catalogue,
// the tools and the documentation download servers.
class ToolWorld {
 public:
  // Makes the four folders the program is pointed at. The installer script accepts exactly two
  // arguments, "/S" then "/D=DIR", exits with status 2 otherwise, and copies the testbed tool into
  // DIR; the tool's path is spliced in single quotes so the shell takes it as one word.
  ToolWorld() {
    for (const char* d : {"home", "config", "tmp", "work"}) fs::create_directories(root_.file(d));
    installerScript_ =
        "#!/bin/sh\n"
        "# Stand-in installer: \"/S /D=DIR\" puts the stand-in tool into DIR.\n"
        "[ \"$#\" -eq 2 ] && [ \"$1\" = /S ] || { echo 'usage: /S /D=DIR' >&2; exit 2; }\n"
        "case \"$2\" in /D=*) dir=${2#/D=} ;; *) echo 'usage: /S /D=DIR' >&2; exit 2 ;; esac\n"
        "mkdir -p \"$dir\" && cp '" +
        testsupport::TestbedBin("tunnelmate") + "' \"$dir/tunnelmate\"\n";
  }
  // Kills every process whose executable is a recorded tool path, whether installTool or watch
  // recorded it, so a tool started during a test does not outlive its world.
  ~ToolWorld() {
    for (const auto& tool : tools_)
      for (uint32_t pid : tessaly::host::FindProcessByExecutable(tool).value) tessaly::host::TerminateProcess(pid);
  }

  // Points home, configuration, temporary and runtime folders inside the root, and the update and
  // all three download servers at the one peer with its CA file. No request needs anything outside
  // the test. TMPDIR and XDG_RUNTIME_DIR are the same folder here; the shared-folder test
  // overrides the latter.
  testsupport::RunOptions options() const {
    return {.cwd = root_.file("work"),
            .env = {{"HOME", root_.file("home")},
                    {"XDG_CONFIG_HOME", root_.file("config")},
                    {"TMPDIR", root_.file("tmp")},
                    {"XDG_RUNTIME_DIR", root_.file("tmp")},  // the user's own folder
                    {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                    {"TESSALY_UPDATE_SERVER", peer_.url("")},
                    {"TESSALY_TOOLS_DOWNLOAD_SERVER", peer_.url("")},
                    {"TESSALY_DOCS_DOWNLOAD_SERVER", peer_.url("")},
                    {"TESSALY_DOWNLOAD_CA_FILE", peer_.ca()}}};
  }
  std::string home(const std::string& rel) const { return root_.file("home/" + rel); }
  // The file name is compared byte for byte with what the program reports, so it must keep its
  // exact characters.
  std::string installerPath() const { return root_.file("tmp/orvane/Tunnelmate Lite安装向导.exe"); }

  // A local installer of the given version, as an earlier download left it.
  std::string seedInstaller(uint16_t major) const {
    // The folder may not exist yet on a first seed. overwrite_existing lets a test seed again over
    // an earlier installer.
    fs::create_directories(fs::path(installerPath()).parent_path());
    fs::copy_file(testsupport::TessalyBin(), installerPath(), fs::copy_options::overwrite_existing);
    // Stamps the copied binary as version major.0.0.0, so seedInstaller(1) is older than any v1.x
    // catalogue entry above v1.0.0.0.
    EXPECT_TRUE(tessaly::WriteVersionRecord(installerPath(), major, 0, 0, 0).ok());
    // Hashes after the version record is written, so the returned MD5 matches the bytes on disk.
    // The last test lists it as a catalogue build.
    return tessaly::Md5sumFile(installerPath()).value;
  }
  void publish(const Json& entries) const {
    // Each call replaces the previous catalogue, wrapped in a code-200 envelope.
    peer_.put("toolsUpdate.json", Json{{"code", 200}, {"msg", ""}, {"data", entries}}.dump());
  }
  // The stand-in tool installed at HOME/.local/opt/FOLDER.
  std::string installTool(const std::string& folder) {
    // Lives under the private home, matching the program's lookup of HOME/.local/opt/FOLDER.
    std::string tool = home(".local/opt/" + folder + "/tunnelmate");
    fs::create_directories(fs::path(tool).parent_path());
    // Without an overwrite option copy_file throws if the tool is already there, so each folder
    // can be installed only once per world.
    fs::copy_file(testsupport::TestbedBin("tunnelmate"), tool);
    tools_.push_back(tool);
    return tool;
  }
  // Records a path that does not exist yet, for a tool the worker installs later, so the
  // destructor still stops it.
  void watch(const std::string& tool) { tools_.push_back(tool); }
  std::string workerLog() const { return testsupport::ReadFile(root_.file("work/logs/worker.log")); }

  testsupport::TempDir root_;
  testsupport::HttpPeer peer_;
  std::string installerScript_;
  std::vector<std::string> tools_;
};

// Every reply has this shape, so tests compare whole replies rather than single fields.
Json envelope(int code, const std::string& msg, const Json& data) { return {{"code", code}, {"msg", msg}, {"data", data}}; }

// Any of these six system folders would be a tool location outside the private home. The tests
// that check where the tool is found skip rather than see it.
bool productFolderOnThisMachine() {
  for (const char* program : {"/opt", "/usr/local/lib"})
    for (const char* product : {"Tunnelmate", "Tunnelmate Remote", "Tunnelmate Lite"})
      if (fs::exists(fs::path(program) / product)) return true;
  return false;
}

TEST(RemoteTool, IsFoundFetchedFromTheCatalogueAndInstalledByTheWorker) {
  if (productFolderOnThisMachine()) GTEST_SKIP() << "this machine has a tool folder of its own";
  ToolWorld w;
  ASSERT_NE(w.peer_.port(), 0);
  // Made empty before the first call, so "installed" is false while the folder already exists.
  std::string folder = w.home(".local/opt/Tunnelmate Lite");
  fs::create_directories(folder);
  std::string tool = folder + "/tunnelmate";
  // Nothing is at this path yet; the worker puts the tool here further down.
  w.watch(tool);
  CallSession s(w.options());

  // Not installed: the empty product folder is where it would go.
  EXPECT_EQ(s.call("getAgentInstallPath", Json::object()),
            envelope(0, "", {{"path", tool}, {"dir", folder}, {"installed", false}}));

  // An older local installer: the catalogue's newer entry replaces it.
  w.seedInstaller(1);
  w.peer_.put("tools/setup-1.2.sh", w.installerScript_);
  w.publish(Json::array({{{"version", "v1.2.0.0"},
                          {"exe", "setup-1.2.sh"},
                          {"path", "tools/"},
                          {"md5", tessaly::Md5sum(w.installerScript_)}}}));
  EXPECT_EQ(s.call("downloadAgentInstaller", Json::object()), envelope(0, "", w.installerPath()));
  EXPECT_EQ(testsupport::ReadFile(w.installerPath()), w.installerScript_);
  // Proves the file came over HTTP and not from the seeded copy.
  EXPECT_NE(w.peer_.requests().find("GET /tools/setup-1.2.sh "), std::string::npos) << w.peer_.requests();

  // The worker refuses a copy that others could have changed, and says why.
  std::string openCopy = w.root_.file("work/open-setup.sh");
  // A copy with mode 0777 is writable by anyone. The worker must refuse it with -1005, install
  // nothing, and log the reason.
  fs::copy_file(w.installerPath(), openCopy);
  ::chmod(openCopy.c_str(), 0777);
  EXPECT_EQ(s.call("installAgent", {{"installer", openCopy}, {"path", folder}}),
            envelope(-1005, "", {{"exePath", ""}}));
  EXPECT_FALSE(fs::exists(tool));
  EXPECT_NE(w.workerLog().find("InstallAgent err installer " + openCopy + " is writable by other users"),
            std::string::npos)
      << w.workerLog();

  // The downloaded installer runs as "/S /D=FOLDER" in the worker.
  EXPECT_EQ(s.call("installAgent", {{"installer", w.installerPath()}, {"path", folder}}),
            envelope(0, "", {{"exePath", tool}}));
  // The tool now exists only because the script ran with the folder taken from "/D=".
  EXPECT_TRUE(fs::exists(tool));
  EXPECT_NE(w.workerLog().find("install cmdline [" + w.installerPath() + " /S /D=" + folder + "]"),
            std::string::npos)
      << w.workerLog();

  // The same query as at the start now reports the tool as installed.
  EXPECT_EQ(s.call("getAgentInstallPath", Json::object()),
            envelope(0, "", {{"path", tool}, {"dir", folder}, {"installed", true}}));
  // finish returns 0 only when the session ran without errors; errors() gives them otherwise.
  EXPECT_EQ(s.finish(), 0) << s.errors();
}

TEST(RemoteTool, InstallerDownloadsAreCheckedAgainstTheCatalogue) {
  ToolWorld w;
  ASSERT_NE(w.peer_.port(), 0);
  CallSession s(w.options());
  // 32 characters, the length of a hex MD5, which the served scripts are not expected to hash to.
  std::string wrong(32, '0');

  // A newer entry whose bytes do not hash to its MD5 leaves nothing behind.
  w.seedInstaller(1);
  w.peer_.put("tools/setup-1.3.sh", w.installerScript_);
  // The entry is newer than the seeded installer but carries the wrong digest.
  w.publish(Json::array({{{"version", "v1.3.0.0"}, {"exe", "setup-1.3.sh"}, {"path", "tools/"}, {"md5", wrong}}}));
  Json refused = s.call("downloadAgentInstaller", Json::object());
  EXPECT_EQ(refused["code"], -999) << refused;
  EXPECT_NE(refused["msg"].get<std::string>().find("md5 mismatch"), std::string::npos) << refused;
  EXPECT_EQ(refused["data"], "");
  // The folder is empty, so after the refusal not even the seeded older installer remains under
  // the installer's name.
  EXPECT_TRUE(fs::is_empty(fs::path(w.installerPath()).parent_path())) << "nothing under the installer's name";

  // With no local installer: the catalogue's newest entry, checked by its MD5.
  const std::string newer = w.installerScript_ + "# 1.4\n";
  w.peer_.put("tools/setup-1.4.sh", newer);
  // false runs first, so the failing case starts with no local installer. The true case removes
  // its download, keeping each pass a first install.
  for (const bool matches : {false, true}) {
    SCOPED_TRACE(matches ? "matching md5" : "wrong md5");
    // Entries are deliberately out of order. The highest version, v1.4 in the middle, is the one
    // fetched. The wrong digests on the other two matter only if they were chosen.
    w.publish(Json::array({{{"version", "v1.2.0.0"}, {"exe", "setup-1.2.sh"}, {"path", "tools/"}, {"md5", wrong}},
                           {{"version", "v1.4.0.0"},
                            {"exe", "setup-1.4.sh"},
                            {"path", "tools/"},
                            {"md5", matches ? tessaly::Md5sum(newer) : wrong}},
                           {{"version", "v1.3.0.0"}, {"exe", "setup-1.3.sh"}, {"path", "tools/"}, {"md5", wrong}}}));
    Json got = s.call("downloadAgentInstaller", Json::object());
    if (matches) {
      EXPECT_EQ(got, envelope(0, "", w.installerPath()));
      EXPECT_EQ(testsupport::ReadFile(w.installerPath()), newer);
      fs::remove(w.installerPath());
    } else {
      EXPECT_NE(got["msg"].get<std::string>().find("md5 mismatch"), std::string::npos) << got;
      EXPECT_TRUE(fs::is_empty(fs::path(w.installerPath()).parent_path()));
    }
  }
  // None of the requests above may fall back to the default download.
  EXPECT_EQ(w.peer_.requests().find("software/kitbag"), std::string::npos)
      << "the default is not asked while the catalogue lists a build";

  // A catalogue build without a digest is not fetched, for a first install or an update.
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "newer than the local one" : "first install");
    if (local) w.seedInstaller(1);
    // This entry has no "md5" key at all.
    w.publish(Json::array({{{"version", "v1.4.0.0"}, {"exe", "setup-1.4.sh"}, {"path", "tools/"}}}));
    Json got = s.call("downloadAgentInstaller", Json::object());
    EXPECT_EQ(got["code"], -999) << got;
    EXPECT_NE(got["msg"].get<std::string>().find("has no md5"), std::string::npos) << got;
    // fs::remove returns false without throwing when nothing is there, so this is harmless whether
    // or not a file was left.
    fs::remove(w.installerPath());
  }

  // Only a catalogue that lists none sends a first install to the documentation server's default.
  w.publish(Json::array());
  w.peer_.put("software/kitbag/Tunnelmate Lite安装向导.exe", w.installerScript_);
  EXPECT_EQ(s.call("downloadAgentInstaller", Json::object()), envelope(0, "", w.installerPath()));
  EXPECT_EQ(testsupport::ReadFile(w.installerPath()), w.installerScript_);
  // The request line carries the installer's file name in percent-encoded form.
  EXPECT_NE(w.peer_.requests().find(
                "GET /software/kitbag/Tunnelmate%20Lite%E5%AE%89%E8%A3%85%E5%90%91%E5%AF%BC.exe "),
            std::string::npos)
      << w.peer_.requests();
  struct stat st {};
  ASSERT_EQ(::stat(w.installerPath().c_str(), &st), 0);
  // The saved installer must be executable, mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A local installer that is exactly a catalogue build stays, newer entries or not.
  std::string md5 = w.seedInstaller(1);
  w.publish(Json::array({{{"version", "v1.0.0.0"}, {"md5", md5}},
                         {{"version", "v2.0.0.0"}, {"exe", "setup-2.sh"}, {"path", "tools/"}, {"md5", wrong}}}));
  EXPECT_EQ(s.call("downloadAgentInstaller", Json::object()), envelope(0, "", w.installerPath()));
  EXPECT_EQ(tessaly::Md5sumFile(w.installerPath()).value, md5);
  EXPECT_EQ(w.peer_.requests().find("setup-2.sh"), std::string::npos);
  EXPECT_EQ(s.finish(), 0) << s.errors();
}

// The shared temporary folder here contains an "orvane" folder owned by uid 12345 with mode 0777.
TEST(RemoteTool, AnotherUsersInstallerFolderInTheSharedTemporaryFolderIsNoObstacle) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  ToolWorld w;
  ASSERT_NE(w.peer_.port(), 0);
  // Someone else made "orvane" first where every user may write.
  const std::string shared = w.root_.file("tmp/orvane");
  fs::create_directories(shared);
  // chown fails when uid 12345 cannot be mapped, so the test skips instead of testing a folder it
  // owns.
  if (::chown(shared.c_str(), 12345, 12345) != 0) GTEST_SKIP() << "no other user in this user namespace";
  ::chmod(shared.c_str(), 0777);
  // A 0700 runtime folder belongs to this user alone.
  fs::create_directories(w.root_.file("run"));
  ::chmod(w.root_.file("run").c_str(), 0700);
  auto opt = w.options();
  opt.env["XDG_RUNTIME_DIR"] = w.root_.file("run");
  CallSession s(opt);

  w.publish(Json::array());
  w.peer_.put("software/kitbag/Tunnelmate Lite安装向导.exe", w.installerScript_);
  const std::string mine = w.root_.file("run/orvane/Tunnelmate Lite安装向导.exe");
  // The download lands below the runtime folder, and the other user's folder stays untouched.
  EXPECT_EQ(s.call("downloadAgentInstaller", Json::object()), envelope(0, "", mine));
  EXPECT_EQ(testsupport::ReadFile(mine), w.installerScript_);
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_EQ(s.finish(), 0) << s.errors();
}

TEST(RemoteTool, ConfigurationKeepsOtherBoxesAndTheToolsOwnSettings) {
  if (productFolderOnThisMachine()) GTEST_SKIP() << "this machine has a tool folder of its own";
  ToolWorld w;
  // Creates the tool file before the tool's own configuration is written next to it.
  std::string tool = w.installTool("Tunnelmate");
  std::string folder = fs::path(tool).parent_path().string();
  std::string file = folder + "/agentConfig.json";
  // As the tool itself left it.
  testsupport::WriteFile(file, R"({"autoStart": false, "warnOffline": true, "proxyList": [], "connTimeout": 30})");

  // Entry a has markup characters, non-ASCII text, a two-port map and an overview field.
  Json a = {{"deviceId", "MRLN-A1"}, {"password", "pw-a"},  {"localIp", "127.8.8.1"},
            {"remark", "office <1st> & 打印"}, {"portChecked", true}, {"webPort", 80},
            {"portMap", {{"9100", 19100}, {"80", 18080}}}, {"disableP2P", false}, {"useCompress", true},
            {"mems", 1},     {"overviewJson", "eyJhIjoxfQ=="}};
  // Entry b has a different device id, so it must sit beside a rather than replace it.
  Json b = {{"deviceId", "MRLN-B2"}, {"password", "pw-b"}, {"localIp", "127.8.8.2"},
            {"remark", ""},          {"portChecked", false}, {"webPort", 0},
            {"portMap", {{"80", 28080}, {"443", 28443}}}, {"disableP2P", true}, {"useCompress", false},
            {"mems", 0},             {"overviewJson", "eyJtb2RlbCI6Ik0yIn0="}};
  // a2 keeps a's deviceId but changes other fields, reorders portMap and drops overviewJson.
  Json a2 = a;
  a2["password"] = "pw-a2";
  a2["localIp"] = "127.8.8.3";
  a2["remark"] = "moved <2nd> & 打印";
  a2["portMap"] = {{"80", 18081}, {"9100", 19100}};
  a2["mems"] = 2;
  a2.erase("overviewJson");

  CallSession s(w.options());
  // The tool's path, its folder, and the entry as JSON text all name the same thing.
  EXPECT_EQ(s.call("applyConfig", {{"exePath", tool}, {"proxyConfig", a}}), envelope(0, "", nullptr));
  // Passes the folder instead of the executable, and the entry as JSON text instead of an object;
  // both must be accepted.
  EXPECT_EQ(s.call("applyConfig", {{"exePath", folder}, {"proxyConfig", b.dump()}}), envelope(0, "", nullptr));
  EXPECT_EQ(s.call("applyConfig", {{"exePath", tool}, {"proxyConfig", a2}}), envelope(0, "", nullptr));
  std::string expected =
      testsupport::ReadFile(std::string(TESSALY_SOURCE_DIR) + "/tests/integration/remote_tool/agentConfig.expected.json");
  ASSERT_FALSE(expected.empty());
  // The result is compared byte for byte with a checked-in file, so key order, spacing and the
  // tool's own keys all count.
  EXPECT_EQ(testsupport::ReadFile(file), expected);

  // The configuration is returned parsed, together with the file's path.
  EXPECT_EQ(s.call("getAgentConfig", Json::object()),
            envelope(0, "", {{"config", Json::parse(expected)}, {"path", file}}));
  // A damaged file reads as zero values with the decoder's complaint.
  testsupport::WriteFile(file, "");
  // An empty file gives -999 with the JSON decoder's message. It still returns a zero-valued
  // config, with proxyList null, and the path.
  Json damaged = s.call("getAgentConfig", Json::object());
  EXPECT_EQ(damaged["code"], -999);
  EXPECT_EQ(damaged["msg"], "unexpected end of JSON input");
  EXPECT_EQ(damaged["data"]["config"]["proxyList"], nullptr);
  EXPECT_EQ(damaged["data"]["path"], file);
  EXPECT_EQ(s.finish(), 0) << s.errors();
}

TEST(RemoteTool, RunAgentStartsTheToolAndClosingTheAssistantShowsIt) {
  ToolWorld w;
  std::string tool = w.installTool("Tunnelmate");
  std::string log = fs::path(tool).parent_path().string() + "/tunnelmate.log";
  // Polls the tool's log for up to 30 seconds for the given text.
  auto logged = [&](const std::string& what) {
    return testsupport::WaitUntil([&] { return testsupport::ReadFile(log).find(what) != std::string::npos; },
                                  std::chrono::seconds(30));
  };

  CallSession s(w.options());
  EXPECT_EQ(s.call("runAgent", {{"exePath", tool}, {"start", true}}), envelope(0, "", nullptr));
  // Starting passes "-min", and the tool logs that it is listening on its pipe.
  ASSERT_TRUE(logged("args: -min\nlistening\n")) << testsupport::ReadFile(log);
  EXPECT_EQ(s.call("isProcessRunning", {{"process", "tunnelmate"}}), envelope(0, "", true));
  // The name must match whole; a prefix of the running tool's name gives false.
  EXPECT_EQ(s.call("isProcessRunning", {{"process", "tunnelmat"}}), envelope(0, "", false));
  // An empty path fails with -999 and the program's message, before anything is run.
  EXPECT_EQ(s.call("runAgent", {{"exePath", ""}, {"start", true}}), envelope(-999, "文件不存在", nullptr));
  EXPECT_EQ(s.call("runAgent", {{"exePath", tool}, {"start", false}}), envelope(0, "", nullptr));
  // Stopping runs the tool again with "-min -stop".
  ASSERT_TRUE(logged("args: -min -stop\n")) << testsupport::ReadFile(log);
  // No command reaches the tool's pipe while the session is still open.
  EXPECT_EQ(testsupport::ReadFile(log).find("cmd:"), std::string::npos) << "nothing sent before closing";

  EXPECT_EQ(s.finish(), 0) << s.errors();
  // Closing the session sends "show" to the tool.
  ASSERT_TRUE(logged("cmd: show\n")) << testsupport::ReadFile(log);
  std::string text = testsupport::ReadFile(log);
  // The first and last "cmd:" are at the same place only when the text occurs exactly once.
  EXPECT_EQ(text.find("cmd:"), text.rfind("cmd:")) << "armed twice, sent once: " << text;
}

}  // namespace
