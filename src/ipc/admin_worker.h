#pragma once
// The admin worker: the master's side (pipe server, SendCmdAndWait, QuitWorker)
// and the worker's side (AdminWorkerLoop and its command handlers).
#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/json_util.h"

namespace tessaly::ipc {

// The worker's answer object {code, data} carried in a packet's `ret`.
struct WorkerAnswer {
  int code = 0;
  Json data;  // a text, or null
};

// Master side. Starts the worker on demand (elevated, "--aw  -pid=N"), sends
// the command and waits for its answer. The error is set only when the
// request itself failed (-1012, -2001, -2002 "timeout"); a command that ran
// and failed comes back as a non-zero code with no error. A zero timeout
// means one hour.
struct SendResult {
  std::string data;  // the answer's data as text ("" for null)
  int code = 0;
  Error err;
};
SendResult SendCmdAndWait(const std::string& cmd, const Json& params, std::chrono::milliseconds timeout);

// Worker side: a handler per command name; it gets the request's `data`.
using WorkerHandler = std::function<WorkerAnswer(const Json& data)>;
void RegisterWorkerHandler(const std::string& cmd, WorkerHandler handler);

}  // namespace tessaly::ipc
