#pragma once
// Running the remote tool's installer silently (the admin worker does, as root).
#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace tessaly::remote_tool {

// Runs `installer` with the arguments "/S" and "/D=DIR" (each its own
// argument; nothing is parsed by a shell) and gives the tool's path in DIR
// together with the installer's error. The installer is opened once without
// following a link and checked on that descriptor: only a regular file owned
// by `user` or root and not writable by group or others runs; anything else
// is refused before it runs (path "" then).
Result<std::string> InstallAgent(const std::string& installer, const std::string& dir, uid_t user);

}  // namespace tessaly::remote_tool
