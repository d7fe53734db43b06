#include "ipc/worker_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessaly::ipc {

Error CheckWorkerPeer(const PipeConn& conn, const std::string& exePath) {
  auto cred = conn.peerCred();
  if (cred.err) return cred.err;
  const PeerCred& c = cred.value;
  if (c.uid != 0)
    return Error("worker peer is not elevated: pid " + std::to_string(c.pid) + " uid " + std::to_string(c.uid));

  struct stat want {};
  if (::stat(exePath.c_str(), &want) != 0) return Error::fromErrno("stat " + exePath, errno);
  std::string peerExe = "/proc/" + std::to_string(c.pid) + "/exe";
  struct stat got {};
  if (::stat(peerExe.c_str(), &got) != 0) {
    int err = errno;
    if ((err == EACCES || err == EPERM) && ::geteuid() != 0) return {};
    return Error::fromErrno("stat " + peerExe, err);
  }
  if (got.st_dev != want.st_dev || got.st_ino != want.st_ino)
    return Error("worker peer runs another executable: pid " + std::to_string(c.pid));
  return {};
}

}  // namespace tessaly::ipc
