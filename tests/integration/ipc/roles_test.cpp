// The executable's roles and its worker rows, run as an administrator would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/json_util.h"
#include "host/process.h"
#include "ipc/agent_pipe.h"
#include "ipc/line_reader.h"
#include "ipc/local_socket.h"
#include "support/process.h"
#include "worker_procs.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::WaitUntil;

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the worker rows need a worker started without pkexec";
  }
  void TearDown() override {
    for (pid_t p : ipctest::WorkerPids()) ::kill(p, SIGKILL);
  }
};

TEST_F(RolesTest, CallRunCmdStartsAWorkerAnswersAndLeavesNoneBehind) {
  testsupport::TempDir dir;
  auto r =
      RunProcess({testsupport::TessalyBin(), "call", "runCmd", R"({"cmd":"echo hi; exit 3"})"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "{\"code\":3,\"data\":\"hi\\n\",\"msg\":\"\"}\n");
  EXPECT_TRUE(WaitUntil([] { return ipctest::WorkerPids().empty(); }, 5s));

  std::string workerLog = ReadFile(dir.file("logs/worker.log"));
  EXPECT_TRUE(contains(workerLog, "worker start\n")) << workerLog;
  EXPECT_EQ(ipctest::LastLogLine(dir.file("logs/worker.log")), "app exit") << workerLog;
  EXPECT_EQ(ipctest::LastLogLine(dir.file("logs/tessaly.log")), "app exit");

  r = RunProcess({testsupport::TessalyBin(), "call", "runCmd", R"({"cmd":"sleep 5","timeout":200})"},
                 {.cwd = dir.path()});
  EXPECT_EQ(r.out, "{\"code\":-2002,\"data\":\"\",\"msg\":\"timeout\"}\n");
  EXPECT_TRUE(WaitUntil([] { return ipctest::WorkerPids().empty(); }, 5s));
}

TEST_F(RolesTest, KillProcessKillsByExactNameWithoutAShell) {
  testsupport::TempDir dir;
  // Copies of sleep whose process names carry regex and shell characters.
  auto start = [&](const std::string& name) {
    std::filesystem::copy_file("/bin/sleep", dir.file(name));
    ::chmod(dir.file(name).c_str(), 0755);
    return testsupport::Child({dir.file(name), "60"});
  };
  testsupport::Child victim = start("zz.v+1");
  testsupport::Child lookalike = start("zzXv+1");
  testsupport::Child shellish = start("q;touch pwn");
  testsupport::Child longName = start("a-name-longer-than-fifteen");

  auto call = [&](const std::string& name) {
    tessaly::Json params{{"process", name}};
    return RunProcess({testsupport::TessalyBin(), "call", "killProcess", params.dump()}, {.cwd = dir.path()});
  };
  auto r = call("zz.v+1");
  EXPECT_EQ(r.out, "{\"code\":0,\"data\":null,\"msg\":\"\"}\n");
  victim.wait(5s);
  EXPECT_FALSE(victim.running());
  EXPECT_TRUE(lookalike.running());

  r = call("q;touch pwn");
  EXPECT_EQ(r.out, "{\"code\":0,\"data\":null,\"msg\":\"\"}\n");
  shellish.wait(5s);
  EXPECT_FALSE(shellish.running());
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwn")));

  // The kernel keeps 15 bytes of a process name; the whole name still finds it.
  r = call("a-name-longer-than-fifteen");
  EXPECT_EQ(r.out, "{\"code\":0,\"data\":null,\"msg\":\"\"}\n");
  longName.wait(5s);
  EXPECT_FALSE(longName.running());

  // No process of that name: pkill's own "nothing matched".
  r = call("no-such-proc");
  EXPECT_EQ(r.out, "{\"code\":1,\"data\":null,\"msg\":\"\"}\n");
}

TEST_F(RolesTest, SendCtrlToAgentWritesOnePacketOrAnswersMinus320) {
  testsupport::TempDir dir;
  auto r = RunProcess({testsupport::TessalyBin(), "call", "sendCtrlToAgent", R"({"cmd":"show"})"}, {.cwd = dir.path()});
  auto env = tessaly::Json::parse(r.out);
  EXPECT_EQ(env["code"], -320);
  EXPECT_TRUE(contains(env["msg"].get<std::string>(), "@qv-localserver-agent")) << r.out;

  auto l = tessaly::ipc::PipeListener::listen(tessaly::ipc::kAgentPipeName, 4);
  ASSERT_TRUE(l.ok());
  r = RunProcess({testsupport::TessalyBin(), "call", "sendCtrlToAgent", R"({"cmd":"stop"})"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "{\"code\":0,\"data\":null,\"msg\":\"\"}\n");
  auto c = l.value->accept();
  ASSERT_TRUE(c.ok());
  auto line = tessaly::ipc::GetLineCh(c.value)->pop();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"sender":"master","receiver":"agent","cmd":"stop","params":null,"data":null,"id":""})");
}

TEST_F(RolesTest, AnAssistantWhoseFileWasReplacedUnderItSaysSoInsteadOfStartingAWorker) {
  // A package upgrade replaces the file while the assistant runs: a worker
  // started from that path now would be the new build, which refuses an old
  // master, so the user is told to restart instead of waiting for nothing.
  struct Case {
    const char* locale;
    const char* msg;
  };
  const Case cases[] = {{"en_US.UTF-8", "Tessaly was updated; restart it"},
                        {"zh_CN.UTF-8", "Tessaly已更新，请重新启动"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    testsupport::TempDir dir;
    const std::string exe = dir.file("tessaly");
    std::filesystem::copy_file(testsupport::TessalyBin(), exe);
    ::chmod(exe.c_str(), 0755);
    // The call is written once the test says so, to the assistant already running.
    testsupport::Child session({"/bin/sh", "-c",
                                R"((while [ ! -e go ]; do sleep 0.05; done; )"
                                R"(echo '[1,"runCmd",{"cmd":"echo hi"}]') | ./tessaly call > answers)"},
                               {.cwd = dir.path(), .env = {{"LC_ALL", c.locale}, {"LANG", c.locale}}});
    ASSERT_TRUE(WaitUntil([&] { return !tessaly::host::FindProcessByExecutable(exe).value.empty(); }, 10s));
    std::filesystem::copy_file(testsupport::TessalyBin(), exe + ".new");
    std::filesystem::rename(exe + ".new", exe);
    testsupport::WriteFile(dir.file("go"), "");
    session.wait(30s);
    auto line = tessaly::parseJson(ReadFile(dir.file("answers")));
    ASSERT_TRUE(line.ok()) << ReadFile(dir.file("answers")) << session.output();
    EXPECT_EQ(line.value["answer"]["code"], -1012) << line.value.dump();
    EXPECT_EQ(line.value["answer"]["msg"], c.msg) << line.value.dump();
    EXPECT_TRUE(ipctest::WorkerPids().empty());
  }
}

TEST_F(RolesTest, RoleIsChosenByAnExactAwArgumentInAnyPosition) {
  struct Case {
    std::vector<std::string> args;
    bool worker;
  };
  const Case cases[] = {{{"--aw"}, true}, {{"lang=en", "--aw"}, true}, {{"--awx"}, false}, {{"-aw"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testsupport::TempDir dir;
    std::vector<std::string> argv{testsupport::TessalyBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Without a display the UI role ends right after its start; enough to see which role ran.
    testsupport::Child p(argv, {.cwd = dir.path(), .env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}});
    if (c.worker) {
      // No master to dial: the worker gives up after its three tries.
      EXPECT_EQ(p.wait(20s), 0);
      std::string log = ReadFile(dir.file("logs/worker.log"));
      EXPECT_TRUE(contains(log, "worker start\n")) << log;
      EXPECT_TRUE(contains(log, "fail to connect master, quit now\n")) << log;
      EXPECT_TRUE(contains(log, "worker quit\n")) << log;
      EXPECT_EQ(ipctest::LastLogLine(dir.file("logs/worker.log")), "app exit");
      EXPECT_FALSE(std::filesystem::exists(dir.file("logs/tessaly.log")));
    } else {
      p.wait(20s);
      EXPECT_TRUE(contains(ReadFile(dir.file("logs/tessaly.log")), "tessaly start\n")) << p.output();
      EXPECT_EQ(ipctest::LastLogLine(dir.file("logs/tessaly.log")), "app exit");
      EXPECT_FALSE(std::filesystem::exists(dir.file("logs/worker.log")));
    }
    std::string argsLine = "args [" + testsupport::TessalyBin();
    for (const auto& a : c.args) argsLine += " " + a;
    // The worker is root: it writes into root's log folder only, never a pre.log in the working folder.
    EXPECT_TRUE(contains(ReadFile(dir.file(c.worker ? "logs/worker.log" : "logs/pre.log")), argsLine + "]\n"));
    EXPECT_EQ(std::filesystem::exists(dir.file("logs/pre.log")), !c.worker);
  }
}

}  // namespace
