#pragma once
// One `tessaly call` process fed bridge calls line by line on its standard
// input, as an administrator's script would: state (devices, listeners)
// lives on between calls until the session ends.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"

namespace testsupport {

class CallSession {
 public:
  // Runs `tessaly call` in `cwd` with `env` added to the environment.
  CallSession(const std::string& cwd, const std::map<std::string, std::string>& env);
  ~CallSession();
  CallSession(const CallSession&) = delete;
  CallSession& operator=(const CallSession&) = delete;

  // Sends one call and waits for its answer envelope ({code, data, msg});
  // null when none came in time.
  tessaly::Json call(const std::string& cmd, const tessaly::Json& params,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Closes standard input and waits for the process to end; its status.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void readAnswers();

  pid_t pid_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  int nextId_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, tessaly::Json> answers_;
  bool ended_ = false;
};

}  // namespace testsupport
