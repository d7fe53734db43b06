// The abstract socket names are shared by every user of the machine: another
// user holding our names, or running an assistant and a worker of their own,
// must not stop this user's assistant, its worker or its commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "app/roles.h"
#include "core/build_identity.h"
#include "core/json_util.h"
#include "core/logger.h"
#include "ipc/agent_pipe.h"
#include "ipc/local_socket.h"
#include "support/as_user.h"
#include "support/process.h"
#include "worker_procs.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tessaly::Json;
using testsupport::ReadFile;
using testsupport::UserWorld;

constexpr uid_t kUser = 65534;
constexpr uid_t kOther = 1;

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

bool listening(const std::string& name) { return contains(ReadFile("/proc/net/unix"), " @" + name + "\n"); }

// socat as `uid` holding `name`, writing whatever it is sent into `sink`.
testsupport::Child holdName(uid_t uid, const std::string& name, const std::string& sink) {
  return testsupport::Child(
      UserWorld::AsUser(uid, {"socat", "-u", "ABSTRACT-LISTEN:" + name + ",fork", "OPEN:" + sink + ",creat,append"}));
}

class SharedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world_.unusable().empty()) GTEST_SKIP() << world_.unusable();
    if (!testsupport::PrivateFolders({"/var/log"})) GTEST_SKIP() << "no private mount namespace here";
    sink_ = world_.userFolder("sink", kOther) + "/received";
  }
  void TearDown() override {
    for (pid_t p : ipctest::WorkerPids()) ::kill(p, SIGKILL);
  }

  // `tessaly call CMD PARAMS` as `uid` from its own home, through pkexec.
  Json call(uid_t uid, const std::string& cmd, const Json& params) {
    std::string home = world_.userFolder("home-" + std::to_string(uid), uid);
    auto r = testsupport::RunProcess(UserWorld::AsUser(uid, {world_.exe(), "call", cmd, params.dump()}),
                                     {.cwd = home, .env = {{"PATH", world_.bin() + ":/usr/bin:/bin"}}, .timeout = 60s});
    auto answer = tessaly::parseJson(r.out);
    EXPECT_TRUE(answer.ok()) << r.out << r.err << ReadFile(home + "/logs/tessaly.log");
    return answer.ok() ? answer.value : Json();
  }

  UserWorld world_;
  std::string sink_;
};

TEST_F(SharedNames, AnotherUserHoldingTheNamesStopsNeitherTheWorkerNorReachesTheToolsWords) {
  // Every name of ours, the plain ones and the ones that carry our user.
  std::vector<testsupport::Child> squatters;
  std::vector<std::string> names;
  for (const std::string base : {"qv-installGuide-mutex", tessaly::PIPE_NAME, "qv-guide-adminWorker-mutex"}) {
    names.push_back(base);
    names.push_back(tessaly::ipc::UserPipeName(base, kUser));
  }
  names.push_back(tessaly::ipc::kAgentPipeName);
  for (const auto& n : names) squatters.push_back(holdName(kOther, n, sink_));
  for (const auto& n : names) ASSERT_TRUE(testsupport::WaitUntil([&] { return listening(n); }, 10s)) << n;

  Json r = call(kUser, "runCmd", {{"cmd", "id -u"}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"], "0\n") << r.dump();
  std::string workerLog = ReadFile("/var/log/tessaly/worker.log");
  EXPECT_TRUE(contains(workerLog, "fail to init mutex app, start anyway")) << workerLog;
  EXPECT_TRUE(contains(workerLog, "worker register\n")) << workerLog;

  // The tool's pipe keeps its name; a listener of another user is no tool.
  r = call(kUser, "sendCtrlToAgent", {{"cmd", "stop"}});
  EXPECT_EQ(r["code"], -320) << r.dump();
  EXPECT_TRUE(contains(r["msg"].get<std::string>(), "runs as uid " + std::to_string(kOther))) << r.dump();
  EXPECT_EQ(ReadFile(sink_), "") << "a stranger was sent our words";
}

TEST_F(SharedNames, TheWindowsGuardBelievesOnlyItsOwnUserOnEitherEnd) {
  // Held by another user: this user's assistant starts anyway.
  const uid_t me = geteuid();
  const std::string guard = tessaly::ipc::UserPipeName("qv-installGuide-mutex", me);
  std::atomic<int> shown{0};
  auto onShow = [&](const std::string&) { ++shown; };
  {
    auto squatter = holdName(kOther, guard, sink_);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return listening(guard); }, 10s));
    EXPECT_TRUE(tessaly::app::TakeUiGuard(onShow));
    EXPECT_TRUE(contains(tessaly::LogTail(), "is held by a stranger")) << tessaly::LogTail();
    EXPECT_EQ(ReadFile(sink_), "");
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !listening(guard); }, 10s));

  // Held by us: another user's "show" is dropped, our own is taken.
  ASSERT_TRUE(tessaly::app::TakeUiGuard(onShow));
  for (uid_t from : {kOther, me}) {
    auto r = testsupport::RunProcess(UserWorld::AsUser(from, {"socat", "-", "ABSTRACT-CONNECT:" + guard}),
                                     {.input = "show\n", .timeout = 10s});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return shown == 1; }, 10s));
  EXPECT_TRUE(contains(tessaly::LogTail(), "mutex peer refused")) << tessaly::LogTail();
  EXPECT_EQ(shown, 1);
}

TEST_F(SharedNames, AnotherUsersWorkerDoesNotEndThisUsersWorker) {
  // This user's command runs until the test lets it go; meanwhile the other
  // user's assistant starts a worker of its own and is answered.
  const std::string sync = world_.file("sync");
  fs::create_directories(sync);
  const std::string started = sync + "/started", go = sync + "/go";
  auto mine = std::async(std::launch::async, [&] {
    return call(kUser, "runCmd",
                {{"cmd", "touch " + started + "; while [ ! -e " + go + " ]; do sleep 0.05; done; echo mine"}});
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(started); }, 60s)) << "the first command never ran";
  Json theirs = call(kOther, "runCmd", {{"cmd", "echo theirs"}});
  EXPECT_EQ(theirs["code"], 0) << theirs.dump();
  EXPECT_EQ(theirs["data"], "theirs\n") << theirs.dump();
  testsupport::WriteFile(go, "");
  Json r = mine.get();
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"], "mine\n") << r.dump();
  EXPECT_FALSE(contains(ReadFile("/var/log/tessaly/worker.log"), "new worker started, exit me"));
}

}  // namespace
