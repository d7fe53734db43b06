// Entry point: picks the role from the arguments.
#include <cstdio>
#include <string>
#include <vector>

#include "app/call_command.h"
#include "app/roles.h"
#include "app/shutdown.h"
#include "ui/main_window.h"
#include "ui/web_engine.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "call") {
    tessaly::app::ExitProcess(tessaly::app::RunCallCommand({args.begin() + 1, args.end()}));
  }
  for (const auto& a : args)
    if (a == tessaly::ui::kAutomationArgument) tessaly::ui::SetAutomationMode(true);
  tessaly::app::SetUiWindowRunner([](const std::function<void()>& afterLoop) {
    return tessaly::ui::RunUiWindow(tessaly::app::TakeUiGuard, afterLoop);
  });
  tessaly::app::ExitProcess(tessaly::app::RunProcessRoles(argc > 0 ? argv[0] : "tessaly", args));
}
