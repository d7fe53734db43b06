// The command-line face runs the real executable, as an administrator would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "bridge/bridge.h"
#include "core/build_identity.h"
#include "core/json_util.h"
#include "support/cupsd.h"
#include "support/process.h"

namespace {

using testsupport::RunProcess;
using tessaly::Json;

// Runs the built executable's `call` command as a child process, each run in a fresh temporary
// working directory, and checks its standard output, standard error, exit status and the
// `logs/tessaly.log` it writes under that directory. A single call passes the command name and its
// JSON parameters as arguments and prints one envelope of code, data and msg. With no command,
// each standard-input line is a JSON array of id, name and parameters, and each answer is one
// output line holding that id and the answer. Further tests compare the help text with the rows
// the bridge registers, check that the system temporary directory is left as it was found, and
// check that secrets are masked in the log.
TEST(CallCommand, UnknownCommandPrintsTheEnvelopeAndExits1) {
  testsupport::TempDir dir;
  // The working directory is the temporary folder, so the log lands at `dir/logs/tessaly.log` and
  // each test reads only its own log.
  auto r = RunProcess({testsupport::TessalyBin(), "call", "nosuchcmd"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  // The envelope is compared byte for byte, so key order, spacing and the trailing newline are all
  // part of what the test holds fixed.
  EXPECT_EQ(r.out, "{\"code\":-999,\"data\":null,\"msg\":\"unhandled call\"}\n");
  std::string log = testsupport::ReadFile(dir.file("logs/tessaly.log"));
  // The answer hides the command name, but the log must still record it.
  EXPECT_NE(log.find("unhandled JS call nosuchcmd"), std::string::npos) << log;
}

TEST(CallCommand, PlatformInfoAnswersToolTypeAndVersion) {
  testsupport::TempDir dir;
  auto r = RunProcess({testsupport::TessalyBin(), "call", "getPlatformInfo"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json env = Json::parse(r.out);
  EXPECT_EQ(env["code"], 0);
  EXPECT_EQ(env["data"]["toolType"], "tessaly-go");
  // The version is compared with the `VERSION` constant compiled into this test, so the test and
  // the executable must come from the same build.
  EXPECT_EQ(env["data"]["toolVersion"], tessaly::VERSION);
  // Only the presence of these keys is checked, since their values differ from machine to machine.
  for (const char* k : {"systemString", "system", "machineGUID"}) EXPECT_TRUE(env["data"].contains(k)) << k;
}

TEST(CallCommand, StandardInputCallsAnswerOneLineEach) {
  testsupport::TempDir dir;
  // Three lines are sent: a valid call with a numeric id, a line that is not a call, and an
  // unknown command with a string id.
  auto r = RunProcess({testsupport::TessalyBin(), "call"},
               {.cwd = dir.path(), .input = "[1,\"getPlatformInfo\",null]\nnot a call\n[\"x\",\"nope\",{\"a\":1}]\n"});
  // Status 2 signals that some line got no answer; here the malformed line yields nothing on
  // stdout and only a message on stderr.
  EXPECT_EQ(r.status, 2) << "a line got no answer";
  // Keys are the dumped id, so the number 1 is stored as `1` and the string x is stored as `"x"`
  // with its quotes, which is how the lookups below address them.
  std::map<std::string, Json> byId;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line);
    byId[j["id"].dump()] = j["answer"];
  }
  // Exactly two answers are expected, because the malformed line adds none.
  ASSERT_EQ(byId.size(), 2u) << r.out;
  EXPECT_EQ(byId["1"]["code"], 0);
  EXPECT_EQ(byId["\"x\""]["msg"], "unhandled call");
  EXPECT_NE(r.err.find("not a call"), std::string::npos);
}

// The session the agent's notes show: each line runs once the one before it
// has answered, so "startAgent" finds the device "setAgent" made.
TEST(CallCommand, StandardInputSessionAnswersInOrder) {
  testsupport::TempDir dir;
  // `localPort` comes from `FreeLoopbackPort` so the agent started by the second line has a port
  // it can bind; the three lines share one deviceId.
  const std::string session =
      "[1,\"setAgent\",{\"deviceId\":\"box1\",\"deviceKey\":\"k\",\"localIp\":\"127.0.0.1\","
      "\"localPort\":" + std::to_string(testsupport::FreeLoopbackPort()) + ",\"remotePort\":9100}]\n"
      "[2,\"startAgent\",{\"deviceId\":\"box1\"}]\n"
      "[3,\"agentState\",{\"deviceId\":\"box1\"}]\n";
  // All three lines go to one process, so the device made by the first line is still there for the
  // later ones.
  auto r = RunProcess({testsupport::TessalyBin(), "call"}, {.cwd = dir.path(), .input = session});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Json> answers;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), 3u) << r.out;
  // Answers must come out in input order, with ids 1, 2 and 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[static_cast<size_t>(i)]["id"], i + 1) << r.out;
  EXPECT_EQ(answers[0]["answer"]["code"], 0) << r.out;
  // Only the "not exist" message is excluded, so `startAgent` may fail for other reasons and still
  // pass.
  EXPECT_NE(answers[1]["answer"]["msg"], "not exist") << r.out;
  EXPECT_NE(answers[2]["answer"]["msg"], "not exist") << r.out;
}

// Rows that need the assistant's window say so from the command line, and
// nothing waits for a window that is not there.
TEST(CallCommand, WindowRowsAnswerThatTheWindowIsNotRunning) {
  // Each case pairs a row that needs the window with the exact message it gives when no window is
  // running.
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
    // No window is started, so the process must exit on its own with status 1 instead of waiting.
    auto r = RunProcess({testsupport::TessalyBin(), "call", c.cmd, c.params}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    Json env = Json::parse(r.out);
    EXPECT_EQ(env["code"], -999);
    EXPECT_EQ(env["msg"], c.msg);
  }
}

TEST(CallCommand, HelpListsEveryRowWithItsKeys) {
  auto r = RunProcess({testsupport::TessalyBin(), "call", "--help"});
  EXPECT_EQ(r.status, 0);
  // Builds the same row table the executable registers, so that every row can be looked up in the
  // help; the check that follows guards against a loop that tests nothing.
  tessaly::bridge::Dispatcher d(nullptr);
  tessaly::bridge::RegisterAllRows(d);
  ASSERT_FALSE(d.rows().empty());
  for (const auto& row : d.rows()) {
    SCOPED_TRACE(row.name);
    // A row name must appear at the start of a line indented by two spaces and followed by a
    // space, and its `keysHelp` must appear somewhere after that point.
    auto at = r.out.find("\n  " + row.name + " ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(row.keysHelp, at), std::string::npos);
  }
}

// Standard output carries answers only, also when a row's reading of its
// parameters complains (here: a key inside a text).
TEST(CallCommand, StandardOutputHoldsTheAnswersAndNothingElse) {
  testsupport::TempDir dir;
  // `driver` is given as a string rather than an object, which makes the row's parameter reading
  // complain; the complaint belongs in the log, not on stdout.
  const std::string params = R"({"driver":"x","url":"x"})";
  auto one = RunProcess({testsupport::TessalyBin(), "call", "downloadDriver", params},
                        {.cwd = dir.path(), .env = {{"TMPDIR", dir.path()}}});
  // Exactly one newline in the output means one answer and nothing else.
  ASSERT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1) << one.out;
  EXPECT_TRUE(tessaly::parseJson(one.out).ok()) << one.out;

  auto lines = RunProcess({testsupport::TessalyBin(), "call"},
                          {.cwd = dir.path(),
                           .env = {{"TMPDIR", dir.path()}},
                           .input = "[1,\"downloadDriver\"," + Json(params).dump() + "]\n[2,\"getPlatformInfo\"]\n"});
  std::istringstream in(lines.out);
  std::string line;
  int answers = 0;
  while (std::getline(in, line)) {
    auto j = tessaly::parseJson(line);
    // Every output line must parse as JSON and carry an `answer`.
    ASSERT_TRUE(j.ok() && j.value.contains("answer")) << line;
    ++answers;
  }
  EXPECT_EQ(answers, 2) << lines.out;
  // What it complained about is in the log.
  EXPECT_NE(testsupport::ReadFile(dir.file("logs/tessaly.log")).find("field type unhandled: string"),
            std::string::npos);
}

// Nothing a process made under the system temporary directory outlives it.
TEST(CallCommand, EveryRoleLeavesTheTemporaryFolderAsItFoundIt) {
  testsupport::TempDir cwd, tmp;
  // `TMPDIR` points at a separate folder so that whatever a run leaves there can be listed. The
  // same input line is fed to every case.
  const testsupport::RunOptions opt{.cwd = cwd.path(), .env = {{"TMPDIR", tmp.path()}}, .input = "[1,\"getLogs\"]\n"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"one call", {"call", "getPlatformInfo"}},
      {"calls from standard input", {"call"}},
      // A worker whose master is gone gives up after its dial attempts.
      {"a worker without its master", {"--aw", "-pid=999999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{testsupport::TessalyBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Every role, including the worker that gives up, must exit with status 0.
    auto r = RunProcess(argv, opt);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> left;
    // Any entry left in the temporary folder, whether file or folder, fails the case; the first
    // name left is printed.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

TEST(CallCommand, HelpPointsSecretsToStandardInput) {
  auto r = RunProcess({testsupport::TessalyBin(), "call", "--help"});
  EXPECT_EQ(r.status, 0);
  // The help must mention standard input and show a command piped into `tessaly call`.
  EXPECT_NE(r.out.find("standard input"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| tessaly call"), std::string::npos) << r.out;
}

TEST(CallCommand, TheLogKeepsNoSecretFromTheCommandLineNorFromStandardInput) {
  // One directory serves all cases, so the log builds up across them and each check scans
  // everything written so far.
  testsupport::TempDir dir;
  const std::string secret = "s3cr3t-k3y-0427";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  // The secret sits at the top level, inside a JSON text held in a string, and in a call read from
  // standard input; each goes to an unknown row so that the answer is "unhandled call".
  const Case cases[] = {
      {"device key", {"noSuchRow", R"({"deviceKey":")" + secret + R"(","ip":"10.0.0.2"})"}, ""},
      {"nested password in a text", {"noSuchRow", R"({"args":"{\"password\":\")" + secret + R"(\"}"})"}, ""},
      {"standard input", {}, R"([1,"noSuchRow",{"passwd":")" + secret + R"("}])" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{testsupport::TessalyBin(), "call"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv, {.cwd = dir.path(), .input = c.input});
    EXPECT_NE(r.out.find("unhandled call"), std::string::npos) << r.out << r.err;
    std::string log = testsupport::ReadFile(dir.file("logs/tessaly.log"));
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    // The marker must be present as well, so the parameters are written with their values replaced
    // rather than left out of the log.
    EXPECT_NE(log.find("[redacted]"), std::string::npos) << log;
  }
}

}  // namespace
