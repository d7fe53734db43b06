// The update catalogue and the whole swap on real copies of the executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/build_identity.h"
#include "core/digest.h"
#include "core/json_util.h"
#include "core/settings.h"
#include "host/process.h"
#include "support/http_peer.h"
#include "support/scoped_env.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using tessaly::Json;
using namespace tessaly::update;

// Points the catalogue and the download server at the peer for one test.
class PeerSettings {
 public:
  // Points the update catalogue, the download server and the download CA file at this peer, and
  // the destructor reloads the settings, so these three values last only as long as the object.
  explicit PeerSettings(const testsupport::HttpPeer& peer) {
    auto& s = tessaly::Settings::get();
    s.set("updateServer", peer.url(""));
    s.set("toolsDownloadServer", peer.url(""));
    s.set("downloadCaFile", peer.ca());
  }
  ~PeerSettings() { tessaly::Settings::get().load(); }
};

// Each case serves a catalogue body, plus a status file when one is given, and checks the error
// text and how many entries GetCloudVersionInfo returns.
TEST(GetCloudVersionInfo, AsksWithSortedKeysAndNamesEachFailure) {
  testsupport::HttpPeer peer;
  ASSERT_NE(peer.port(), 0);
  PeerSettings settings(peer);
  struct Case {
    const char* name;
    std::string body, status;
    std::string err;
    size_t entries;
  };
  // An err of "*" accepts any error. Entries is the expected list size even when an error is
  // reported: the wrong-field-type case still yields one entry.
  const Case cases[] = {
      {"two entries", R"({"code":200,"msg":"","data":[{"version":"v2","exe":"a"},{"version":"v3","force":true}]})", "",
       "", 2},
      {"catalogue code 500", R"({"code":500,"msg":"busy"})", "", "check server fail: busy", 0},
      {"http status 500", R"({"code":200})", "500", "status code: 500", 0},
      {"not json", "<html>", "", "*", 0},
      {"wrong field type", R"({"code":200,"data":[{"version":2}]})", "", "*", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.put("toolsUpdate.json", c.body);
    // Removing the status file keeps the 500 of the "http status 500" case from carrying over into
    // the cases after it.
    if (c.status.empty())
      fs::remove(fs::path(peer.dir()) / "toolsUpdate.status");
    else
      peer.put("toolsUpdate.status", c.status);
    auto r = GetCloudVersionInfo("tessaly-go");
    if (c.err == "*")
      EXPECT_TRUE(r.err);
    else
      EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.list.size(), c.entries);
  }
  // Only the first request line is checked: system= must come before "&type=tessaly-go&uuid=", so
  // the query keys go out in sorted order (system, type, uuid).
  std::string reqs = peer.requests();
  auto at = reqs.find("GET /toolsUpdate?system=");
  ASSERT_NE(at, std::string::npos) << reqs;
  std::string line = reqs.substr(at, reqs.find('\n', at) - at);
  EXPECT_LT(line.find("system="), line.find("&type=tessaly-go&uuid=")) << line;
}

TEST(CheckUpdate, ChoosesTheFirstNewerEntryAndDescribesAll) {
  testsupport::HttpPeer peer;
  PeerSettings settings(peer);
  // The local version and MD5 come from the running test binary, and its version must be "v"
  // followed by the project version.
  std::string self = SelfExecutable();
  std::string md5 = tessaly::Md5sumFile(self).value;
  std::string local = tessaly::GetVersionString(self).value;
  ASSERT_EQ(local, std::string("v") + TESSALY_PROJECT_VERSION);
  struct Case {
    const char* name;
    Json data;
    bool hasUpdate, force;
    std::string chosen;
    std::string desc;  // what the question box shows
  };
  const Case cases[] = {
      {"same build", Json::array({{{"version", local}, {"md5", md5}, {"date", "2026-01-01"}, {"desc", "a"}}}), false,
       false, "", ""},
      {"same version, other build",
       Json::array({{{"version", local}, {"md5", "00"}, {"date", "2026-01-02"}, {"desc", "rebuilt"}}}), true, false,
       local, "版本: " + local + "\n日期: 2026-01-02\n描述: rebuilt\n"},
      {"an older, then two newer of which the second is forced",
       Json::array({{{"version", "v1.2.0.0"}, {"date", "2025-01-01"}, {"desc", "old"}},
                    {{"version", "v1.3.2.0"}, {"date", "2026-02-01"}, {"desc", "fixes"}},
                    {{"version", "v1.4.0.0"}, {"force", true}, {"date", "2026-03-01"}, {"desc", "new\nlines"}}}),
       true, true, "v1.3.2.0",
       "版本: v1.3.2.0\n日期: 2026-02-01\n描述: fixes\n\n版本: v1.4.0.0\n日期: 2026-03-01\n描述: new\nlines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.put("toolsUpdate.json", Json{{"code", 200}, {"msg", ""}, {"data", c.data}}.dump());
    auto r = CheckUpdate(kUpdateType);
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.hasUpdate, c.hasUpdate);
    EXPECT_EQ(r.force, c.force);
    EXPECT_EQ(r.info.version, c.chosen);
    EXPECT_EQ(r.desc, c.desc);
  }
}

// One temporary world for the swap: a folder with the old build, the system
// temporary directory below it, and the peer serving the new build.
class SwapWorld {
 public:
  SwapWorld() {
    fs::create_directories(root_.file("app"));
    fs::create_directories(root_.file("tmp"));
    oldExe_ = root_.file("app/tessaly");
    fs::copy_file(testsupport::TessalyBin(), oldExe_);
    chmod(oldExe_.c_str(), 0755);
    EXPECT_TRUE(tessaly::WriteVersionRecord(oldExe_, 1, 3, 1, 0).ok());
    std::string newExe = peer_.dir() + "/files/tessaly-new";
    fs::create_directories(peer_.dir() + "/files");
    fs::copy_file(testsupport::TessalyBin(), newExe);
    EXPECT_TRUE(tessaly::WriteVersionRecord(newExe, 1, 3, 2, 0).ok());
    newMd5_ = tessaly::Md5sumFile(newExe).value;
    EXPECT_EQ(::chdir(root_.path().c_str()), 0);
  }
  // Both the installed path and the downloaded path are searched, since after the swap either one
  // may be running.
  ~SwapWorld() {
    // Whatever the outcome, no copy of ours keeps running.
    for (const auto& exe : {oldExe_, downloaded()})
      for (uint32_t pid : tessaly::host::FindProcessByExecutable(exe).value) tessaly::host::TerminateProcess(pid);
    [[maybe_unused]] int rc = ::chdir(cwd_.c_str());
  }
  void publish(const std::string& md5) {
    Json e = {{"version", "v1.3.2.0"}, {"force", true}, {"date", "2026-12-01"}, {"desc", "fixes"},
              {"exe", "tessaly-new"},  {"md5", md5},    {"path", "files"}};
    peer_.put("toolsUpdate.json", Json{{"code", 200}, {"msg", ""}, {"data", Json::array({e})}}.dump());
  }
  // TMPDIR and XDG_RUNTIME_DIR both name root/tmp, so the download lands here whichever of the two
  // the updater uses.
  std::string downloaded() const { return root_.file("tmp/orvane/update/tessaly-new"); }
  std::string log() const { return testsupport::ReadFile(root_.file("logs/tessaly.log")); }

  // Declaration order matters here. cwd_ is read before the constructor's chdir, and peer_ must
  // exist before settings_ and the peer path are used.
  std::string cwd_ = fs::current_path().string();
  testsupport::TempDir root_;
  testsupport::HttpPeer peer_;
  PeerSettings settings_{peer_};
  testsupport::ScopedEnv tmpdir_{"TMPDIR", root_.file("tmp")};  // made in the constructor
  testsupport::ScopedEnv runtime_{"XDG_RUNTIME_DIR", root_.file("tmp")};  // the user's own folder
  std::string oldExe_, newMd5_;
};

// Step 1 must report a forced update, finish its progress at 100 and ask the caller to exit. Steps
// 2 and 3 then get up to 60 seconds to put the new version at the old path and delete the
// download.
TEST(UpdateChain, OldCopyIsReplacedByTheNewBuildAndTheDownloadIsPurged) {
  SwapWorld w;
  ASSERT_NE(w.peer_.port(), 0);
  w.publish(w.newMd5_);

  // Step 1, as the old build runs it: check, download, verify, start -update.
  auto check = CheckUpdateFor(w.oldExe_, kUpdateType);
  ASSERT_TRUE(check.hasUpdate) << check.err.text();
  EXPECT_TRUE(check.force);
  std::vector<int64_t> percents;
  auto start = StartUpdateFor(w.oldExe_, check.info, [&](int64_t p) { percents.push_back(p); });
  EXPECT_TRUE(start.exit);
  ASSERT_TRUE(start.err.ok()) << start.err.text();
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);

  // Steps 2 and 3 run in the copies themselves.
  bool swapped = testsupport::WaitUntil(
      [&] { return tessaly::GetVersionString(w.oldExe_).value == "v1.3.2.0" && !fs::exists(w.downloaded()); },
      std::chrono::seconds(60));
  std::string log = w.log();
  ASSERT_TRUE(swapped) << log;
  EXPECT_NE(log.find("update in progress, exit now"), std::string::npos) << log;
  // A 0 after "trying:" is the line logged when the old executable is removed. The same form of
  // line is then awaited for the downloaded copy, which step 3 purges.
  EXPECT_NE(log.find("remove old exe trying: 0 " + w.oldExe_ + " \n"), std::string::npos) << log;
  std::string purged = "remove old exe trying: 0 " + w.downloaded() + " \n";
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return w.log().find(purged) != std::string::npos; }, std::chrono::seconds(20)))
      << w.log();
  // Step 3 is the new build started at the old path with -purge.
  std::string pre = testsupport::ReadFile(w.root_.file("logs/pre.log"));
  // pre.log must show the new build started at the old path with -purge and the download path as
  // its argument.
  EXPECT_NE(pre.find("args [" + w.oldExe_ + " -purge " + w.downloaded() + "]"), std::string::npos) << pre;
}

TEST(UpdateChain, WrongMd5StartsNothing) {
  SwapWorld w;
  w.publish(std::string(32, 'a'));
  auto check = CheckUpdateFor(w.oldExe_, kUpdateType);
  ASSERT_TRUE(check.hasUpdate);
  auto start = StartUpdateFor(w.oldExe_, check.info, nullptr);
  EXPECT_FALSE(start.exit);
  EXPECT_NE(start.err.text().find("md5 mismatch"), std::string::npos) << start.err.text();
  // The short wait gives any wrongly started process time to show up before the process search.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(tessaly::host::FindProcessByExecutable(w.downloaded()).value.empty());
  EXPECT_EQ(tessaly::GetVersionString(w.oldExe_).value, "v1.3.1.0");
  EXPECT_EQ(w.log().find("update in progress"), std::string::npos);
}

}  // namespace

namespace {

// Handing the folder to uid 12345 needs root, and the test skips when that uid cannot be used.
TEST(UpdateChain, TheUpdateFolderIsClosedToOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  SwapWorld w;
  w.publish(w.newMd5_);
  auto check = CheckUpdateFor(w.oldExe_, kUpdateType);
  ASSERT_TRUE(check.hasUpdate);
  std::string orvane = w.root_.file("tmp/orvane");
  fs::create_directories(orvane);

  // A folder someone else made first is refused before anything is downloaded.
  if (::chown(orvane.c_str(), 12345, 12345) != 0) GTEST_SKIP() << "no other user in this user namespace";
  // Start must refuse the foreign folder before downloading, so the download path must not exist
  // afterwards.
  auto refused = StartUpdateFor(w.oldExe_, check.info, nullptr);
  EXPECT_FALSE(refused.exit);
  EXPECT_NE(refused.err.text().find("belongs to another user"), std::string::npos) << refused.err.text();
  EXPECT_FALSE(fs::exists(w.downloaded()));

  // Our own folder left open to everyone is closed before use (the MD5 is
  // made wrong so that nothing starts).
  ASSERT_EQ(::chown(orvane.c_str(), 0, 0), 0);
  ::chmod(orvane.c_str(), 0777);
  check.info.md5 = std::string(32, '0');
  auto closed = StartUpdateFor(w.oldExe_, check.info, nullptr);
  EXPECT_NE(closed.err.text().find("md5 mismatch"), std::string::npos) << closed.err.text();
  // After the second start the orvane folder must lose group and other write access, and its
  // update subfolder must be exactly owner-only (0700).
  EXPECT_EQ(fs::status(orvane).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  EXPECT_EQ(fs::status(w.root_.file("tmp/orvane/update")).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
