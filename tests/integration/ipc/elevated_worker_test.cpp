// The admin worker as desktop users get it: a master running as an
// unprivileged user starts it through pkexec (the stand-in), and the root
// worker takes nothing from that user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/build_identity.h"
#include "core/json_util.h"
#include "host/process.h"
#include "ipc/line_reader.h"
#include "ipc/local_socket.h"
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

namespace {

// What pkexec runs as root for a user is the worker or an update step from a
// staged copy; anything else ends before it does anything.
TEST(ElevatedWorker, UnderPkexecOnlyTheWorkerAndAStagedUpdateStepAreAccepted) {
  testsupport::UserWorld world;
  if (!world.unusable().empty()) GTEST_SKIP() << world.unusable();
  const std::string installed = tessaly::host::InstalledExecutable();
  const std::string installedDir = fs::path(installed).parent_path().string();
  // The installed path is put in place in a private mount where that is harmless.
  const bool placeInstalled = installedDir == "/usr/local/bin";
  std::vector<std::string> privateDirs{"/var/log"};
  if (placeInstalled) privateDirs.push_back(installedDir);
  if (!testsupport::PrivateFolders(privateDirs)) GTEST_SKIP() << "no private mount namespace here";
  if (placeInstalled) {
    fs::copy_file(world.exe(), installed);
    ::chmod(installed.c_str(), 0755);
  }

  std::string home = world.userFolder("home", kUser);
  const std::string mark = world.file("ran-as-root");
  const std::string plain = world.file("plain.txt");  // no version record: not ours
  const std::string ours = world.file("ours");        // one of our executables
  testsupport::WriteFile(plain, "root's own file\n");
  fs::copy_file(world.exe(), ours);
  const std::string oursBefore = ReadFile(ours);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::string pid = "-pid=" + std::to_string(getpid());
  std::vector<Case> cases = {
      {"a bridge call", {world.exe(), "call", "runCmd", R"({"cmd":"touch )" + mark + R"("})"}},
      {"the UI role", {world.exe()}},
      {"the worker with an extra argument", {world.exe(), "--aw", pid, "lang=en"}},
      {"the worker without a master", {world.exe(), "--aw"}},
      {"the worker with a bad master pid", {world.exe(), "--aw", "-pid=1x"}},
      {"the worker with an update step", {world.exe(), "--aw", pid, "-update", plain}},
      {"an update step over a file that is not ours", {world.exe(), "-update", plain}},
      {"the purge step", {world.exe(), "-purge", plain}},
  };
  if (placeInstalled) cases.push_back({"an update step from the installed executable", {installed, "-update", ours}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{world.bin() + "/pkexec"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto r = testsupport::RunProcess(testsupport::UserWorld::AsUser(kUser, argv),
                                     {.cwd = home, .env = {{"PATH", world.bin() + ":/usr/bin:/bin"}}, .timeout = 30s});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "started by pkexec") || contains(r.err, "update")) << r.err;
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(ReadFile(plain), "root's own file\n");
    EXPECT_TRUE(ReadFile(ours) == oursBefore);
    // Nothing started: not even a log.
    EXPECT_FALSE(fs::exists("/var/log/tessaly/worker.log"));
    EXPECT_FALSE(fs::exists("/var/log/tessaly/tessaly.log"));
  }
}

// A pipe server on the user's worker pipe that records every line it is sent.
class Recorder {
 public:
  explicit Recorder(const std::string& name) {
    auto l = tessaly::ipc::PipeListener::listen(name, 4);
    EXPECT_TRUE(l.ok()) << l.err.text();
    if (!l.ok()) return;
    listener_ = l.value;
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (c.err) return;
        auto lines = tessaly::ipc::GetLineCh(c.value);
        while (auto line = lines->pop()) {
          std::lock_guard lock(mu_);
          lines_.push_back(*line);
        }
      }
    });
  }
  ~Recorder() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  tessaly::ipc::PipeListenerPtr listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The worker takes commands only from the assistant of the user it works
// for: the process -pid= names, running as that user, running our executable.
TEST(ElevatedWorker, AWorkerNeverRegistersWithAMasterThatIsNotTheUsersAssistant) {
  testsupport::UserWorld world;
  if (!world.unusable().empty()) GTEST_SKIP() << world.unusable();
  if (!testsupport::PrivateFolders({"/var/log"})) GTEST_SKIP() << "no private mount namespace here";
  std::string home = world.userFolder("home", kUser);
  const std::string pipe = tessaly::ipc::UserPipeName(tessaly::PIPE_NAME, kUser);

  auto startWorker = [&](pid_t master) {
    auto r = testsupport::RunProcess(
        testsupport::UserWorld::AsUser(
            kUser, {world.bin() + "/pkexec", world.exe(), "--aw", "-pid=" + std::to_string(master)}),
        {.cwd = home, .env = {{"PATH", world.bin() + ":/usr/bin:/bin"}}, .timeout = 30s});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return ReadFile("/var/log/tessaly/worker.log");
  };

  {
    // The right pid, but a process of root, not of the user.
    Recorder rootServer(pipe);
    std::string log = startWorker(getpid());
    EXPECT_TRUE(contains(log, "runs as uid 0, not uid " + std::to_string(kUser))) << log;
    EXPECT_TRUE(contains(log, "fail to connect master, quit now\n")) << log;
    EXPECT_TRUE(rootServer.lines().empty()) << rootServer.lines()[0];
  }
  {
    // The user's own process, but another program.
    std::string sink = world.userFolder("sink", kUser) + "/lines";
    testsupport::Child server(testsupport::UserWorld::AsUser(
        kUser, {"socat", "-u", "ABSTRACT-LISTEN:" + pipe + ",fork", "OPEN:" + sink + ",creat,append"}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return contains(ReadFile("/proc/net/unix"), " @" + pipe + "\n"); }, 10s));
    std::string log = startWorker(server.pid());
    EXPECT_TRUE(contains(log, "master pid " + std::to_string(server.pid()) + " runs another executable")) << log;
    EXPECT_EQ(ReadFile(sink), "");
  }
}

}  // namespace
