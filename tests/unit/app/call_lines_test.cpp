// The standard-input face of `tessaly call` over rows of the test's own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "app/call_command.h"
#include "bridge/bridge.h"
#include "core/json_util.h"

namespace {

using tessaly::Json;
using tessaly::app::RunCallLines;
using tessaly::bridge::Call;
using tessaly::bridge::Dispatcher;

// The ids of the answer lines, in the order they were written.
std::vector<std::string> answerIds(const std::string& out) {
  std::vector<std::string> ids;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) ids.push_back(Json::parse(line)["id"].dump());
  return ids;
}

// Rows that a session can get wrong: "set" stores a value, "get" answers it
// (or fails when it is not set yet), "boom" faults, "wait" answers only once
// "release" has answered.
struct SessionRows {
  std::mutex mu;
  std::condition_variable cv;
  std::string value;
  bool released = false;

  void add(Dispatcher& d) {
    d.addRow({"set", "", [this](Call& c) {
                {
                  std::lock_guard lock(mu);
                  value = c.params().str({"v"});
                }
                c.reply(0, "", nullptr);
              }});
    d.addRow({"get", "", [this](Call& c) {
                std::lock_guard lock(mu);
                if (value.empty()) return c.reply(-999, "not exist", nullptr);
                c.reply(0, "", value);
              }});
    d.addRow({"boom", "", [](Call&) { throw std::runtime_error("out of memory"); }});
    d.addRow({"wait", "", [this](Call& c) {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return released; });
                c.reply(0, "", nullptr);
              }});
    // Answers first, then lets "wait" answer.
    d.addRow({"release", "", [this](Call& c) {
                c.reply(0, "", nullptr);
                {
                  std::lock_guard lock(mu);
                  released = true;
                }
                cv.notify_all();
              }});
  }
};

TEST(CallLines, RunInOrderEachAfterThePreviousAnswer) {
  SessionRows rows;
  std::istringstream in("[1,\"set\",{\"v\":\"a\"}]\n[2,\"get\",{}]\n[3,\"set\",{\"v\":\"b\"}]\n[4,\"get\"]\n");
  std::ostringstream out;
  EXPECT_EQ(RunCallLines(in, out, false, [&](Dispatcher& d) { rows.add(d); }), 0);
  std::istringstream lines(out.str());
  std::vector<Json> answers;
  for (std::string l; std::getline(lines, l);) answers.push_back(Json::parse(l));
  ASSERT_EQ(answers.size(), 4u) << out.str();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(answers[i]["id"], i + 1);
  EXPECT_EQ(answers[1]["answer"]["data"], "a");
  EXPECT_EQ(answers[3]["answer"]["data"], "b");
}

TEST(CallLines, ConcurrentStartsEveryLineAtOnce) {
  SessionRows rows;
  // In order, "wait" would never see "release".
  std::istringstream in("[1,\"wait\"]\n[2,\"release\"]\n");
  std::ostringstream out;
  EXPECT_EQ(RunCallLines(in, out, true, [&](Dispatcher& d) { rows.add(d); }), 0);
  EXPECT_EQ(answerIds(out.str()), (std::vector<std::string>{"2", "1"}));
}

TEST(CallLines, AFaultOrALineWithoutAnAnswerIsNotASuccess) {
  struct Case {
    const char* name;
    const char* input;
    bool concurrent;
    int status;
  };
  const Case cases[] = {
      {"all answered", "[1,\"get\"]\n[2,\"nope\"]\n", false, 0},
      {"a fault", "[1,\"boom\"]\n[2,\"get\"]\n", false, 2},
      {"a fault, concurrent", "[1,\"boom\"]\n[2,\"get\"]\n", true, 2},
      {"not a call", "[1,\"get\"]\nnot a call\n", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRows rows;
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(RunCallLines(in, out, c.concurrent, [&](Dispatcher& d) { rows.add(d); }), c.status);
    EXPECT_EQ(answerIds(out.str()).size(), 2u - (c.status != 0)) << "the other lines still answer";
  }
}

TEST(CallOnce, ExitStatusSaysWhetherTheCallAnsweredWithoutAFault) {
  auto rows = [](Dispatcher& d) {
    d.addRow({"fine", "", [](Call& c) { c.reply(0, "", nullptr); }});
    d.addRow({"refused", "", [](Call& c) { c.reply(-999, "no", nullptr); }});
    d.addRow({"boom", "", [](Call&) { throw std::runtime_error("out of memory"); }});
    d.addRow({"answerThenBoom", "", [](Call& c) {
                c.reply(0, "", nullptr);
                throw std::runtime_error("late fault");
              }});
  };
  const std::pair<const char*, int> cases[] = {{"fine", 0}, {"refused", 1}, {"boom", 2}, {"answerThenBoom", 2}};
  for (const auto& [cmd, status] : cases) {
    SCOPED_TRACE(cmd);
    std::ostringstream out;
    EXPECT_EQ(tessaly::app::RunCallOnce(cmd, "{}", out, rows), status);
  }
}

}  // namespace
