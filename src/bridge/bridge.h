#pragma once
// The JS call bridge: the dispatcher frame, the answer envelope and the
// table of command rows. Knows nothing of GTK: answers leave through an
// AnswerPath (the window runs the hook script; the command line prints).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_util.h"
#include "core/script_text.h"

namespace tessaly::bridge {

// Where answers go. Called on the task that ran the row; implementations
// must be safe to call from several tasks at once.
class AnswerPath {
 public:
  virtual ~AnswerPath() = default;
  // `json` is the envelope text; `id` the page's id, unchanged.
  virtual void invokeJsEvent(const std::string& id, const std::string& json) = 0;
  // Arms the function run once when the assistant closes (the window is
  // destroyed, or a command-line session ends); arming again replaces it.
  // Answer paths that never close ignore it.
  virtual void setBeforeExitFunc(std::function<void()> fn) { (void)fn; }
};

using tessaly::EscapeTemplateLiteral;
// "window.customEventHook(`ID`, `JSON`);" with both texts escaped.
std::string BuildHookScript(const std::string& id, const std::string& json);

// The envelope {"code","data","msg"} with sorted keys.
std::string EncodeEnvelope(int code, const std::string& msg, const Json& data);

// Replaces values of secret keys (deviceKey, password, passwd, key, cmdRaw; in any
// case) at any depth with "[redacted]"; used only for the logged copy.
Json RedactSecrets(Json j);
std::string RedactSecretsInText(const std::string& jsonText);

// The params as the log shows them: secrets redacted, bulky data truncated.
std::string LoggableParams(const std::string& cmd, const std::string& params);

// Data helper: byte arrays travel as standard base64 text.
Json BytesData(const std::string& bytes);

class Call;

// One command row.
struct Row {
  std::string name;
  // Short description of keys for `tessaly call --help`.
  std::string keysHelp;
  std::function<void(Call&)> run;
};

class Dispatcher;

// The frame of one call: its id, cmd, params and the two answer operations.
class Call {
 public:
  Call(Dispatcher& d, std::string id, std::string cmd, std::string paramsText);

  const std::string& id() const { return id_; }
  const std::string& cmd() const { return cmd_; }
  const std::string& paramsText() const { return paramsText_; }
  const Params& params() const { return params_; }

  void reply(int code, const std::string& msg, const Json& data);
  void replyErr(const Error& err, const Json& data);
  bool answered() const { return answered_; }
  // Where answers go: the window, or the command-line session.
  AnswerPath& answerPath();

 private:
  Dispatcher& d_;
  std::string id_, cmd_, paramsText_;
  Params params_;
  bool answered_ = false;
};

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<AnswerPath> answers);

  void addRow(Row row);
  bool hasRow(const std::string& name) const;
  std::vector<Row> rows() const;

  // Runs one call to its end on the calling task: logs, selects the row,
  // guards against faults (a fault logs "## PANIC:" and answers nothing).
  // Returns true when an answer was sent.
  bool onJsCallEvent(const std::string& id, const std::string& cmd, const std::string& params);

  // Starts onJsCallEvent on a new background task (the window's handler).
  void dispatchAsync(const std::string& id, const std::string& cmd, const std::string& params);

  AnswerPath& answers() { return *answers_; }

  // Calls that ended in a fault so far (answered before it or not).
  size_t faults() const { return faults_.load(); }

 private:
  friend class Call;
  std::atomic<size_t> faults_{0};
  mutable std::mutex mu_;
  std::map<std::string, Row> rows_;
  std::shared_ptr<AnswerPath> answers_;
};

// Registers every command row of the product (the GUI adds "quit" itself).
void RegisterAllRows(Dispatcher& d);

}  // namespace tessaly::bridge
