// The window's part in keeping port mappings, without a display: restores
// the saved mappings as the window does when it starts, then serves bridge
// calls read from standard input as `tessaly call` does, saving as the
// window saves. Tests stand it in for a window run.
#include "agent/saved_mappings.h"
#include "app/call_command.h"
#include "app/shutdown.h"

int main() {
  tessaly::app::AddStartHook(tessaly::app::Role::Call, [] { tessaly::agent::RestoreSavedMappings(); });
  tessaly::app::ExitProcess(tessaly::app::RunCallCommand({}));
}
