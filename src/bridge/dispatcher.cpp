/*
 * Runs the JS call bridge. Dispatcher keeps a name-to-Row map under one mutex. onJsCallEvent wraps
 * each call in a Call, logs a redacted copy of its params, copies the row's function out under the
 * lock and runs it with the lock released, and catches any exception as a fault. A row answers
 * through Call::reply, which encodes the envelope, logs it, marks the call answered and hands the
 * text to the shared AnswerPath. The redaction helpers only shape what reaches the log; the answer
 * sent to the page is never redacted.
 */
#include <strings.h>

#include <exception>

#include "bridge/bridge.h"
#include "core/digest.h"
#include "core/logger.h"
#include "core/task.h"

namespace tessaly::bridge {

// The id and the envelope are each escaped with EscapeTemplateLiteral before they are placed
// between the two pairs of backticks.
std::string BuildHookScript(const std::string& id, const std::string& json) {
  return "window.customEventHook(`" + EscapeTemplateLiteral(id) + "`, `" + EscapeTemplateLiteral(json) + "`);";
}

// For example, EncodeEnvelope(0, "", nullptr) yields an object with code 0, data null and msg "".
std::string EncodeEnvelope(int code, const std::string& msg, const Json& data) {
  Json env = Json::object();
  env["code"] = code;
  env["data"] = data;
  env["msg"] = msg;
  return dumpJson(env);
}

Json BytesData(const std::string& bytes) { return Base64Encode(bytes); }

// Works recursively. An object value under a secret name is replaced whole, even when it is itself
// an object; other object values and array elements are walked; scalars come back as they are. For
// example, {"a":{"Password":"x"}} becomes {"a":{"Password":"[redacted]"}}.
Json RedactSecrets(Json j) {
  // cmdRaw is a whole signed box command: its passwd digest replays while the token lives.
  static const char* kSecretKeys[] = {"deviceKey", "password", "passwd", "key", "cmdRaw"};
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      // Rows read keys leniently (applyConfig takes "Password" too): any case is a secret.
      bool secret = false;
      for (const char* s : kSecretKeys)
        if (strcasecmp(k.c_str(), s) == 0) secret = true;
      if (secret)
        v = "[redacted]";
      else
        v = RedactSecrets(std::move(v));
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = RedactSecrets(std::move(v));
  }
  return j;
}

// Parses, redacts and writes back; a text that is not JSON stays as it is.
// Secret-looking values inside embedded JSON texts (args given as text) are
// redacted too.
std::string RedactSecretsInText(const std::string& jsonText) {
  auto parsed = parseJson(jsonText);
  if (parsed.err) return jsonText;
  // Redacts one level, then looks at each child. A string child that parses as an object or array
  // is walked and stored back as its dumped text; other string children stay as they are;
  // non-strings are walked again so their nested strings are reached.
  std::function<Json(Json)> walk = [&](Json j) -> Json {
    j = RedactSecrets(std::move(j));
    if (j.is_object() || j.is_array()) {
      for (auto& v : j) {
        if (v.is_string()) {
          auto inner = parseJson(v.get<std::string>());
          if (inner.ok() && (inner.value.is_object() || inner.value.is_array()))
            v = dumpJson(walk(std::move(inner.value)));
        } else {
          v = walk(std::move(v));
        }
      }
    }
    return j;
  };
  return dumpJson(walk(std::move(parsed.value)));
}

Call::Call(Dispatcher& d, std::string id, std::string cmd, std::string paramsText)
    : d_(d), id_(std::move(id)), cmd_(std::move(cmd)), paramsText_(std::move(paramsText)), params_(paramsText_) {}

void Call::reply(int code, const std::string& msg, const Json& data) {
  std::string json = EncodeEnvelope(code, msg, data);
  // Error answers log only code and msg. Successful answers log the redacted envelope, except
  // getLogs, whose whole answer is replaced by "[truncated]".
  if (code != 0) {
    logLine("   onJsCall err", id_, cmd_, code, msg);
  } else {
    logLine("   onJsCall res", id_, cmd_, cmd_ == "getLogs" ? std::string("[truncated]") : RedactSecretsInText(json));
  }
  // The flag is set before the answer path runs, so a call whose answer path throws still counts
  // as answered.
  answered_ = true;
  d_.answers().invokeJsEvent(id_, json);
}

AnswerPath& Call::answerPath() { return d_.answers(); }

// A set Error becomes code -999 with its text; an empty one becomes code 0 with an empty msg and
// the data.
void Call::replyErr(const Error& err, const Json& data) {
  if (err)
    reply(-999, err.text(), data);
  else
    reply(0, "", data);
}

Dispatcher::Dispatcher(std::shared_ptr<AnswerPath> answers) : answers_(std::move(answers)) {}

void Dispatcher::addRow(Row row) {
  std::lock_guard lock(mu_);
  // operator[] means a second row with the same name overwrites the first.
  rows_[row.name] = std::move(row);
}

bool Dispatcher::hasRow(const std::string& name) const {
  std::lock_guard lock(mu_);
  return rows_.count(name) != 0;
}

std::vector<Row> Dispatcher::rows() const {
  std::lock_guard lock(mu_);
  std::vector<Row> out;
  // Copies come out in map order, which is ascending by name.
  for (const auto& [_, r] : rows_) out.push_back(r);
  return out;
}

std::string LoggableParams(const std::string& cmd, const std::string& params) {
  // These two logs drop the params entirely. printTestImage keeps its other keys, and a params
  // text that is not an object logs as {"imgB64":"[truncated]"}.
  if (cmd == "saveImage" || cmd == "getLogs") return "[truncated]";
  if (cmd == "printTestImage") {
    auto parsed = parseJson(params);
    Json obj = parsed.ok() && parsed.value.is_object() ? parsed.value : Json::object();
    obj["imgB64"] = "[truncated]";
    return dumpJson(RedactSecrets(obj));
  }
  return RedactSecretsInText(params);
}

bool Dispatcher::onJsCallEvent(const std::string& id, const std::string& cmd, const std::string& params) {
  Call call(*this, id, cmd, params);
  try {
    logLine("  onJsCallEvent", id, cmd, LoggableParams(cmd, params));
    // The function is copied so it runs outside mu_. A row may then call addRow or hasRow without
    // deadlocking, and other calls are not blocked while it runs.
    std::function<void(Call&)> run;
    {
      std::lock_guard lock(mu_);
      auto it = rows_.find(cmd);
      if (it != rows_.end()) run = it->second.run;
    }
    if (!run) {
      logLine("unhandled JS call", cmd);
      // An unknown cmd answers -999 "unhandled call" with null data and counts as answered.
      call.replyErr(Error("unhandled call"), nullptr);
      return true;
    }
    run(call);
  } catch (const std::exception& e) {
    ++faults_;
    logLine("## PANIC:", e.what());
  } catch (...) {
    ++faults_;
    logLine("## PANIC:", "unknown fault");
  }
  return call.answered();
}

void Dispatcher::dispatchAsync(const std::string& id, const std::string& cmd, const std::string& params) {
  // The strings are captured by value because the caller's copies may not outlive the task; `this`
  // is captured, so the dispatcher must outlive every task it starts.
  goTask("js:" + cmd, [this, id, cmd, params] { onJsCallEvent(id, cmd, params); });
}

}  // namespace tessaly::bridge
