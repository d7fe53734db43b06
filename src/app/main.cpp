// Entry point: picks the role from the arguments.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/call_command.h"
#include "app/elevated_start.h"
#include "app/roles.h"
#include "app/shutdown.h"
#include "app/state_dir.h"
#include "ui/main_window.h"
#include "ui/web_engine.h"
#include "update/saved_environment.h"

int main(int argc, char** argv) {
  // Root for a user through pkexec: the worker or an update step, nothing else.
  if (tessaly::Error e = tessaly::app::CheckElevatedStart({argv + std::min(argc, 1), argv + argc})) {
    std::fprintf(stderr, "tessaly: %s\n", e.text().c_str());
    return 2;
  }
  // After an update the new build takes the user's environment back first.
  tessaly::update::RestartWithSavedEnvironment(argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "call") {
    tessaly::app::ExitProcess(tessaly::app::RunCallCommand({args.begin() + 1, args.end()}));
  }
  // The menu entry's start: logs/ and webdebug.txt live in the state folder.
  if (tessaly::Error e = tessaly::app::EnterStateDirWhenAsked(args))
    std::fprintf(stderr, "tessaly: %s; staying in the current folder\n", e.text().c_str());
  for (const auto& a : args)
    if (a == tessaly::ui::kAutomationArgument) tessaly::ui::SetAutomationMode(true);
  tessaly::app::SetUiWindowRunner([](const std::function<void()>& afterLoop) {
    return tessaly::ui::RunUiWindow(tessaly::app::TakeUiGuard, afterLoop);
  });
  tessaly::app::ExitProcess(tessaly::app::RunProcessRoles(argc > 0 ? argv[0] : "tessaly", args));
}
