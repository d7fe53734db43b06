// Two users of one machine update the same installed assistant one after
// the other, each as a desktop user does it: step 1 as the user, step 2 as
// root through pkexec (the stand-in), step 3 as the user again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/build_identity.h"
#include "core/digest.h"
#include "core/json_util.h"
#include "support/as_user.h"
#include "support/http_peer.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tessaly::Json;
using testsupport::ReadFile;

TEST(UpdateUsers, TwoUsersInARowBothUpdateAndTheRelaunchedAssistantHasTheUsersEnvironment) {
  testsupport::UserWorld world;
  if (!world.unusable().empty()) GTEST_SKIP() << world.unusable();
  // Step 2 is root working for a user: its log goes to root's folder, here a private tmpfs.
  if (!testsupport::PrivateFolders({"/var/log"})) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_TRUE(tessaly::WriteVersionRecord(world.exe(), 1, 3, 1, 0).ok());
  const std::string stepOne = world.bin() + "/update_step_one";
  fs::copy_file(TESSALY_UPDATE_STEP_ONE, stepOne);
  ::chmod(stepOne.c_str(), 0755);

  testsupport::HttpPeer peer;
  ASSERT_NE(peer.port(), 0);
  fs::create_directories(peer.dir() + "/files");

  struct User {
    uid_t uid;
    int patch;  // the version each one updates to: 1.3.PATCH.0
  };
  for (const User& u : {User{65534, 2}, User{1, 3}}) {
    SCOPED_TRACE("uid " + std::to_string(u.uid));
    const std::string name = "tessaly-13" + std::to_string(u.patch);
    const std::string version = "v1.3." + std::to_string(u.patch) + ".0";
    fs::copy_file(testsupport::TessalyBin(), peer.dir() + "/files/" + name);
    ASSERT_TRUE(tessaly::WriteVersionRecord(peer.dir() + "/files/" + name, 1, 3, u.patch, 0).ok());
    Json entry = {{"version", version}, {"force", true}, {"date", "2026-12-01"}, {"desc", "fixes"}, {"exe", name},
                  {"md5", tessaly::Md5sumFile(peer.dir() + "/files/" + name).value}, {"path", "files"}};
    peer.put("toolsUpdate.json", Json{{"code", 200}, {"msg", ""}, {"data", Json::array({entry})}}.dump());

    const std::string tag = std::to_string(u.uid);
    const std::string home = world.userFolder("home-" + tag, u.uid);
    const std::string run = world.userFolder("run-" + tag, u.uid);
    const std::string tmp = world.userFolder("tmp-" + tag, u.uid);
    // A settings file that is not an object: every process that reads it logs
    // its path, so the relaunched assistant shows which environment it got.
    const std::string marker = home + "/marker-settings-" + tag + ".json";
    { std::ofstream(marker) << "[]"; }
    testsupport::RunOptions opt{.cwd = home,
                                .env = {{"PATH", world.bin() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                                        {"HOME", home},
                                        {"XDG_RUNTIME_DIR", run},
                                        {"TMPDIR", tmp},
                                        {"TESSALY_SETTINGS", marker},
                                        {"DISPLAY", ""},
                                        {"WAYLAND_DISPLAY", ""},
                                        {"TESSALY_UPDATE_SERVER", peer.url("")},
                                        {"TESSALY_TOOLS_DOWNLOAD_SERVER", peer.url("")},
                                        {"TESSALY_DOWNLOAD_CA_FILE", peer.ca()}},
                                .timeout = 60s};
    auto r = testsupport::RunProcess(testsupport::UserWorld::AsUser(u.uid, {stepOne, world.exe()}), opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Steps 2 and 3 run on their own: the installed file becomes the new
    // build, and step 3, as the user, removes the download from the user's folder.
    const std::string downloaded = run + "/orvane/update/" + name;
    bool swapped = testsupport::WaitUntil(
        [&] { return tessaly::GetVersionString(world.exe()).value == version && !fs::exists(downloaded); }, 60s);
    ASSERT_TRUE(swapped) << ReadFile(home + "/logs/tessaly.log") << ReadFile("/var/log/tessaly/tessaly.log");
    struct stat st {};
    ASSERT_EQ(::stat((run + "/orvane/update").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid) << "the update folder is the user's own";
    EXPECT_FALSE(fs::exists(downloaded + ".environ")) << "the saved environment is taken back once";

    // Step 1 and the relaunched assistant both read the user's settings
    // variable, which root (step 2) never got; the start-up log has the line.
    // (Each start rewrites pre.log: the last one is the relaunch, "-purge".)
    const std::string seen = "settings load fail settings file " + marker + " is not a JSON object";
    auto relaunchSawIt = [&] {
      std::string log = ReadFile(home + "/logs/pre.log");
      return log.find(seen) != std::string::npos && log.find(" -purge ") != std::string::npos;
    };
    EXPECT_TRUE(testsupport::WaitUntil(relaunchSawIt, 20s)) << ReadFile(home + "/logs/pre.log");
    const std::string purged = "remove old exe trying: 0 " + downloaded + " \n";
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return ReadFile(home + "/logs/tessaly.log").find(purged) != std::string::npos; }, 20s))
        << ReadFile(home + "/logs/tessaly.log");
    std::string rootLog = ReadFile("/var/log/tessaly/tessaly.log");
    EXPECT_NE(rootLog.find("remove old exe trying: 0 " + world.exe() + " \n"), std::string::npos) << rootLog;
  }
}

}  // namespace
