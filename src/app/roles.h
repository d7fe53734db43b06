#pragma once
// The UI process and the admin worker: role choice and their start orders.
#include <functional>
#include <string>
#include <vector>

namespace tessaly::app {

// True when an argument is exactly "--aw".
bool IsWorkerRole(const std::vector<std::string>& argsAfterProgram);

// Module initialisation, then the chosen role. Returns the exit status;
// "app exit" is the last log line on every way out.
int RunProcessRoles(const std::string& program, const std::vector<std::string>& argsAfterProgram);

// The window part of the UI role: initialise the web engine, create the main
// window (whose creation takes the guard with TakeUiGuard) and the progress
// window, run the message loop, call `afterLoop` when the loop has ended
// (it tells the worker to quit), then finalise the engine. Returns the exit
// status. The entry point sets it; without one the UI role ends at once.
using UiWindowRunner = std::function<int(const std::function<void()>& afterLoop)>;
void SetUiWindowRunner(UiWindowRunner runner);

// The UI role's single-instance guard "qv-installGuide-mutex-UID". False when
// another UI process of this user holds it (it has been told to show
// itself): the caller closes down. Guard errors, and a holder of another
// user, are logged and the caller goes on without it.
bool TakeUiGuard(std::function<void(const std::string& received)> bringToFront);

}  // namespace tessaly::app
