// The master's side of the admin worker: the pipe server, worker start-up,
// requests with their waiters, and quitting.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/build_identity.h"
#include "core/lang.h"
#include "core/logger.h"
#include "core/pubsub.h"
#include "core/task.h"
#include "host/process.h"
#include "ipc/admin_worker.h"
#include "ipc/line_reader.h"
#include "ipc/local_socket.h"
#include "ipc/packet.h"
#include "ipc/worker_peer.h"

namespace tessaly::ipc {

namespace {

constexpr const char* kReadyTopic = "WorkerReadyTopic";
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kDefaultRequestTimeout = std::chrono::hours(1);
constexpr int kServerBacklog = 16;

// What a request's waiter receives: the answer's `ret` text, or the reason
// no answer can come any more.
struct Delivery {
  std::string ret;
  Error err;
};

enum class ServerState { NotStarted, Listening, Failed };

struct Master {
  std::mutex mu;
  std::condition_variable serverCv;
  bool registered = false;
  PipeConnPtr conn;
  // Requests written and not yet answered, with the connection they went on.
  std::map<std::string, PipeConnPtr> pending;
  ServerState server = ServerState::NotStarted;
  Error listenErr;
  bool onDemand = false;
  bool serverTaskStarted = false;
  // A start is under way: later requests wait for it instead of starting
  // workers that would only kick each other (and cut off each other's work).
  bool starting = false;
  std::string exe;
};

Master& master() {
  static auto* m = new Master();  // lives past static destruction: tasks may still use it
  return *m;
}
PubSub<Delivery>& bus() {
  static auto* b = new PubSub<Delivery>();
  return *b;
}
std::atomic<uint32_t> g_requestCounter{0};

std::string workerExe() {
  {
    std::lock_guard lock(master().mu);
    if (!master().exe.empty()) return master().exe;
  }
  return host::SelfExecutable();
}

void handleWorkerMsg(const std::string& line) {
  auto pkg = DecodePkg(line);
  if (pkg.err) {
    logLine("bad worker msg", pkg.err, line);
    return;
  }
  if (pkg.value.id.empty()) {
    logLine("empty pkgId");
    return;
  }
  std::string ret = pkg.value.ret ? dumpJson(*pkg.value.ret) : "null";
  bus().publish("PID_" + pkg.value.id, Delivery{ret, {}});
}

// One accepted (and vetted) connection: its first line must register it,
// every further line is an answer.
void serveWorkerConn(const PipeConnPtr& conn) {
  auto lines = GetLineCh(conn);
  auto first = lines->pop();
  bool registration = false;
  if (first) {
    auto pkg = DecodePkg(*first);
    registration = pkg.ok() && (pkg.value.receiver == "master" || pkg.value.cmd == "regConn");
  }
  if (!registration) {
    logLine("bad worker, kick ass");
    conn->close();
    return;
  }
  logLine("worker registered");
  {
    std::lock_guard lock(master().mu);
    master().registered = true;
    master().conn = conn;
  }
  bus().publish(kReadyTopic, Delivery{});

  while (auto line = lines->pop()) handleWorkerMsg(*line);

  logLine("worker conn close", conn->remoteAddr());
  std::vector<std::string> orphans;
  {
    std::lock_guard lock(master().mu);
    if (master().conn == conn) {
      master().registered = false;
      master().conn = nullptr;
    }
    for (auto it = master().pending.begin(); it != master().pending.end();) {
      if (it->second == conn) {
        orphans.push_back(it->first);
        it = master().pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Nobody can answer these any more; their callers need not wait out their time.
  for (const auto& id : orphans) bus().publish("PID_" + id, Delivery{"", Error("worker conn closed")});
}

void startServerTaskOnce() {
  auto& m = master();
  std::unique_lock lock(m.mu);
  if (!m.serverTaskStarted) {
    m.serverTaskStarted = true;
    goTask("worker-server", [] { InitAdminWorkerServer(); });
  }
  m.serverCv.wait(lock, [&] { return m.server != ServerState::NotStarted; });
}

Error startUpAdminWorker() {
  {
    std::lock_guard lock(master().mu);
    if (master().server == ServerState::Failed) return Error("worker pipe not served: " + master().listenErr.text());
  }
  char params[64];
  std::snprintf(params, sizeof params, "--aw  -pid=%d", static_cast<int>(::getpid()));
  return host::RunExeElevated(workerExe(), params, "", 0);
}

// What the user is told when no worker can be started because this
// assistant's file was replaced under it (a package upgrade).
std::string updatedRestartText() {
  return Lang() == "en" ? "Tessaly was updated; restart it" : "Tessaly已更新，请重新启动";
}

// 0 when a worker is registered (started now if needed), else -1012 or
// -2001; `why` is set when the page should read that rather than the code,
// `startErr` is why a start made here failed.
int ensureWorkerReady(Error& why, Error& startErr) {
  bool onDemand = false;
  bool ownExe = false;
  {
    std::lock_guard lock(master().mu);
    if (master().registered) return 0;
    onDemand = master().onDemand;
    ownExe = master().exe.empty();
  }
  // A worker started from our path now would be the new build, which
  // rightly refuses an old master: say so instead of waiting for it.
  if (ownExe && RunningExecutableReplaced()) {
    logLine("fail to start worker", "executable replaced since start", host::SelfExecutable());
    why = Error(updatedRestartText());
    return kWorkerStartFailed;
  }
  if (onDemand) startServerTaskOnce();
  auto sub = bus().subscribeOnce(kReadyTopic);
  bool startHere = false;
  {
    // A worker may have registered between the check and the subscription.
    std::lock_guard lock(master().mu);
    if (master().registered) {
      bus().unsubscribe(sub);
      return 0;
    }
    startHere = !master().starting;
    master().starting = true;
  }
  auto startDone = [&] {
    if (!startHere) return;
    std::lock_guard lock(master().mu);
    master().starting = false;
  };
  if (startHere) {
    logLine("worker not ready starting now");
    if (Error e = startUpAdminWorker()) {
      bus().unsubscribe(sub);
      startDone();
      logLine("fail to start worker", e);
      startErr = e;
      return kWorkerStartFailed;
    }
  }
  bool ready = sub->waitFor(kReadyTimeout).has_value();
  startDone();
  if (ready) return 0;
  bus().unsubscribe(sub);
  logLine("wait for worker timeout");
  return kWorkerNotReady;
}

// Why the holder of `name` is another user (an error), or no error when it
// is this user's or cannot be told.
Error heldByAnotherUser(const std::string& name) {
  auto conn = DialPipe(name, std::chrono::seconds(1));
  if (conn.err) return {};
  Error e = CheckPeerUid(*conn.value, ::geteuid());
  conn.value->close();
  return e;
}

std::string answerDataText(const Json& ret) {
  if (!ret.is_object()) return "";
  auto it = ret.find("data");
  if (it == ret.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : dumpJson(*it);
}

}  // namespace

Error InitAdminWorkerServer() {
  auto& m = master();
  {
    std::lock_guard lock(m.mu);
    if (m.server == ServerState::Listening) return Error("worker pipe already served by this process");
    m.serverTaskStarted = true;
  }
  // The user's name; this master's own name only when another user holds
  // that (an assistant of this user serving it keeps it to itself, as before).
  const auto names = WorkerPipeNames(::geteuid(), ::getpid());
  auto listener = PipeListener::listen(names[0], kServerBacklog);
  if (listener.err) {
    logLine("fail to listen worker pipe", names[0], listener.err);
    if (Error why = heldByAnotherUser(names[0])) {
      logLine("worker pipe held by another user, serving this master's own", why);
      listener = PipeListener::listen(names[1], kServerBacklog);
      if (listener.err) logLine("fail to listen worker pipe", names[1], listener.err);
    }
  }
  {
    std::lock_guard lock(m.mu);
    m.server = listener.ok() ? ServerState::Listening : ServerState::Failed;
    m.listenErr = listener.err;
  }
  m.serverCv.notify_all();
  if (listener.err) return listener.err;
  logLine("pipe server ready", listener.value->name());
  const std::string exe = workerExe();
  for (;;) {
    auto conn = listener.value->accept();
    if (conn.err) {
      logLine("pipe listen end", conn.err);
      std::lock_guard lock(m.mu);
      m.server = ServerState::Failed;
      m.listenErr = conn.err;
      return {};
    }
    const PipeConnPtr& c = conn.value;
    auto cred = c->peerCred();
    logLine("pipe accept", c->remoteAddr(), "pid", cred.value.pid, "uid", cred.value.uid);
    // Checked before anything else, so a stranger cannot even displace the worker.
    if (Error e = CheckWorkerPeer(*c, exe)) {
      logLine("bad worker, kick ass", e);
      c->close();
      continue;
    }
    bool replace = false;
    {
      std::lock_guard lock(m.mu);
      replace = m.registered;
    }
    if (replace) {
      logLine("new worker start, replace");
      QuitWorker();
    }
    goTask("worker-conn", [c] { serveWorkerConn(c); });
  }
}

void ServeWorkerPipeOnDemand() {
  std::lock_guard lock(master().mu);
  master().onDemand = true;
}

void SetWorkerExecutable(const std::string& path) {
  std::lock_guard lock(master().mu);
  master().exe = path;
}

void QuitWorker() {
  PipeConnPtr conn;
  {
    std::lock_guard lock(master().mu);
    if (!master().registered || !master().conn) return;
    conn = master().conn;
    master().registered = false;
    master().conn = nullptr;
  }
  (void)SendPkg(*conn, "master", "adminWorker", "quit", Json(), Json(), "", std::nullopt);
  conn->close();
}

SendResult SendCmdAndWait(const std::string& cmd, const Json& params, std::chrono::milliseconds timeout) {
  Error why, startErr;
  if (int rc = ensureWorkerReady(why, startErr); rc != 0) {
    if (why) return {"", rc, why};
    // The page tells a dismissed prompt from a refusal by these texts.
    switch (host::ElevationRefusalOf(startErr)) {
      case host::ElevationRefusal::kCancelled: return {"", rc, Error("administrator prompt cancelled")};
      case host::ElevationRefusal::kNotAuthorised: return {"", rc, Error("not authorised as administrator")};
      case host::ElevationRefusal::kOther: break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "fail to start worker: %d", rc);
    return {"", rc, Error(text)};
  }
  const std::string id = std::to_string(++g_requestCounter);
  const std::string topic = "PID_" + id;
  auto sub = bus().subscribeOnce(topic);

  PipeConnPtr conn;
  {
    std::lock_guard lock(master().mu);
    conn = master().conn;
    if (conn) master().pending[id] = conn;
  }
  auto forget = [&] {
    bus().unsubscribe(sub);
    std::lock_guard lock(master().mu);
    master().pending.erase(id);
  };
  if (!conn) {
    forget();
    return {"", kWorkerNotReady, Error("worker not connected")};
  }
  if (Error e = SendPkg(*conn, "master", "adminWorker", cmd, Json(), params, id, std::nullopt)) {
    forget();
    return {"", kWorkerNotReady, e};
  }
  auto got = sub->waitFor(timeout.count() == 0 ? std::chrono::milliseconds(kDefaultRequestTimeout) : timeout);
  forget();
  if (!got) return {"", kWorkerTimeout, Error::timeout("timeout")};
  if (got->err) return {"", kWorkerNotReady, got->err};

  auto ret = parseJson(got->ret);
  if (ret.err) return {"", 0, {}};
  int code = static_cast<int>(GetInt64OrElse(ret.value, 0, {"code"}));
  return {answerDataText(ret.value), code, {}};
}

}  // namespace tessaly::ipc
