// The built-in front end driven through WebKitGTK's WebDriver against the
// testbed: a box on a veth link whose print port records what it gets, and
// a private CUPS. The flow itself is tests/gui/webdriver/front_end.py; this
// test builds its world, runs it, and checks the outside effects again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "host/process.h"
#include "support/agent_peers.h"
#include "support/box_peer.h"
#include "support/cupsd.h"
#include "support/http_peer.h"
#include "support/netns.h"
#include "support/process.h"
#include "core/digest.h"
#include "core/json_util.h"
#include "x_display.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReadFile;
using testsupport::TempDir;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// The page types this password (front_end.py); the broker must know it.
constexpr const char* kDeviceKey = "pw-secret-7731";

std::vector<std::string> jobsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (int k = 1; std::filesystem::exists(dir + "/job-" + std::to_string(k) + ".bin"); ++k)
    out.push_back(ReadFile(dir + "/job-" + std::to_string(k) + ".bin"));
  return out;
}

// The environment a driven assistant runs in: its own folders, no session bus.
std::map<std::string, std::string> appEnv(const TempDir& app, const guitest::XDisplay& x) {
  return {{"DISPLAY", x.name()},
          {"HOME", app.path()},
          {"NO_AT_BRIDGE", "1"},
          // A bus that answers nothing: GLib would otherwise autolaunch one per start.
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + app.file("no-session-bus")},
          {"XDG_CONFIG_HOME", app.file("config")},
          {"XDG_CACHE_HOME", app.file("cache")},
          {"XDG_DATA_HOME", app.file("data")},
          {"XDG_STATE_HOME", app.file("state")},
          {"TESSALY_SETTINGS", app.file("settings.json")},
          {"TMPDIR", app.path()},
          {"LANG", "zh_CN.UTF-8"},
          {"LC_ALL", ""},
          {"LC_MESSAGES", ""},
          {"TESSALY_BIN", testsupport::TessalyBin()}};
}

std::string artifactDir() {
  std::string dir = std::filesystem::path(guitest::ArtifactPath("x")).parent_path().string();
  std::filesystem::create_directories(dir);
  return dir;
}

std::string script() { return std::string(TESSALY_SOURCE_DIR) + "/tests/gui/webdriver/front_end.py"; }

bool webDriverHere(std::string* why) {
  if (::access(kDriver, X_OK) != 0) *why = "webkit2gtk-driver is not installed";
  else if (testsupport::RunProcess({kPython, "-c", "import selenium"}).status != 0) *why = "python3-selenium is missing";
  return why->empty();
}

TEST(FrontEndThroughWebDriver, EveryPageFitsA150PercentDesktopInBothLanguages) {
  // Both come with scripts/install-deps.sh; missing, the test says so.
  std::string why;
  ASSERT_TRUE(webDriverHere(&why)) << why;
  guitest::XDisplay x;
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  x.setXftDpi(144);
  // The printers page asks a scheduler of the test's own, never the machine's.
  if (!testsupport::PrivateCupsd::Usable()) GTEST_SKIP() << "no private cupsd here";
  testsupport::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.ok()) << cupsd.error();
  TempDir app;
  testsupport::RunOptions opt;
  opt.cwd = app.path();
  opt.timeout = 200s;
  opt.env = cupsd.env();
  opt.env.merge(appEnv(app, x));
  opt.env["ARTIFACT_DIR"] = artifactDir();
  auto run = testsupport::RunProcess({kPython, script(), "--layout"}, opt);
  EXPECT_EQ(run.status, 0) << run.out << run.err << "\n--- webdriver:\n" << ReadFile(app.file("webdriver.log"));
}

TEST(FrontEndThroughWebDriver, InstallsAPrinterForATestbedBoxPrintsAndRemovesIt) {
  if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";
  if (!lantest::PrivateNamespaceHere()) GTEST_SKIP() << "discovery runs in a private network namespace only";
  if (!testsupport::PrivateCupsd::Usable()) GTEST_SKIP() << "no private cupsd here";
  std::string why;
  ASSERT_TRUE(webDriverHere(&why)) << why;

  guitest::XDisplay x;
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  lantest::BoxPeer boxes(64, {10});
  ASSERT_TRUE(boxes.ok()) << boxes.error();
  // The box's own print port: what a printer behind the box would get.
  TempDir sinkDir;
  Child sink(boxes.wrap({testsupport::TestbedBin("rawsink"), "--dir", sinkDir.path(), "--addr", boxes.boxIp(), "--port",
                         "9100"}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink.output().find("PORT 9100") != std::string::npos; }, 10s))
      << sink.output();
  testsupport::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.ok()) << cupsd.error();

  // A driver package on a download server: the sample LaserJet PPD in a
  // folder of a zip archive.
  testsupport::HttpPeer downloads;
  ASSERT_NE(downloads.port(), 0);
  TempDir package;
  std::filesystem::create_directories(package.file("marlin"));
  ASSERT_EQ(testsupport::RunProcess({"ppdc", "-d", package.file("marlin"), "/usr/share/cups/drv/sample.drv"}).status, 0);
  auto zipped = testsupport::RunProcess({"7za", "a", "-bso0", package.file("driver.zip"), "marlin/laserjet.ppd"},
                                        {.cwd = package.path()});
  ASSERT_EQ(zipped.status, 0) << zipped.out << zipped.err;
  downloads.put("driver.zip", ReadFile(package.file("driver.zip")));
  // The remote tool's installer where a first download looks for it; it
  // stands in for the maker's and puts the testbed tool in place.
  const std::string installer =
      "#!/bin/sh\n"
      "[ \"$1\" = /S ] || exit 2\n"
      "dir=${2#/D=}\n"
      "mkdir -p \"$dir\" && cp '" +
      testsupport::TestbedBin("tunnelmate") + "' \"$dir/tunnelmate\"\n";
  downloads.put("software/kitbag/Tunnelmate Lite安装向导.exe", installer);
  // A catalogue that lists no build: a first install takes the default address.
  downloads.put("toolsUpdate.json", R"({"code":200,"msg":"","data":[]})");

  // The relay broker for the remote-access page: the box "MRL0001" behind
  // it has an echo service as its mapped port.
  agenttest::TestCerts certs("broker.test");
  ASSERT_TRUE(certs.ok());
  agenttest::BrokerPeer broker("127.0.0.61", certs, {"--device", std::string("MRL0001:") + kDeviceKey});
  ASSERT_TRUE(broker.ok()) << broker.output();
  agenttest::EchoPort boxService;
  agenttest::HangUpPort boxWeb;
  ASSERT_TRUE(boxWeb.ok());

  TempDir app;
  testsupport::RunOptions opt;
  opt.cwd = app.path();
  opt.timeout = 260s;
  opt.env = cupsd.env();  // its HOME holds the client's pointer to the private scheduler
  opt.env.merge(appEnv(app, x));
  // Where the tool goes: its product folder in the user's home, so that
  // nothing lands in the machine's own program folders.
  const std::string toolDir = opt.env.at("HOME") + "/.local/opt/Tunnelmate Lite";
  std::filesystem::create_directories(toolDir);
  opt.env.insert({{"BOX_IP", boxes.boxIp()},
                  {"SINK_DIR", sinkDir.path()},
                  {"DRIVER_URL", downloads.url("/driver.zip")},
                  {"ARTIFACT_DIR", artifactDir()},
                  {"WRAPPER_IP", "127.0.0.61"},
                  {"TESSALY_BROKER_CA_FILE", certs.ca()},
                  {"TESSALY_BROKER_TLS_SERVER_NAME", "broker.test"},
                  {"BOX_SERVICE_PORT", std::to_string(boxService.port())},
                  {"TESSALY_DOCS_DOWNLOAD_SERVER", downloads.url("")},
                  {"TESSALY_UPDATE_SERVER", downloads.url("")},
                  {"TESSALY_DOWNLOAD_CA_FILE", downloads.ca()},
                  {"TOOL_PATH", toolDir + "/tunnelmate"}});
  // The page types the package's checksum (a download over plain http needs one).
  opt.env["DRIVER_MD5"] = tessaly::Md5sum(ReadFile(package.file("driver.zip")));
  auto run = testsupport::RunProcess({kPython, script()}, opt);
  EXPECT_EQ(run.status, 0) << run.out << run.err << "\n--- webdriver:\n"
                           << ReadFile(app.file("webdriver.log")) << "\n--- app log:\n"
                           << ReadFile(app.file("logs/tessaly.log"));

  // A tool the page left running ends with the test.
  for (uint32_t pid : tessaly::host::FindProcessByExecutable(toolDir + "/tunnelmate").value)
    tessaly::host::TerminateProcess(pid);

  // What the page did, seen from outside: the test pages and the test
  // picture reached the box's print port as the driver's PCL, the removed
  // queue is gone, and the driver package was fetched.
  auto jobs = jobsIn(sinkDir.path());
  ASSERT_GE(jobs.size(), 3u);
  for (const auto& job : jobs) EXPECT_NE(job.substr(0, 200).find("\x1b" "E"), std::string::npos);  // PCL reset
  EXPECT_NE(cupsd.tool({"lpstat", "-p", "Marlin_Office"}).status, 0);
  EXPECT_EQ(cupsd.tool({"lpstat", "-p", "Marlin_Package"}).status, 0);
  EXPECT_NE(downloads.requests().find("/driver.zip"), std::string::npos) << downloads.requests();
  // The mapping started from the page relayed its bytes through the broker.
  EXPECT_GE(boxService.accepted(), 1);
  // The tool was installed from the catalogue's installer.
  EXPECT_TRUE(std::filesystem::exists(toolDir + "/tunnelmate"));
  EXPECT_NE(downloads.requests().find("GET /software/kitbag/"), std::string::npos) << downloads.requests();
  EXPECT_TRUE(broker.waitForLine("closed MRL0001 " + std::to_string(boxService.port()) + " up=", 10s)) << broker.output();
}

// What the page says is checked, and the user can get out of every state:
// an install for an address with no box, a name that exists, a cancelled
// run undone, a PPD from a folder of the user's, a wrong box password
// corrected on the page, the relay broker down and back, and the mappings
// kept across a restart of the assistant (the password in a Secret Service
// of the test's own session bus). front_end.py --recover drives it; the
// broker and the box's ports behind it are its own, so it can end and
// restart the broker.
TEST(FrontEndThroughWebDriver, TellsTheTruthLetsTheUserRecoverAndKeepsMappings) {
  if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";
  if (!lantest::PrivateNamespaceHere()) GTEST_SKIP() << "the box link runs in a private network namespace only";
  if (!testsupport::PrivateCupsd::Usable()) GTEST_SKIP() << "no private cupsd here";
  std::string why;
  ASSERT_TRUE(webDriverHere(&why)) << why;
  ASSERT_EQ(::access("/usr/bin/gnome-keyring-daemon", X_OK), 0) << "gnome-keyring is not installed";
  ASSERT_EQ(::access("/usr/bin/dbus-run-session", X_OK), 0) << "dbus-run-session is missing";

  guitest::XDisplay x;
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  lantest::BoxPeer boxes(65, {10});
  ASSERT_TRUE(boxes.ok()) << boxes.error();
  TempDir sinkDir;
  Child sink(boxes.wrap({testsupport::TestbedBin("rawsink"), "--dir", sinkDir.path(), "--addr", boxes.boxIp(), "--port",
                         "9100"}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink.output().find("PORT 9100") != std::string::npos; }, 10s))
      << sink.output();
  testsupport::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.ok()) << cupsd.error();

  // A PPD in a folder of the user's, outside the assistant's working folder.
  TempDir userFiles;
  ASSERT_EQ(testsupport::RunProcess({"ppdc", "-d", userFiles.path(), "/usr/share/cups/drv/sample.drv"}).status, 0);
  ASSERT_TRUE(std::filesystem::exists(userFiles.file("laserjet.ppd")));

  agenttest::TestCerts certs("broker.test");
  ASSERT_TRUE(certs.ok());
  const std::vector<std::string> broker = {testsupport::TestbedBin("broker"), "serve", "--listen", "127.0.0.91:9999",
                                           "--cert", certs.cert(), "--key", certs.key(), "--box-host", "127.0.0.92",
                                           "--device", std::string("MRL0003:") + kDeviceKey};
  tessaly::Json argv = broker;

  TempDir app;
  testsupport::RunOptions opt;
  opt.cwd = app.path();
  opt.timeout = 420s;
  opt.env = cupsd.env();
  opt.env.merge(appEnv(app, x));
  opt.env.insert({{"BOX_IP", boxes.boxIp()},
                  {"NOBOX_IP", boxes.localIp().substr(0, boxes.localIp().rfind('.') + 1) + "99"},
                  {"SINK_DIR", sinkDir.path()},
                  {"PPD_OUTSIDE", userFiles.file("laserjet.ppd")},
                  {"ARTIFACT_DIR", artifactDir()},
                  {"BROKER_ARGV", argv.dump()},
                  {"BOX_HOST", "127.0.0.92"},
                  {"WRAPPER_IP", "127.0.0.91"},
                  {"TESSALY_BROKER_CA_FILE", certs.ca()},
                  {"TESSALY_BROKER_TLS_SERVER_NAME", "broker.test"},
                  // The port records of this test only, not the machine's table.
                  {"TESSALY_PRINTER_PORT_TABLE", app.file("ports.json")}});
  // The session bus of the test, with an unlocked key store in it.
  opt.env.erase("DBUS_SESSION_BUS_ADDRESS");
  const std::string inner = "printf '%s' keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                            "exec " + std::string(kPython) + " \"$0\" --recover";
  auto run = testsupport::RunProcess({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", inner, script()}, opt);
  EXPECT_EQ(run.status, 0) << run.out << run.err << "\n--- webdriver:\n" << ReadFile(app.file("webdriver.log"))
                           << "\n--- app log:\n" << ReadFile(app.file("logs/tessaly.log"));
  // No password in a file of the assistant's.
  if (std::filesystem::exists(app.file("config"))) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(app.file("config"))) {
      if (e.is_regular_file()) {
        EXPECT_EQ(ReadFile(e.path().string()).find(kDeviceKey), std::string::npos) << e.path();
      }
    }
  }
  for (const auto& job : jobsIn(sinkDir.path())) EXPECT_NE(job.substr(0, 200).find("\x1b" "E"), std::string::npos);
}

}  // namespace
