/*
 * Checks the bridge between the web page and the native command rows. The Dispatcher finds a row
 * by command name and gives it a Call holding the id and the parsed params. It sends the row's
 * reply back through an AnswerPath as a JSON envelope of code, data and msg. RecordingAnswers
 * takes the place of that path and keeps each id with its envelope. The fixture opens a fresh log
 * file for each test, so the log lines written for every call can be searched. Other tests run the
 * generated hook script in JavaScriptCore and check that secret keys are hidden in logged copies.
 */
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bridge/bridge.h"
#include "core/logger.h"
#include "support/process.h"

namespace {

using tessaly::Json;
using tessaly::bridge::Call;
using tessaly::bridge::Dispatcher;

// Records answers by id, as the page's hook would.
class RecordingAnswers : public tessaly::bridge::AnswerPath {
 public:
  // A lock is held because dispatchAsync answers from other threads.
  void invokeJsEvent(const std::string& id, const std::string& json) override {
    std::lock_guard lock(mu);
    answers.emplace_back(id, json);
  }
  // The mutex is public so a test can lock it while it reads answers that are still arriving.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> answers;
};

struct BridgeFixture : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(tessaly::InitLogger(dir.file("t.log"), false).ok()); }
  std::string log() { return testsupport::ReadFile(dir.file("t.log")); }
  testsupport::TempDir dir;
  std::shared_ptr<RecordingAnswers> answers = std::make_shared<RecordingAnswers>();
  // Members are built in the order they are declared, so answers already exists when d is given
  // it.
  Dispatcher d{answers};
};

// Runs the hook script in a real JavaScript engine and returns what the hook got.
std::pair<std::string, std::string> runHookScript(const std::string& script) {
  // Each script gets a fresh context, so globals such as got never carry over from one text to the
  // next.
  JSCContext* ctx = jsc_context_new();
  g_autoptr(JSCValue) setup =
      jsc_context_evaluate(ctx, "var got = []; var window = {customEventHook: (a, b) => got.push(a, b)};", -1);
  g_autoptr(JSCValue) run = jsc_context_evaluate(ctx, script.c_str(), -1);
  // A thrown exception here would mean the escaping broke the template literal that
  // BuildHookScript emits.
  EXPECT_EQ(jsc_context_get_exception(ctx), nullptr);
  g_autoptr(JSCValue) a = jsc_context_evaluate(ctx, "got[0]", -1);
  g_autoptr(JSCValue) b = jsc_context_evaluate(ctx, "got[1]", -1);
  g_autofree char* as = jsc_value_to_string(a);
  g_autofree char* bs = jsc_value_to_string(b);
  // Both strings are copied out before the context is released.
  std::pair<std::string, std::string> out{as, bs};
  g_object_unref(ctx);
  return out;
}

TEST(HookScript, TextsArriveUnchangedInARealJavaScriptEngine) {
  // Each text holds something a template literal treats specially: a backtick, a backslash, ${ ,
  // line breaks, or characters outside ASCII.
  const std::string tricky[] = {
      "plain", "back`tick", "back\\slash", "dollar ${x} and $y", "line\nbreak\r\n", "中文 ✓", "\\`${`}\\\\",
  };
  for (const auto& t : tricky) {
    SCOPED_TRACE(t);
    std::string json = tessaly::bridge::EncodeEnvelope(0, "", t);
    // The same tricky text is also put in the id, so the escaping of both hook arguments is
    // checked.
    auto got = runHookScript(tessaly::bridge::BuildHookScript("id" + t, json));
    EXPECT_EQ(got.first, "id" + t);
    EXPECT_EQ(got.second, json);
    // Matching the bytes is not enough: the envelope that reaches the page must still parse, with
    // data equal to the text that went in.
    EXPECT_EQ(Json::parse(got.second)["data"], t);
  }
  // A text with no special characters appears between the backticks unchanged.
  EXPECT_EQ(tessaly::bridge::BuildHookScript("7", "{}"), "window.customEventHook(`7`, `{}`);");
}

TEST_F(BridgeFixture, UnknownCommandAnswersMinus999AndLogsIt) {
  // The call still returns true, because an answer is sent even though it carries an error code.
  EXPECT_TRUE(d.onJsCallEvent("7", "nosuchcmd", ""));
  ASSERT_EQ(answers->answers.size(), 1u);
  EXPECT_EQ(answers->answers[0].first, "7");
  // The envelope keys come out in sorted order, and data is null.
  EXPECT_EQ(answers->answers[0].second, R"({"code":-999,"data":null,"msg":"unhandled call"})");
  EXPECT_NE(log().find("unhandled JS call nosuchcmd\n"), std::string::npos);
  // The leading spaces are part of the logged format, so they are matched exactly.
  EXPECT_NE(log().find("   onJsCall err 7 nosuchcmd -999 unhandled call"), std::string::npos);
}

TEST_F(BridgeFixture, NullOrBadParamsRunTheRowWithZeroValues) {
  d.addRow({"echo", "", [](Call& c) {
              c.reply(0, "", Json{{"t", c.params().integer({"timeout"})}, {"s", c.params().str({"s"})}});
            }});
  // An empty text, JSON null and text that will not parse all give params whose lookups read as
  // zero values, so the row runs and is not refused. Here timeout reads as 0 and s reads as "".
  for (const char* params : {"", "null", "not json"}) {
    answers->answers.clear();
    d.onJsCallEvent("1", "echo", params);
    ASSERT_EQ(answers->answers.size(), 1u);
    EXPECT_EQ(answers->answers[0].second, R"({"code":0,"data":{"s":"","t":0},"msg":""})");
  }
}

TEST_F(BridgeFixture, FaultingRowAnswersNothingAndTheNextCallIsServed) {
  // The exception from the row is caught. The call returns false, no answer is sent, and the
  // message is logged after "## PANIC: ".
  d.addRow({"boom", "", [](Call&) { throw std::runtime_error("index out of range [3]"); }});
  d.addRow({"ok", "", [](Call& c) { c.replyErr({}, "fine"); }});
  EXPECT_FALSE(d.onJsCallEvent("1", "boom", "{}"));
  EXPECT_TRUE(d.onJsCallEvent("2", "ok", "{}"));
  ASSERT_EQ(answers->answers.size(), 1u);
  EXPECT_EQ(answers->answers[0].first, "2");
  EXPECT_NE(log().find("## PANIC: index out of range [3]"), std::string::npos);
}

// The slow row sleeps for 300 ms, and the fast one starts 20 ms later. Answers are recorded as
// they finish, so b comes before a only when the two rows run at the same time.
TEST_F(BridgeFixture, ConcurrentCallsGetTheirOwnIdsFastestFirst) {
  d.addRow({"slow", "", [](Call& c) {
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              c.reply(0, "", "slow");
            }});
  d.addRow({"fast", "", [](Call& c) { c.reply(0, "", "fast"); }});
  d.dispatchAsync("a", "slow", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  d.dispatchAsync("b", "fast", "");
  // The lock is taken while counting, because the rows answer from their own threads. The wait
  // gives up after 5 s.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::lock_guard lock(answers->mu);
        return answers->answers.size() == 2;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(answers->answers[0].first, "b");
  EXPECT_EQ(Json::parse(answers->answers[0].second)["data"], "fast");
  EXPECT_EQ(answers->answers[1].first, "a");
  EXPECT_EQ(Json::parse(answers->answers[1].second)["data"], "slow");
}

// In the logged copies, getLogs' payload shows as [truncated] on both the request line and the
// result line. printTestImage's imgB64 value is cut the same way. The values under password, under
// passwd inside the JSON text of args, under deviceKey in the reply and under cmdRaw become
// [redacted].
TEST_F(BridgeFixture, LoggedCopiesHideLargePayloadsAndSecrets) {
  d.addRow({"getLogs", "", [](Call& c) { c.reply(0, "", "lots"); }});
  d.addRow({"printTestImage", "", [](Call& c) { c.reply(0, "", nullptr); }});
  d.addRow({"udpCmd", "", [](Call& c) { c.reply(0, "", Json{{"deviceKey", "K1"}}); }});
  d.onJsCallEvent("1", "getLogs", "{}");
  d.onJsCallEvent("2", "printTestImage", R"({"imgB64":"AAAA","printerName":"P"})");
  d.onJsCallEvent("3", "udpCmd", R"({"ip":"1.2.3.4","password":"pw","args":"{\"passwd\":\"x\"}"})");
  d.onJsCallEvent("4", "udpCmd", R"({"ip":"1.2.3.4","cmdRaw":"c2lnbmVkIGNvbW1hbmQ="})");
  std::string l = log();
  EXPECT_NE(l.find("  onJsCallEvent 1 getLogs [truncated]"), std::string::npos);
  EXPECT_NE(l.find("   onJsCall res 1 getLogs [truncated]"), std::string::npos);
  EXPECT_NE(l.find(R"(  onJsCallEvent 2 printTestImage {"imgB64":"[truncated]","printerName":"P"})"), std::string::npos);
  EXPECT_EQ(l.find("AAAA"), std::string::npos);
  EXPECT_EQ(l.find("pw"), std::string::npos);
  EXPECT_EQ(l.find("K1"), std::string::npos);
  EXPECT_EQ(l.find("c2lnbmVkIGNvbW1hbmQ="), std::string::npos);
  // This looks for the escaped "x" from the JSON held as text in args, which shows that redaction
  // reaches into JSON carried inside a string.
  EXPECT_EQ(l.find("\\\"x\\\""), std::string::npos);
  EXPECT_NE(l.find("[redacted]"), std::string::npos);
  // The page still gets the real values.
  EXPECT_EQ(Json::parse(answers->answers[2].second)["data"]["deviceKey"], "K1");
}

TEST(RedactSecrets, KeyNamesMatchInAnyCase) {
  struct Case {
    const char* key;
    bool secret;
  } const cases[] = {{"password", true},  {"Password", true},      {"PASSWD", true},
                     {"DeviceKey", true}, {"KEY", true},           {"CmdRaw", true},
                     {"keyboard", false}, {"passwordHint", false}, {"ip", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The key sits one level down, so the redaction walks into nested objects.
    Json in = {{"entry", {{c.key, "s3cret"}}}};
    Json out = tessaly::bridge::RedactSecrets(in);
    EXPECT_EQ(out["entry"][c.key], c.secret ? "[redacted]" : "s3cret");
  }
}

}  // namespace
