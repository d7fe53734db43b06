// The admin worker as desktop users get it: a master running as an
// unprivileged user starts it through pkexec (the stand-in), and the root
// worker takes nothing from that user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/json_util.h"
#include "support/as_user.h"
#include "support/process.h"
#include "worker_procs.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFile;

constexpr uid_t kUser = 65534;

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(ElevatedWorker, AUsersWorkerRunsAsRootWithRootsSettingsAndLogsInRootsFolder) {
  testsupport::UserWorld world;
  if (!world.unusable().empty()) GTEST_SKIP() << world.unusable();
  // What root writes under /var/log lands in a tmpfs only this test sees.
  if (!testsupport::PrivateFolders({"/var/log"})) GTEST_SKIP() << "no private mount namespace here";

  std::string home = world.userFolder("home", kUser);
  // Everything the user could hand to root, pointing at folders of the user.
  testsupport::WriteFile(home + "/settings.json",
                         R"({"rootLogDir":")" + home + R"(/evil-logs","spoolerControl":["/bin/touch"]})");
  ::chown((home + "/settings.json").c_str(), kUser, kUser);
  testsupport::RunOptions opt{.cwd = home,
                              .env = {{"PATH", world.bin() + ":/usr/bin:/bin"},
                                      {"HOME", home},
                                      {"TESSALY_SETTINGS", home + "/settings.json"},
                                      {"TESSALY_ROOT_LOG_DIR", home + "/evil-logs2"},
                                      {"TMPDIR", home},
                                      {"XDG_RUNTIME_DIR", home},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unixexec:path=/bin/false"},
                                      {"DISPLAY", ":77"},
                                      {"LANG", "/tmp/evil-locale"},
                                      {"LC_ALL", "zh_CN.UTF-8"}},
                              .timeout = 60s};
  auto r = testsupport::RunProcess(
      testsupport::UserWorld::AsUser(kUser, {world.exe(), "call", "runCmd", R"({"cmd":"id -u; env | sort"})"}), opt);
  auto answer = tessaly::parseJson(r.out);
  ASSERT_TRUE(answer.ok()) << r.out << r.err << ReadFile(home + "/logs/tessaly.log");
  ASSERT_EQ(answer.value["code"], 0) << r.out;
  std::string out = answer.value["data"];
  EXPECT_EQ(out.substr(0, 2), "0\n") << "the command ran as root: " << out;

  // The environment root got: the display and a plain locale, nothing else of the user's.
  EXPECT_TRUE(contains(out, "PKEXEC_UID=65534\n")) << out;
  EXPECT_TRUE(contains(out, "DISPLAY=:77\n")) << out;
  EXPECT_TRUE(contains(out, "LC_ALL=zh_CN.UTF-8\n")) << out;
  for (const char* gone : {"TESSALY_", "TMPDIR=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=", "LANG="})
    EXPECT_FALSE(contains(out, gone)) << gone << " reached root:\n" << out;

  // The worker's log is in root's folder, root's own; nothing of root's in the user's folder.
  EXPECT_TRUE(testsupport::WaitUntil([] { return ipctest::WorkerPids().empty(); }, 10s));
  std::string log = ReadFile("/var/log/tessaly/worker.log");
  EXPECT_TRUE(contains(log, "worker start\n")) << log;
  EXPECT_TRUE(contains(log, "settings of root only /etc/tessaly/settings.json\n")) << log;
  EXPECT_EQ(ipctest::LastLogLine("/var/log/tessaly/worker.log"), "app exit") << log;
  struct stat st {};
  ASSERT_EQ(::stat("/var/log/tessaly", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u);
  for (const char* never : {"logs/worker.log", "logs/pre.log", "evil-logs", "evil-logs2"})
    EXPECT_FALSE(fs::exists(home + "/" + never)) << never;
  // The user's own process logs where it always did.
  EXPECT_TRUE(contains(ReadFile(home + "/logs/tessaly.log"), "call start")) << r.err;
}

}  // namespace
