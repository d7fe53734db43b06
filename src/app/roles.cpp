#include "app/roles.h"

#include <cstdio>

#include "app/module_init.h"
#include "app/shutdown.h"
#include "core/logger.h"

namespace tessaly::app {

bool IsWorkerRole(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--aw") return true;
  return false;
}

namespace {

int runWorkerRole() {
  InitLogger("logs/worker.log", true);
  RunStartHooks(Role::Worker);
  RunExitHooks(Role::Worker);
  logLine("app exit");
  return 0;
}

int runUiRole() {
  InitLogger("logs/tessaly.log", true);
  logLine("tessaly start");
  RunStartHooks(Role::Ui);
  RunExitHooks(Role::Ui);
  logLine("app exit");
  return 0;
}

}  // namespace

int RunProcessRoles(const std::vector<std::string>& args) {
  if (Error e = ModuleInit(args, {})) {
    std::fprintf(stderr, "tessaly: %s\n", e.text().c_str());
    return 1;
  }
  logLine("args", args);
  return IsWorkerRole(args) ? runWorkerRole() : runUiRole();
}

}  // namespace tessaly::app
