#pragma once
// The admin worker: the master's side (pipe server, SendCmdAndWait, QuitWorker)
// and the worker's side (AdminWorkerLoop and its command handlers).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_util.h"

namespace tessaly::ipc {

// Result codes of the master side, passed to the page as they are.
inline constexpr int kWorkerStartFailed = -1012;  // the elevated start failed or was declined
inline constexpr int kWorkerNotReady = -2001;     // not registered in 10 s, or the request not written
inline constexpr int kWorkerTimeout = -2002;      // no answer within the request's time-out
inline constexpr int kWorkerUnknownCmd = -2003;   // (worker) no handler for the command
inline constexpr int kWorkerCmdFailed = -1005;    // (worker) failed without a code of its own

// The worker's answer object {code, data} carried in a packet's `ret`.
struct WorkerAnswer {
  int code = 0;
  Json data;  // a text, or null
};

// The user a worker works for: PKEXEC_UID when pkexec started it as root,
// else the worker's own user. Its guard, the pipe it dials and the master it
// accepts all carry that uid.
uid_t ServedUid();

// The worker pipe of the master of user `uid` running as `masterPid`: the
// user's name first; the second, the master's own, is taken when another
// user already holds the first (any user can take any name).
std::vector<std::string> WorkerPipeNames(uid_t uid, pid_t masterPid);

// ---- master side ----

// Master side. Starts the worker on demand (elevated, "--aw  -pid=N"), sends
// the command and waits for its answer. The error is set only when the
// request itself failed (-1012, -2001, -2002 "timeout"); a command that ran
// and failed comes back as a non-zero code with no error. A zero timeout
// means one hour. Safe to call from any number of tasks at once.
struct SendResult {
  std::string data;  // the answer's data as text ("" for null)
  int code = 0;
  Error err;
};
SendResult SendCmdAndWait(const std::string& cmd, const Json& params, std::chrono::milliseconds timeout);

// Serves the worker pipe (the first of WorkerPipeNames, the second when
// another user holds the first); returns only when listening fails (that
// error) or the server is stopped (no error). The UI role runs it as a task.
// One server per process: a second call returns an error at once.
Error InitAdminWorkerServer();

// For masters that are not the UI (the `call` face): SendCmdAndWait starts
// the pipe server itself the first time a worker is needed.
void ServeWorkerPipeOnDemand();

// Tells the registered worker to quit and forgets it. Awaits nothing.
void QuitWorker();

// The executable started as the worker and required of a registering peer
// (default: this process's own). Lets an in-process master in the
// integration tests drive the real worker.
void SetWorkerExecutable(const std::string& path);

// ---- worker side ----

// The master's process id from an argument "-pid=N".
std::optional<pid_t> ParseMasterPid(const std::vector<std::string>& args);

// Dials the master (3 tries), checks the server is the process named by
// "-pid=" in args and runs as the served user (and, for a worker pkexec
// started for a user, runs this very executable), registers and serves
// commands until the pipe ends.
Error AdminWorkerLoop(const std::vector<std::string>& args);

// Worker side: the user the master runs as (its peer credentials at dial),
// for handlers that act on that user's files; empty before the dial.
std::optional<uid_t> MasterUid();

// Worker side: a handler per command name; it gets the request's `data`.
// Register before AdminWorkerLoop runs (a static registrar in the handler's
// own file does); each request runs on a task of its own.
using WorkerHandler = std::function<WorkerAnswer(const Json& data)>;
void RegisterWorkerHandler(const std::string& cmd, WorkerHandler handler);

}  // namespace tessaly::ipc
