#include "ipc/worker_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>

#include "host/process.h"

namespace tessaly::ipc {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// PKEXEC_UID from the environment a process was started with (root reads any).
Result<std::optional<uid_t>> pkexecUidOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return Error("read environment of pid " + std::to_string(pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "PKEXEC_UID=";
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    if (all.compare(at, key.size(), key) == 0) {
      const char* b = all.data() + at + key.size();
      const char* e = all.data() + end;
      unsigned long v = 0;
      auto [ptr, ec] = std::from_chars(b, e, v);
      if (ec != std::errc() || ptr != e || b == e) return Error("bad PKEXEC_UID of pid " + std::to_string(pid));
      return std::optional<uid_t>(static_cast<uid_t>(v));
    }
    at = end + 1;
  }
  return std::optional<uid_t>();
}

}  // namespace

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
  if (!sameFile(got, want)) return Error("worker peer runs another executable: pid " + std::to_string(c.pid));
  return {};
}

Error CheckWorkerPeerServes(const PipeConn& conn, const std::string& exePath, uid_t uid) {
  if (Error e = CheckWorkerPeer(conn, exePath)) return e;
  auto cred = conn.peerCred();
  if (cred.err) return cred.err;
  auto served = pkexecUidOf(cred.value.pid);
  if (served.err) return served.err;
  uid_t theirs = served.value.value_or(cred.value.uid);
  if (theirs != uid)
    return Error("worker peer pid " + std::to_string(cred.value.pid) + " serves uid " + std::to_string(theirs) +
                 ", not uid " + std::to_string(uid));
  return {};
}

Error CheckMasterPeer(const PipeConn& conn, pid_t masterPid, uid_t uid, bool sameExecutable) {
  auto cred = conn.peerCred();
  if (cred.err) return cred.err;
  const PeerCred& c = cred.value;
  if (c.pid != masterPid)
    return Error("pipe server pid " + std::to_string(c.pid) + " is not master pid " + std::to_string(masterPid));
  if (c.uid != uid)
    return Error("master pid " + std::to_string(c.pid) + " runs as uid " + std::to_string(c.uid) + ", not uid " +
                 std::to_string(uid));
  if (!sameExecutable) return {};
  struct stat mine {}, theirs {};
  if (::stat("/proc/self/exe", &mine) != 0) return Error::fromErrno("stat /proc/self/exe", errno);
  std::string peerExe = "/proc/" + std::to_string(c.pid) + "/exe";
  if (::stat(peerExe.c_str(), &theirs) != 0) return Error::fromErrno("stat " + peerExe, errno);
  if (!sameFile(mine, theirs)) return Error("master pid " + std::to_string(c.pid) + " runs another executable");
  return {};
}

bool RunningExecutableReplaced() {
  struct stat running {};
  if (::stat("/proc/self/exe", &running) != 0) return false;
  std::string path = host::SelfExecutable();
  // The kernel marks the link of a file that was unlinked or renamed over.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  struct stat now {};
  if (path.empty() || ::stat(path.c_str(), &now) != 0) return true;
  return !sameFile(running, now);
}

}  // namespace tessaly::ipc
