// The worker's side of the admin worker: dial and check the master, register,
// then run every command line on a task of its own.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/build_identity.h"
#include "core/logger.h"
#include "core/root_trust.h"
#include "core/task.h"
#include "host/temp_dir.h"
#include "ipc/admin_worker.h"
#include "ipc/line_reader.h"
#include "ipc/local_socket.h"
#include "ipc/packet.h"
#include "ipc/worker_peer.h"

namespace tessaly::ipc {

namespace {

// Dialing and registering each make kAttempts tries and pause kRetryPause after every failed try,
// the last one included. A total dial failure therefore takes at least three seconds.
constexpr int kAttempts = 3;
constexpr auto kDialTimeout = std::chrono::seconds(1);
constexpr auto kRetryPause = std::chrono::seconds(1);

// Filled by RegisterWorkerHandler and read by findHandler, always under mu; allocated on the heap
// and never destroyed.
struct Handlers {
  std::mutex mu;
  std::map<std::string, WorkerHandler> byCmd;
};
Handlers& handlers() {
  static auto* h = new Handlers();
  return *h;
}

// Stays -1 until dialMaster succeeds, then holds the served uid; MasterUid reports nothing while
// it is negative.
std::atomic<int64_t>& masterUid() {
  static std::atomic<int64_t> uid{-1};
  return uid;
}

// Returns a copy, so the handler runs without holding the lock; an empty function means no handler
// exists.
WorkerHandler findHandler(const std::string& cmd) {
  std::lock_guard lock(handlers().mu);
  auto it = handlers().byCmd.find(cmd);
  return it == handlers().byCmd.end() ? WorkerHandler() : it->second;
}

// An answer carries only the request id and ret {code, data}, so the master pairs it by id alone.
Error answer(PipeConn& conn, const std::string& id, int code, const Json& data) {
  return SendPkg(conn, "", "", "", Json(), Json(), id, Json{{"code", code}, {"data", data}});
}

Error handleMasterMsg(const PipeConnPtr& conn, const std::string& line) {
  auto pkg = DecodePkg(line);
  if (pkg.err) {
    logLine("handleMasterMsg", line);
    return pkg.err;
  }
  const PkgT& p = pkg.value;
  // Lines addressed to anyone else get no answer at all.
  if (p.receiver != "adminWorker") {
    logLine("handleMasterMsg ignored", line);
    return {};
  }
  logLine("handleMasterMsg", line);
  // Acknowledges with code 0 and then calls _exit, which skips destructors and stdio flushing.
  // That is why the temp directory is removed and stdout is flushed first.
  if (p.cmd == "quit") {
    (void)SendPkg(*conn, "", "", "", Json(), Json(), p.id, Json{{"code", 0}});
    logLine("quiting worker");
    // Commands still running are cut off; the master has stopped waiting.
    logFinalLine("app exit");
    host::RemoveProcessTempDir();
    std::fflush(stdout);
    ::_exit(0);
  }
  WorkerHandler handler = findHandler(p.cmd);
  if (!handler) {
    logLine("bad worker cmd", p.cmd);
    return answer(*conn, p.id, kWorkerUnknownCmd, "unknown pipe cmd: " + p.cmd);
  }
  // The handler runs on this command's own task, and its code and data are sent back unchanged.
  WorkerAnswer a = handler(p.data);
  return answer(*conn, p.id, a.code, a.data);
}

// One dial of the master's pipe: its user's name, then its own.
Result<PipeConnPtr> dialMasterOnce(pid_t masterPid, uid_t served) {
  // A server that was reached and refused says more than a name nobody serves.
  Error dialErr, refused;
  // Tries the user's name first, then the master's own name.
  for (const auto& name : WorkerPipeNames(served, masterPid)) {
    auto conn = DialPipe(name, kDialTimeout);
    if (conn.err) {
      dialErr = conn.err;
      continue;
    }
    // Only the master that started us may command us; pkexec's worker also
    // needs the master to be this very program, as that user.
    Error e = CheckMasterPeer(*conn.value, masterPid, served, ElevatedForUser());
    if (!e) return conn.value;
    conn.value->close();
    if (!refused) refused = Error(name + ": " + e.text());
  }
  // If the first name has no server and the second refuses the check, the refusal is returned
  // rather than the dial error.
  return refused ? refused : dialErr;
}

Result<PipeConnPtr> dialMaster(const std::optional<pid_t>& masterPid) {
  const uid_t served = ServedUid();
  Error last;
  // A missing pid still costs all attempts and pauses before the error is returned.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (!masterPid) {
      last = Error("missing or bad -pid= argument");
    } else {
      auto conn = dialMasterOnce(*masterPid, served);
      if (conn.ok()) {
        masterUid() = static_cast<int64_t>(served);
        return conn.value;
      }
      last = conn.err;
    }
    logLine("fail to connect master, try again later...", attempt, last);
    std::this_thread::sleep_for(kRetryPause);
  }
  logLine("fail to connect master, quit now");
  return last;
}

Error registerWithMaster(PipeConn& conn) {
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // The master treats the connection's first line as its registration.
    last = SendPkg(conn, "adminWorker", "master", "regConn", Json(), Json(), "", std::nullopt);
    if (!last) return {};
    logLine("fail to register, try again later...", attempt, last);
    std::this_thread::sleep_for(kRetryPause);
  }
  logLine("fail to register, quit now");
  return last;
}

}  // namespace

// Running as root with PKEXEC_UID "1000" yields 1000; a value such as "10x", an unset variable, or
// a non-root process falls back to geteuid.
uid_t ServedUid() {
  if (::geteuid() == 0) {
    if (const char* v = std::getenv("PKEXEC_UID"); v && *v) {
      const char* e = v + std::strlen(v);
      unsigned long uid = 0;
      auto [ptr, ec] = std::from_chars(v, e, uid);
      if (ec == std::errc() && ptr == e) return static_cast<uid_t>(uid);
    }
  }
  return ::geteuid();
}

// For master pid 4242, the second name is the user name followed by "-4242".
std::vector<std::string> WorkerPipeNames(uid_t uid, pid_t masterPid) {
  std::string user = UserPipeName(PIPE_NAME, uid);
  return {user, user + "-" + std::to_string(masterPid)};
}

std::optional<uid_t> MasterUid() {
  int64_t uid = masterUid();
  if (uid < 0) return std::nullopt;
  return static_cast<uid_t>(uid);
}

void RegisterWorkerHandler(const std::string& cmd, WorkerHandler handler) {
  std::lock_guard lock(handlers().mu);
  handlers().byCmd[cmd] = std::move(handler);
}

std::optional<pid_t> ParseMasterPid(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Only the first "-pid=" argument counts: if it is bad ("-pid=", "-pid=0", "-pid=7a"), nothing
    // is returned even when a later argument is good.
    if (a.rfind("-pid=", 0) != 0) continue;
    const char* b = a.data() + 5;
    const char* e = a.data() + a.size();
    int pid = 0;
    auto [ptr, ec] = std::from_chars(b, e, pid);
    if (ec != std::errc() || ptr != e || b == e || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

Error AdminWorkerLoop(const std::vector<std::string>& args) {
  auto conn = dialMaster(ParseMasterPid(args));
  if (conn.err) return conn.err;
  if (Error e = registerWithMaster(*conn.value)) {
    conn.value->close();
    return e;
  }
  logLine("worker register");
  auto lines = GetLineCh(conn.value);
  // Each line runs on its own task, so answers can go out in any order; the id pairs each answer
  // with its request.
  while (auto line = lines->pop()) {
    goTask("worker-cmd", [c = conn.value, l = std::move(*line)] {
      if (Error e = handleMasterMsg(c, l)) logLine("handleMasterMsg err", e);
    });
  }
  logLine("conn end, worker exit");
  // Reached when the pipe ends; this is a normal exit with no error.
  conn.value->close();
  return {};
}

}  // namespace tessaly::ipc
