// The master's side of the worker pipe against a hand-driven worker: this
// test program registers itself, which the master allows because it is told
// that this very program is its worker executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "core/build_identity.h"
#include "core/logger.h"
#include "core/task.h"
#include "ipc/admin_worker.h"
#include "ipc/line_reader.h"
#include "ipc/local_socket.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Json;
using namespace tessaly::ipc;

// Searches only the logger's tail, which the tests poll until an expected line appears.
bool logHas(const std::string& what) { return tessaly::LogTail().find(what) != std::string::npos; }

// SetUp takes this program's own path from /proc/self/exe (readlink does not add a terminator, so
// the length it returns builds the string) and names it the worker executable, so a registration
// from here is allowed. The server runs as a task, and connecting waits for "pipe server ready".
class MasterProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a registering peer must be root";
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    SetWorkerExecutable(std::string(buf, static_cast<size_t>(n)));
    tessaly::goTask("server", [] { InitAdminWorkerServer(); });
    ASSERT_TRUE(testsupport::WaitUntil([] { return logHas("pipe server ready"); }, 5s));
  }
  void TearDown() override { QuitWorker(); }

  // Dials the master and sends `first` as the first line.
  static std::pair<PipeConnPtr, LineQueuePtr> connect(const std::string& first) {
    auto c = DialPipe(UserPipeName(tessaly::PIPE_NAME, geteuid()), 1s);
    EXPECT_TRUE(c.ok()) << c.err.text();
    if (!c.ok()) return {};
    EXPECT_FALSE(c.value->write(first + "\n"));
    return {c.value, GetLineCh(c.value)};
  }
};

// A first line that is not regConn makes the master close the connection without registering
// anything.
TEST_F(MasterProtocolTest, FirstLineMustBeARegistration) {
  auto [conn, lines] = connect(R"({"sender":"","receiver":"agent","cmd":"show","params":null,"data":null,"id":""})");
  EXPECT_FALSE(lines->pop().has_value()) << "the master kept the connection";
  EXPECT_TRUE(logHas("bad worker, kick ass"));
  EXPECT_FALSE(logHas("worker registered"));
}

TEST_F(MasterProtocolTest, RequestsAndAnswersMatchByIdAndLateAnswersAreDropped) {
  auto [conn, lines] =
      connect(R"({"sender":"adminWorker","receiver":"master","cmd":"regConn","params":null,"data":null,"id":""})");
  ASSERT_TRUE(testsupport::WaitUntil([] { return logHas("worker registered"); }, 5s));

  struct Case {
    const char* name;
    std::string answerTail;  // what follows the id in the answer line
    int code;
    std::string data;
  };
  // Answers are read leniently: a missing ret gives code 0 and empty data, null data reads as
  // empty, and a code that is no number reads as 0 while its data is kept.
  const Case cases[] = {
      {"missing ret reads as code 0 and empty data", "}", 0, ""},
      {"text data", R"(,"ret":{"code":-1005,"data":"boom"}})", -1005, "boom"},
      {"null data", R"(,"ret":{"code":2,"data":null}})", 2, ""},
      {"code that is no number", R"(,"ret":{"code":"x","data":"d"}})", 0, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SendCmdAndWait blocks until its answer, so it runs on another thread while this one reads
    // the request line, checks that params went out as "data", and replies with the same id.
    auto pending = std::async(std::launch::async, [] { return SendCmdAndWait("probe", Json{{"a", 1}}, 5s); });
    auto req = lines->pop();
    ASSERT_TRUE(req.has_value());
    auto pkg = Json::parse(*req);
    EXPECT_EQ(pkg["sender"], "master");
    EXPECT_EQ(pkg["receiver"], "adminWorker");
    EXPECT_EQ(pkg["cmd"], "probe");
    EXPECT_EQ(pkg["data"], (Json{{"a", 1}}));
    std::string id = pkg["id"];
    ASSERT_FALSE(conn->write(R"({"sender":"","receiver":"","cmd":"","params":null,"data":null,"id":")" + id + "\"" +
                             c.answerTail + "\n"));
    auto r = pending.get();
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.data, c.data);
  }

  // Unanswered in time, then answered late: the late answer finds nobody.
  auto r = SendCmdAndWait("slow", Json(), 100ms);
  EXPECT_EQ(r.code, -2002);
  EXPECT_EQ(r.err.text(), "timeout");
  auto slow = Json::parse(*lines->pop());
  ASSERT_FALSE(conn->write(R"({"id":")" + slow["id"].get<std::string>() +
                           R"(","ret":{"code":0}})"
                           "\n"));
  ASSERT_FALSE(conn->write("{\"id\":\"\",\"ret\":{\"code\":0}}\n"));
  EXPECT_TRUE(testsupport::WaitUntil([] { return logHas("empty pkgId"); }, 5s));

  // Quitting sends a quit packet with an empty id and then closes the connection.
  QuitWorker();
  auto quit = lines->pop();
  ASSERT_TRUE(quit.has_value());
  EXPECT_EQ(*quit, R"({"sender":"master","receiver":"adminWorker","cmd":"quit","params":null,"data":null,"id":""})");
  EXPECT_FALSE(lines->pop().has_value()) << "the master closes after quit";
}

}  // namespace
