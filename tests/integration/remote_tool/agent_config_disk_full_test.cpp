// The tool's configuration written on a disk that is full: the write fails
// with the disk's error and the file that was there stays whole. The disk is
// a small tmpfs in a mount namespace of a child process of its own, so the
// mount is seen by nobody else and goes away with the child.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "remote_tool/agent_config.h"
#include "support/process.h"

namespace {

using tessaly::remote_tool::ApplyConfig;
using tessaly::remote_tool::DecodeAgentConfig;
using tessaly::remote_tool::ProxyInfoT;

std::string readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Fills the file system of `dir` until it refuses, then gives back `keepBytes`.
bool fillUp(const std::string& dir, size_t keepBytes) {
  const std::string filler = dir + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string block(4096, 'f');
  off_t size = 0;
  for (;;) {
    ssize_t w = ::write(fd, block.data(), block.size());
    if (w > 0) {
      size += w;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    break;
  }
  bool full = errno == ENOSPC;
  if (full && keepBytes > 0) full = ::ftruncate(fd, size > static_cast<off_t>(keepBytes) ? size - keepBytes : 0) == 0;
  ::close(fd);
  return full;
}

int filesIn(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

ProxyInfoT entry(const std::string& id, size_t remarkBytes) {
  ProxyInfoT p;
  p.deviceId = id;
  p.password = "pw-" + id;
  p.localIp = "127.0.0.1";
  p.remark = std::string(remarkBytes, 'r');
  p.webPort = 80;
  return p;
}

// Each step's failure, as a child exit status.
enum Step { kOk = 0, kNoNamespace = 10, kFirstWrite, kNoFill, kNotRefused, kOldChanged, kLeftovers, kNoRetry, kRetryLost };

// Runs in the child: a private tmpfs of `pages` pages at `dir`.
int diskFullChild(const std::string& dir, size_t keepBytes) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    return kNoNamespace;
  const std::string tool = dir + "/tunnelmate";
  const std::string file = dir + "/agentConfig.json";
  if (ApplyConfig(tool, entry("box-one", 100))) return kFirstWrite;
  const std::string before = readAll(file);
  if (!fillUp(dir, keepBytes)) return kNoFill;

  // Larger than what is left: the write runs out of room part way or at once.
  tessaly::Error err = ApplyConfig(tool, entry("box-two", 3 * 4096));
  if (!err || err.text().find("No space left on device") == std::string::npos) return kNotRefused;
  if (readAll(file) != before) return kOldChanged;
  if (filesIn(dir) != 2) return kLeftovers;  // the file and the filler only

  // Room again: the next write keeps the old entry and adds the new one.
  ::unlink((dir + "/filler").c_str());
  if (ApplyConfig(tool, entry("box-two", 3 * 4096))) return kNoRetry;
  auto cfg = DecodeAgentConfig(readAll(file));
  if (cfg.err || !cfg.value.proxyList || cfg.value.proxyList->size() != 2 ||
      (*cfg.value.proxyList)[0].deviceId != "box-one" || (*cfg.value.proxyList)[1].deviceId != "box-two")
    return kRetryLost;
  return kOk;
}

TEST(AgentConfigDiskFull, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  // Nothing left at all, and one page left (the write gets part way).
  for (size_t keep : {size_t{0}, size_t{4096}}) {
    SCOPED_TRACE(keep);
    testsupport::TempDir dir;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(diskFullChild(dir.path(), keep));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), kOk) << "failed at step " << WEXITSTATUS(status);
  }
}

}  // namespace
