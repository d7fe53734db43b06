#pragma once
// The print spooler is cupsd. It is started and stopped by the machine's
// service manager: systemctl when systemd runs, else service(8); the
// setting spoolerControl replaces both with a program of the
// administrator's choice (the action word is appended as its last argument).
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::printing {

// The command line for "enable", "start" or "stop".
std::vector<std::string> SpoolerCommand(const std::string& action);

// Enables the service at boot (result ignored), then starts it. A spooler
// that already runs counts as success.
Error StartSpooler();
// Stops the service (result ignored), then StartSpooler.
Error RestartSpooler();
// Stops the service; its error when that fails.
Error StopSpooler();

}  // namespace tessaly::printing
