// This test process is the master; the workers are the real executable,
// started, checked and talked to exactly as the UI does.
#include "ipc/admin_worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "core/build_identity.h"
#include "core/logger.h"
#include "ipc/line_reader.h"
#include "ipc/local_socket.h"
#include "ipc/packet.h"
#include "support/process.h"
#include "worker_procs.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Json;
using tessaly::ipc::SendCmdAndWait;
using testsupport::WaitUntil;

// SetUp makes the temp dir world-writable and the working directory, points the worker executable
// at the built program and serves the worker pipe on demand, so the first command starts a worker.
// TearDown asks the worker to quit, SIGKILLs any worker of this process that is left, and moves
// the working directory out of dir_ before the fixture destroys it.
class AdminWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workers run as root, so unprivileged runs skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "workers must run as root (the tests start them without pkexec)";
    ::chmod(dir_.path().c_str(), 0777);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    tessaly::ipc::SetWorkerExecutable(testsupport::TessalyBin());
    tessaly::ipc::ServeWorkerPipeOnDemand();
  }
  void TearDown() override {
    tessaly::ipc::QuitWorker();
    for (pid_t p : ipctest::WorkerPids(getpid())) ::kill(p, SIGKILL);
    [[maybe_unused]] int rc = ::chdir("/");
  }

  // The worker that answers: the parent of the shell it runs.
  static pid_t answeringWorker() {
    // The command runs under a shell whose parent is the worker, so $PPID is the worker's pid;
    // empty output gives -1.
    auto r = SendCmdAndWait("runCmd", Json{{"cmd", "echo $PPID"}}, 10s);
    EXPECT_EQ(r.code, 0) << r.err.text();
    return r.data.empty() ? -1 : std::stoi(r.data);
  }

  std::string workerLog() const { return testsupport::ReadFile(dir_.file("logs/worker.log")); }

  testsupport::TempDir dir_;
};

// Counts occurrences, overlapping ones included, since each search resumes one past the last hit:
// "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A shell command's exit status becomes code and its stdout becomes data; with args the program
// runs directly; a program that cannot start gives -1; an unknown command gives -2003 with its
// name in the text. Afterwards exactly one worker exists and one start line was logged, so a
// single worker served every case.
TEST_F(AdminWorkerTest, OneWorkerRunsCommandsAndAnswersUnknownOnesWithMinus2003) {
  struct Case {
    const char* cmd;
    Json params;
    int code;
    std::string data;
  };
  const Case cases[] = {
      {"runCmd", {{"cmd", "echo hi; exit 3"}}, 3, "hi\n"},
      {"runCmd", {{"cmd", "true"}}, 0, ""},
      // With args the program runs directly: no shell expands or splits anything.
      {"runCmd", {{"cmd", "printf"}, {"args", {"%s|", "a b", "$HOME;x"}}}, 0, "a b|$HOME;x|"},
      {"runCmd", {{"cmd", "/nonexistent/program"}, {"args", {"x"}}}, -1, ""},
      {"removePrinterPortUsingReg", "port1", -2003, "unknown pipe cmd: removePrinterPortUsingReg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = SendCmdAndWait(c.cmd, c.params, 10s);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.data, c.data);
  }
  EXPECT_EQ(ipctest::WorkerPids(getpid()).size(), 1u);
  EXPECT_EQ(count(tessaly::LogTail(), "worker not ready starting now"), 1u);

  // Quitting must end the worker within 5 s, and the last line of its log must be "app exit".
  tessaly::ipc::QuitWorker();
  EXPECT_TRUE(WaitUntil([] { return ipctest::WorkerPids(getpid()).empty(); }, 5s));
  EXPECT_EQ(ipctest::LastLogLine(dir_.file("logs/worker.log")), "app exit") << workerLog();
}

TEST_F(AdminWorkerTest, CommandOutlivingItsTimeoutGivesMinus2002AndTheWorkerStaysUsable) {
  // A 300 ms limit on a 5 s sleep gives -2002 "timeout"; the same single worker must still answer
  // afterwards rather than a new one being started.
  auto r = SendCmdAndWait("runCmd", Json{{"cmd", "sleep 5"}}, 300ms);
  EXPECT_EQ(r.code, -2002);
  EXPECT_EQ(r.err.text(), "timeout");
  pid_t worker = answeringWorker();
  EXPECT_EQ(ipctest::WorkerPids(getpid()), std::vector<pid_t>{worker});
}

// Request i sleeps 0.(6-i) s, so request 0 sleeps 0.6 s and request 5 sleeps 0.1 s; the answers
// arrive in reverse, yet each future must get its own echo.
TEST_F(AdminWorkerTest, ConcurrentRequestsGetTheirOwnAnswers) {
  std::vector<std::future<tessaly::ipc::SendResult>> futures;
  for (int i = 0; i < 6; ++i) {
    // Later requests finish first, so answers come back out of order.
    std::string cmd = "sleep 0." + std::to_string(6 - i) + "; echo " + std::to_string(i);
    futures.push_back(std::async(std::launch::async, [cmd] {
      return SendCmdAndWait("runCmd", Json{{"cmd", cmd}}, 20s);
    }));
  }
  for (int i = 0; i < 6; ++i) {
    auto r = futures[i].get();
    EXPECT_EQ(r.code, 0) << r.err.text();
    EXPECT_EQ(r.data, std::to_string(i) + "\n");
  }
}

TEST_F(AdminWorkerTest, WorkerKilledMidCommandEndsThatRequestAndTheNextStartsANewOne) {
  // The command tells where it runs, then outlives the test's patience.
  const std::string pidFile = dir_.file("cmd.pid");
  auto pending = std::async(std::launch::async, [&] {
    // The shell writes its pid before exec, so the file names the sleep process; waiting for the
    // file proves the request was in flight before the kill.
    return SendCmdAndWait("runCmd", Json{{"cmd", "echo $$ > " + pidFile + "; exec sleep 30"}}, 60s);
  });
  ASSERT_TRUE(WaitUntil([&] { return !testsupport::ReadFile(pidFile).empty(); }, 20s)) << "the command never ran";
  std::vector<pid_t> workers = ipctest::WorkerPids(getpid());
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
  // The request must end with -2001 "worker conn closed" long before its 60 s limit; the orphaned
  // sleep is then killed by hand.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the request outlived its worker";
  auto r = pending.get();
  // The request was written and was being waited for: its worker went away.
  EXPECT_EQ(r.code, -2001);
  EXPECT_EQ(r.err.text(), "worker conn closed");
  ::kill(std::stoi(testsupport::ReadFile(pidFile)), SIGKILL);

  // The next request must start a fresh worker with a different pid.
  pid_t next = answeringWorker();
  EXPECT_GT(next, 0);
  EXPECT_NE(next, workers[0]);
}

TEST_F(AdminWorkerTest, EveryRequestWaitingOnAKilledWorkerEndsAtOnceAndNoneIsLost) {
  // Several commands are under way on one worker when it dies; each has a
  // minute to run, so only the worker's end can answer them in time.
  constexpr int kPending = 4;
  std::vector<std::string> pidFiles;
  std::vector<std::future<tessaly::ipc::SendResult>> pending;
  for (int i = 0; i < kPending; ++i) {
    pidFiles.push_back(dir_.file("cmd" + std::to_string(i) + ".pid"));
    pending.push_back(std::async(std::launch::async, [file = pidFiles.back()] {
      return SendCmdAndWait("runCmd", Json{{"cmd", "echo $$ > " + file + "; exec sleep 60"}}, 60s);
    }));
  }
  // All four commands must be running before the kill, so every request is waiting on the worker
  // when it dies.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& f : pidFiles)
          if (testsupport::ReadFile(f).empty()) return false;
        return true;
      },
      30s))
      << "not every command ran";
  std::vector<pid_t> workers = ipctest::WorkerPids(getpid());
  ASSERT_EQ(workers.size(), 1u);
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
  for (auto& p : pending) {
    // Each request gets at most 10 s from the kill, measured from one instant rather than per
    // future.
    ASSERT_EQ(p.wait_until(killedAt + 10s), std::future_status::ready) << "a request outlived its worker";
    auto r = p.get();
    EXPECT_EQ(r.code, -2001);
    EXPECT_EQ(r.err.text(), "worker conn closed");
  }
  for (const auto& f : pidFiles) ::kill(std::stoi(testsupport::ReadFile(f)), SIGKILL);

  // The next requests, at once, share one new worker.
  std::vector<std::future<pid_t>> next;
  // Three simultaneous requests after the kill must all be served by one new worker, never the
  // killed one, and only one worker may exist.
  for (int i = 0; i < 3; ++i) next.push_back(std::async(std::launch::async, [] { return answeringWorker(); }));
  std::set<pid_t> answeredBy;
  for (auto& n : next) answeredBy.insert(n.get());
  EXPECT_EQ(answeredBy.size(), 1u);
  EXPECT_EQ(answeredBy.count(workers[0]), 0u);
  EXPECT_EQ(ipctest::WorkerPids(getpid()).size(), 1u);
}

TEST_F(AdminWorkerTest, StrangersCannotRegisterNorDisplaceTheWorker) {
  pid_t worker = answeringWorker();

  // This test program is not our executable.
  auto conn = tessaly::ipc::DialPipe(tessaly::ipc::UserPipeName(tessaly::PIPE_NAME, geteuid()), 1s);
  ASSERT_TRUE(conn.ok()) << conn.err.text();
  (void)tessaly::ipc::SendPkg(*conn.value, "adminWorker", "master", "regConn", Json(), Json(), "", std::nullopt);
  auto lines = tessaly::ipc::GetLineCh(conn.value);
  EXPECT_FALSE(lines->pop().has_value()) << "the master kept the connection";

  // Another user, where an unprivileged user exists here: a client of its
  // own dialling this master's pipe, and our executable run unelevated, which
  // works for that user and so dials that user's pipe, never this one.
  const std::vector<std::string> asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto probe = asNobody;
  probe.insert(probe.end(), {"test", "-x", testsupport::TessalyBin()});
  // Probes whether uid 65534 can execute the program; if not, the unprivileged part is skipped and
  // one rejection is expected instead of two.
  const bool nobodyCanRun = testsupport::RunProcess(probe).status == 0;
  if (nobodyCanRun) {
    auto argv = asNobody;
    // socat running as uid 65534 dials root's pipe and sends a registration line; this is the
    // second expected "bad worker" rejection.
    argv.insert(argv.end(), {"socat", "-", "ABSTRACT-CONNECT:" + tessaly::ipc::UserPipeName(tessaly::PIPE_NAME, 0)});
    auto r = testsupport::RunProcess(
        argv, {.input = R"({"sender":"adminWorker","receiver":"master","cmd":"regConn","params":null,"data":null,"id":""})"
                        "\n",
               .timeout = 20s});
    argv = asNobody;
    argv.insert(argv.end(), {testsupport::TessalyBin(), "--aw", "-pid=" + std::to_string(getpid())});
    // Run unelevated, the worker dials its own user's pipe and must exit with status 0 without
    // touching this master.
    r = testsupport::RunProcess(argv, {.cwd = dir_.path(), .env = {{"TMPDIR", dir_.path()}}, .timeout = 20s});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  std::string log = tessaly::LogTail();
  EXPECT_EQ(count(log, "bad worker, kick ass"), nobodyCanRun ? 2u : 1u) << log;
  EXPECT_NE(log.find("worker peer runs another executable"), std::string::npos) << log;
  if (nobodyCanRun) {
    EXPECT_NE(log.find("worker peer is not elevated"), std::string::npos) << log;
  }
  // No stranger may have replaced the worker: the same pid still answers.
  EXPECT_EQ(log.find("new worker start, replace"), std::string::npos) << log;
  EXPECT_EQ(answeringWorker(), worker);
}

TEST_F(AdminWorkerTest, SecondWorkerReplacesTheFirst) {
  // A second worker started by hand with this master's pid must register, make the first one exit,
  // and answer from then on; both sides' messages land in the worker log.
  pid_t first = answeringWorker();
  testsupport::Child second({testsupport::TessalyBin(), "--aw", "-pid=" + std::to_string(getpid())},
                            {.cwd = dir_.path()});
  ASSERT_TRUE(WaitUntil([] { return count(tessaly::LogTail(), "worker registered") == 2; }, 10s)) << workerLog();
  EXPECT_TRUE(WaitUntil([&] { return ::kill(first, 0) != 0; }, 5s));
  EXPECT_EQ(answeringWorker(), second.pid());

  std::string log = workerLog();
  EXPECT_NE(log.find("new worker started, exit me"), std::string::npos) << log;
  EXPECT_NE(log.find("worker has already running, kick it"), std::string::npos) << log;
}

}  // namespace
