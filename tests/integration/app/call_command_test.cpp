// The command-line face runs the real executable, as an administrator would.
#include <gtest/gtest.h>

#include "core/json_util.h"
#include "support/process.h"

namespace {

using testsupport::RunProcess;
using tessaly::Json;

TEST(CallCommand, UnknownCommandPrintsTheEnvelopeAndExits1) {
  testsupport::TempDir dir;
  auto r = RunProcess({testsupport::TessalyBin(), "call", "nosuchcmd"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"code\":-999,\"data\":null,\"msg\":\"unhandled call\"}\n");
  std::string log = testsupport::ReadFile(dir.file("logs/tessaly.log"));
  EXPECT_NE(log.find("unhandled JS call nosuchcmd"), std::string::npos) << log;
}

TEST(CallCommand, PlatformInfoAnswersToolTypeAndVersion) {
  testsupport::TempDir dir;
  auto r = RunProcess({testsupport::TessalyBin(), "call", "getPlatformInfo"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json env = Json::parse(r.out);
  EXPECT_EQ(env["code"], 0);
  EXPECT_EQ(env["data"]["toolType"], "tessaly-go");
  EXPECT_EQ(env["data"]["toolVersion"], "v1.3.1");
  for (const char* k : {"systemString", "system", "machineGUID"}) EXPECT_TRUE(env["data"].contains(k)) << k;
}

TEST(CallCommand, StandardInputCallsAnswerOneLineEach) {
  testsupport::TempDir dir;
  auto r = RunProcess({testsupport::TessalyBin(), "call"},
               {.cwd = dir.path(), .input = "[1,\"getPlatformInfo\",null]\nnot a call\n[\"x\",\"nope\",{\"a\":1}]\n"});
  ASSERT_EQ(r.status, 0);
  std::map<std::string, Json> byId;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line);
    byId[j["id"].dump()] = j["answer"];
  }
  ASSERT_EQ(byId.size(), 2u) << r.out;
  EXPECT_EQ(byId["1"]["code"], 0);
  EXPECT_EQ(byId["\"x\""]["msg"], "unhandled call");
  EXPECT_NE(r.err.find("not a call"), std::string::npos);
}

// Rows that need the assistant's window say so from the command line, and
// nothing waits for a window that is not there.
TEST(CallCommand, WindowRowsAnswerThatTheWindowIsNotRunning) {
  struct Case {
    const char* cmd;
    const char* params;
    const char* msg;
  } cases[] = {
      {"pickFile", R"({"title":"PPD","patterns":["*.ppd"]})",
       "file chooser unavailable: the assistant's window is not running"},
      {"getClipboard", "{}", "clipboard unavailable: the assistant's window is not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    testsupport::TempDir dir;
    auto r = RunProcess({testsupport::TessalyBin(), "call", c.cmd, c.params}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    Json env = Json::parse(r.out);
    EXPECT_EQ(env["code"], -999);
    EXPECT_EQ(env["msg"], c.msg);
  }
}

TEST(CallCommand, HelpListsCommands) {
  auto r = RunProcess({testsupport::TessalyBin(), "call", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("getPlatformInfo"), std::string::npos);
  EXPECT_NE(r.out.find("getLogs"), std::string::npos);
}

}  // namespace
