#pragma once
// Who may register as the admin worker, which master a worker serves, and
// which worker may end another.
#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "ipc/local_socket.h"

namespace tessaly::ipc {

// Accepts a peer only when it is root and runs the executable at `exePath`
// (compared by file identity of /proc/PID/exe). A master without root cannot
// look into a root process's /proc/PID/exe; such a root peer is accepted,
// since only root can run as root.
Error CheckWorkerPeer(const PipeConn& conn, const std::string& exePath);

// CheckWorkerPeer, and the peer works for user `uid` (the PKEXEC_UID it was
// started with, or its own user without one): a worker serving another user
// never ends ours.
Error CheckWorkerPeerServes(const PipeConn& conn, const std::string& exePath, uid_t uid);

// The worker's view of the pipe server it dialled: the process `masterPid`,
// running as `uid`, and with `sameExecutable` running the file this process
// runs (an assistant whose file was replaced under it is not ours any more).
Error CheckMasterPeer(const PipeConn& conn, pid_t masterPid, uid_t uid, bool sameExecutable);

// True when the file this process was started from is no longer at its path
// (a package upgrade replaced it): a worker started from that path now would
// be another build.
bool RunningExecutableReplaced();

}  // namespace tessaly::ipc
