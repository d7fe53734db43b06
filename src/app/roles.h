#pragma once
// The UI process and the admin worker: role choice and their start orders.
#include <string>
#include <vector>

namespace tessaly::app {

// True when an argument is exactly "--aw".
bool IsWorkerRole(const std::vector<std::string>& argsAfterProgram);

// Module initialisation, then the chosen role. Returns the exit status.
int RunProcessRoles(const std::vector<std::string>& argsAfterProgram);

}  // namespace tessaly::app
