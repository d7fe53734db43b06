#include "app/call_command.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/module_init.h"
#include "app/shutdown.h"
#include "bridge/bridge.h"
#include "core/json_util.h"
#include "core/logger.h"
#include "core/task.h"
#include "core/user_files.h"
#include "ipc/admin_worker.h"
#include "p2p/quic_self_check.h"

namespace tessaly::app {

namespace {

// The end of a session stands for the window's destroy: what a row armed
// for it runs before the worker is told to quit.
class SessionAnswers : public bridge::AnswerPath {
 public:
  void setBeforeExitFunc(std::function<void()> fn) override {
    std::lock_guard lock(exitMu_);
    beforeExit_ = std::move(fn);
  }
  void runBeforeExit() {
    std::function<void()> fn;
    {
      std::lock_guard lock(exitMu_);
      fn = std::move(beforeExit_);
      beforeExit_ = nullptr;
    }
    if (fn) fn();
  }

 private:
  std::mutex exitMu_;
  std::function<void()> beforeExit_;
};

// Keeps the single answer of a one-shot call.
class CapturedAnswer : public SessionAnswers {
 public:
  void invokeJsEvent(const std::string&, const std::string& json) override {
    std::lock_guard lock(mu_);
    if (!json_) json_ = json;
  }
  std::optional<std::string> json() {
    std::lock_guard lock(mu_);
    return json_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> json_;
};

// Writes each answer as one line {"answer":ENVELOPE,"id":ID} as soon as it is ready.
class LineAnswers : public SessionAnswers {
 public:
  explicit LineAnswers(std::ostream& out) : out_(out) {}
  void rememberId(const std::string& text, const Json& original) {
    std::lock_guard lock(mu_);
    ids_[text] = original;
  }
  void invokeJsEvent(const std::string& id, const std::string& json) override {
    std::lock_guard lock(mu_);
    auto it = ids_.find(id);
    Json idJson = it == ids_.end() ? Json(id) : it->second;
    std::string line = "{\"answer\":" + json + ",\"id\":" + dumpJson(idJson) + "}\n";
    out_ << line << std::flush;
  }

 private:
  std::ostream& out_;
  std::mutex mu_;
  std::map<std::string, Json> ids_;
};

void printHelp(const bridge::Dispatcher& d) {
  std::printf(
      "usage: tessaly call CMD [PARAMS_JSON]   one bridge call; prints the answer envelope\n"
      "       tessaly call                     reads lines [id, cmd, params] from standard input and runs\n"
      "                                        them in order, each once the one before has its answer\n"
      "       tessaly call --concurrent        the same, every line at once, answers as they come\n\n"
      "exit status: 0 code 0, 1 any other code, 2 no answer or a fault (## PANIC: in the log);\n"
      "from standard input: 0 every line answered, 2 a line got no answer (it was not\n"
      "[id, cmd, params], or its call faulted)\n\n"
      "Every user can read a command line (through /proc): give params holding a password\n"
      "or key on standard input instead, e.g.\n"
      "  echo '[1, \"CMD\", {\"deviceKey\": \"...\"}]' | tessaly call\n\ncommands:\n");
  for (const auto& row : d.rows()) std::printf("  %-22s %s\n", row.name.c_str(), row.keysHelp.c_str());
}

int runOne(const std::string& cmd, const std::string& params) {
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    bridge::Dispatcher d(std::make_shared<CapturedAnswer>());
    bridge::RegisterAllRows(d);
    printHelp(d);
    return 0;
  }
  // Not a bridge row: pages cannot reach it. Proves the QUIC module loads
  // and works in this process beside the system's TLS libraries.
  if (cmd == "--quic-self-check") {
    Error e = p2p::QuicSelfCheck(256 * 1024);
    std::printf("%s\n", bridge::EncodeEnvelope(e ? 1 : 0, e.text(), Json::object()).c_str());
    return e ? 1 : 0;
  }
  return RunCallOnce(cmd, params, std::cout, bridge::RegisterAllRows);
}

}  // namespace

int RunCallOnce(const std::string& cmd, const std::string& params, std::ostream& out,
                const std::function<void(bridge::Dispatcher&)>& addRows) {
  auto answers = std::make_shared<CapturedAnswer>();
  bridge::Dispatcher d(answers);
  addRows(d);
  std::thread t = startJoinableTask("js:" + cmd, [&] { d.onJsCallEvent("1", cmd, params); });
  t.join();
  auto json = answers->json();
  if (json) out << *json << "\n" << std::flush;
  answers->runBeforeExit();
  if (!json || d.faults() > 0) return 2;
  auto parsed = parseJson(*json);
  int code = parsed.ok() ? parsed.value.value("code", -1) : -1;
  return code == 0 ? 0 : 1;
}

// Lines run one after another by default, so that a session (set, then
// start, then ask) means what it says.
int RunCallLines(std::istream& in, std::ostream& out, bool concurrent,
                 const std::function<void(bridge::Dispatcher&)>& addRows) {
  auto answers = std::make_shared<LineAnswers>(out);
  bridge::Dispatcher d(answers);
  addRows(d);

  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::atomic<int> unanswered{0};

  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = parseJson(line);
    if (parsed.err || !parsed.value.is_array() || parsed.value.size() < 2 || !parsed.value[1].is_string()) {
      std::fprintf(stderr, "tessaly call: skipped a line that is not [id, cmd, params]: %s\n", line.c_str());
      ++unanswered;
      continue;
    }
    const Json& idJson = parsed.value[0];
    std::string id = idJson.is_string() ? idJson.get<std::string>() : dumpJson(idJson);
    std::string cmd = parsed.value[1].get<std::string>();
    std::string params;
    if (parsed.value.size() > 2) {
      const Json& p = parsed.value[2];
      if (p.is_string())
        params = p.get<std::string>();
      else if (!p.is_null())
        params = dumpJson(p);
    }
    answers->rememberId(id, idJson);
    if (!concurrent) {
      std::thread t = startJoinableTask("js:" + cmd, [&] {
        if (!d.onJsCallEvent(id, cmd, params)) ++unanswered;
      });
      t.join();
      continue;
    }
    {
      std::lock_guard lock(mu);
      ++running;
    }
    goTask("js:" + cmd, [&, id, cmd, params] {
      if (!d.onJsCallEvent(id, cmd, params)) ++unanswered;
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return running == 0; });
  answers->runBeforeExit();
  return unanswered > 0 || d.faults() > 0 ? 2 : 0;
}

int RunCallCommand(const std::vector<std::string>& args) {
  ModuleInitOptions opt;
  opt.preLogName.clear();
  opt.console = false;
  if (Error e = ModuleInit(args, opt)) {
    std::fprintf(stderr, "tessaly: %s\n", e.text().c_str());
    return 2;
  }
  if (std::string log = UserLogPath("tessaly.log"); !log.empty()) InitLogger(log, false);
  // The log keeps no secret: the params are shown as the bridge log shows them.
  std::vector<std::string> shown = args;
  if (shown.size() > 1) shown[1] = bridge::LoggableParams(shown[0], shown[1]);
  logLine("call start", shown);
  // A master of its own: privileged rows start a worker for this process.
  ipc::ServeWorkerPipeOnDemand();
  RunStartHooks(Role::Call);

  int status = 0;
  if (args.empty() || (args.size() == 1 && args[0] == "--concurrent")) {
    status = RunCallLines(std::cin, std::cout, !args.empty(), bridge::RegisterAllRows);
  } else {
    status = runOne(args[0], args.size() > 1 ? args[1] : std::string());
  }
  ipc::QuitWorker();
  RunExitHooks(Role::Call);
  logFinalLine("app exit");
  return status;
}

}  // namespace tessaly::app
