#pragma once
// Who may register as the admin worker.
#include <string>

#include "core/error.h"
#include "ipc/local_socket.h"

namespace tessaly::ipc {

// Accepts a peer only when it is root and runs the executable at `exePath`
// (compared by file identity of /proc/PID/exe). A master without root cannot
// look into a root process's /proc/PID/exe; such a root peer is accepted,
// since only root can run as root.
Error CheckWorkerPeer(const PipeConn& conn, const std::string& exePath);

}  // namespace tessaly::ipc
