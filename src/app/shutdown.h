#pragma once
// Start and exit hooks per process role, so subsystems (the worker pipe
// server, the worker's quit) join the start order without the entry point
// knowing them.
#include <functional>

namespace tessaly::app {

enum class Role { Ui, Worker, Call };

void AddStartHook(Role role, std::function<void()> fn);
void AddExitHook(Role role, std::function<void()> fn);
void RunStartHooks(Role role);
void RunExitHooks(Role role);

// Ends the process now with `status`, after removing the process temporary
// directory and flushing standard streams.
// Detached tasks may still run, so static destructors are skipped.
[[noreturn]] void ExitProcess(int status);

}  // namespace tessaly::app
