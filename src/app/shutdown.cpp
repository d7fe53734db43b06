#include "app/shutdown.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "host/temp_dir.h"

namespace tessaly::app {

namespace {
struct Hooks {
  std::mutex mu;
  std::map<Role, std::vector<std::function<void()>>> start, exit;
};
Hooks& hooks() {
  static auto* h = new Hooks();
  return *h;
}
void run(std::map<Role, std::vector<std::function<void()>>>& table, Role role) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(hooks().mu);
    fns = table[role];
  }
  for (auto& fn : fns) fn();
}
}  // namespace

void AddStartHook(Role role, std::function<void()> fn) {
  std::lock_guard lock(hooks().mu);
  hooks().start[role].push_back(std::move(fn));
}
void AddExitHook(Role role, std::function<void()> fn) {
  std::lock_guard lock(hooks().mu);
  hooks().exit[role].push_back(std::move(fn));
}
void RunStartHooks(Role role) { run(hooks().start, role); }
void RunExitHooks(Role role) { run(hooks().exit, role); }

void ExitProcess(int status) {
  host::RemoveProcessTempDir();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace tessaly::app
