#pragma once
// A `tessaly call` session on standard input, driven one call at a time:
// each call waits for its answer before the next is sent (the session itself
// runs the calls it reads at once). Ending the session stands for closing
// the assistant.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

#include "core/json_util.h"
#include "support/process.h"

namespace testsupport {

class CallSession {
 public:
  // Starts the executable's `call` face with opt.cwd and opt.env; with
  // netnsHolder, inside the network namespace of that process (a NetnsHost);
  // `program` instead of the executable when given (it gets "call" too).
  explicit CallSession(const RunOptions& opt, pid_t netnsHolder = 0, const std::string& program = "");
  CallSession(const std::string& cwd, const std::map<std::string, std::string>& env)
      : CallSession(RunOptions{cwd, env}) {}
  ~CallSession();
  CallSession(const CallSession&) = delete;
  CallSession& operator=(const CallSession&) = delete;

  // Sends [id, cmd, params] and returns the answer envelope, or null when
  // none came in time.
  tessaly::Json call(const std::string& cmd, const tessaly::Json& params,
                     std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Closes standard input and waits for the end; the exit status, or -1.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Standard error so far.
  std::string errors() const { return ReadFile(errPath_); }
  // The session's process (-1 when it could not start).
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int nextId_ = 1;
  std::string pending_;
  std::string errPath_;
};

// Whether the log of a session started in `dir` shows `needle` within `timeout`.
bool WaitForLogLine(const TempDir& dir, const std::string& needle, std::chrono::milliseconds timeout);

}  // namespace testsupport
