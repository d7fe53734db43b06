// Entry point: picks the role from the arguments.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/call_command.h"
#include "app/elevated_start.h"
#include "app/roles.h"
#include "app/shutdown.h"
#include "app/state_dir.h"
#include "app/window_start.h"
#include "ui/web_engine.h"  // the argument's name only: the window is a module
#include "update/saved_environment.h"

int main(int argc, char** argv) {
  // Forwarding runs thousands of mostly blocked threads: by default each
  // would grow a malloc arena of its own (up to eight per core) and keep its
  // freed buffers there. A few shared arenas cost no measurable speed.
  mallopt(M_ARENA_MAX, 2);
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
  const bool automation = std::find(args.begin(), args.end(), tessaly::ui::kAutomationArgument) != args.end();
  tessaly::app::SetUiWindowRunner(
      [automation](const std::function<void()>& afterLoop) { return tessaly::app::RunWindow(automation, afterLoop); });
  tessaly::app::ExitProcess(tessaly::app::RunProcessRoles(argc > 0 ? argv[0] : "tessaly", args));
}
