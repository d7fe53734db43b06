#include "app/roles.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "agent/saved_mappings.h"
#include "app/module_init.h"
#include "app/shutdown.h"
#include "core/logger.h"
#include "core/root_trust.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/user_files.h"
#include "host/process.h"
#include "ipc/admin_worker.h"
#include "ipc/instance_guard.h"
#include "ipc/worker_peer.h"
#include "update/updater.h"

namespace tessaly::app {

bool IsWorkerRole(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--aw") return true;
  return false;
}

namespace {

constexpr const char* kUiGuard = "qv-installGuide-mutex";
constexpr const char* kWorkerGuard = "qv-guide-adminWorker-mutex";
constexpr int kWorkerGuardAttempts = 3;

std::mutex g_runnerMu;
UiWindowRunner g_runner;

[[noreturn]] void exitKickedWorker() {
  logLine("new worker started, exit me");
  logFinalLine("app exit");
  ExitProcess(0);
}

int runWorkerRole(const std::vector<std::string>& args) {
  for (int attempt = 1; attempt <= kWorkerGuardAttempts; ++attempt) {
    // Only a newer worker for the same user (our executable, root) may end
    // this privileged process, and only such a holder is told to go.
    const uid_t served = ipc::ServedUid();
    ipc::GuardPeers peers{
        .client = [exe = host::SelfExecutable(),
                   served](const ipc::PipeConn& peer) { return ipc::CheckWorkerPeerServes(peer, exe, served); },
        .holder = [](const ipc::PipeConn& peer) { return ipc::CheckPeerUid(peer, ::geteuid()); }};
    auto guard = ipc::CreateMutexApp(
        ipc::UserPipeName(kWorkerGuard, served), [](const std::string&) { exitKickedWorker(); }, 1, std::move(peers));
    if (guard.err) {
      logLine("fail to init mutex app, start anyway", guard.err);
      break;
    }
    if (!guard.alreadyRunning) break;
    // The older worker has just been told to go; its name frees when it exits.
    logLine("worker has already running, kick it");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  RunStartHooks(Role::Worker);
  logLine("worker start");
  (void)ipc::AdminWorkerLoop(args);  // its failures are logged where they happen
  logLine("worker quit");
  RunExitHooks(Role::Worker);
  logFinalLine("app exit");
  return 0;
}

int runUiRole(const std::vector<std::string>& args) {
  logLine("tessaly start");

  auto update = update::DoUpdateProcess(args);
  if (update.err) logLine("updater.DoUpdateProcess err", update.err);
  if (update.exit) {
    logLine("update in progress, exit now");
    logFinalLine("app exit");
    return 0;
  }

  // Privileged commands go to the worker, whose pipe this process serves.
  goTask("worker-server", [] { ipc::InitAdminWorkerServer(); });
  RunStartHooks(Role::Ui);

  UiWindowRunner runner;
  {
    std::lock_guard lock(g_runnerMu);
    runner = g_runner;
  }
  auto afterLoop = [] {
    ipc::QuitWorker();
    RunExitHooks(Role::Ui);
  };
  int status = 0;
  if (runner)
    status = runner(afterLoop);
  else
    afterLoop();
  logFinalLine("app exit");
  return status;
}

}  // namespace

void SetUiWindowRunner(UiWindowRunner runner) {
  std::lock_guard lock(g_runnerMu);
  g_runner = std::move(runner);
}

bool TakeUiGuard(std::function<void(const std::string& received)> bringToFront) {
  // Another user may take any name: only this user's own processes are
  // believed, on either end.
  const uid_t me = ::geteuid();
  auto ownUser = [me](const ipc::PipeConn& peer) { return ipc::CheckPeerUid(peer, me); };
  auto guard = ipc::CreateMutexApp(ipc::UserPipeName(kUiGuard, me), std::move(bringToFront), 1,
                                   ipc::GuardPeers{.client = ownUser, .holder = ownUser});
  if (guard.err) {
    logLine("fail to init mutex app", guard.err);
    return true;
  }
  if (guard.alreadyRunning) {
    logLine("guide has already running, exit now");
    return false;
  }
  // This process is the window: it brings back the mappings of the last run.
  goTask("restore mappings", agent::RestoreSavedMappings);
  return true;
}

namespace {

// Root never writes into the folder of the user it works for (a link there
// would lead its writes anywhere): the worker, and any process elevated for a
// user, log into root's own folder.
bool logsInRootFolder(bool worker) { return worker || ElevatedForUser(); }

void startRoleLog(bool worker) {
  const char* name = worker ? "worker.log" : "tessaly.log";
  if (!logsInRootFolder(worker)) {
    std::string path = UserLogPath(name);
    Error e = path.empty() ? Error("no private folder for logs") : InitLogger(path, true);
    if (e) logLine("log file fail, logging to the console only", e);
    return;
  }
  std::string dir = Settings::get().text("rootLogDir");
  if (Error e = InitRootLogger(dir, name, true)) logLine("log file fail, logging to the console only", e);
}

}  // namespace

int RunProcessRoles(const std::string& program, const std::vector<std::string>& args) {
  const bool worker = IsWorkerRole(args);
  ModuleInitOptions opt;
  if (logsInRootFolder(worker)) opt.preLogName.clear();
  if (Error e = ModuleInit(args, opt)) {
    std::fprintf(stderr, "tessaly: %s\n", e.text().c_str());
    logFinalLine("app exit");
    return 1;
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  if (logsInRootFolder(worker)) startRoleLog(worker);
  logLine("args", all);
  if (ElevatedForUser()) {
    // Read again so that a refused file is reported in root's log too.
    Error e = Settings::get().load();
    logLine("settings of root only", Settings::get().path());
    if (e) logLine("settings load fail", e);
  }
  if (!logsInRootFolder(worker)) startRoleLog(worker);
  return worker ? runWorkerRole(args) : runUiRole(args);
}

}  // namespace tessaly::app
