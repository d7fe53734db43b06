#include "remote_tool/install_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/logger.h"
#include "host/process.h"
#include "remote_tool/tool_names.h"

namespace tessaly::remote_tool {

namespace {

// A page names the installer and root runs it: only a file that nobody but
// its user (or root) can have written may run.
Error checkInstaller(int fd, const std::string& path, uid_t user) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("installer " + path + " is not a regular file");
  if (st.st_uid != user && st.st_uid != 0) return Error("installer " + path + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error("installer " + path + " is writable by other users");
  return {};
}

}  // namespace

Result<std::string> InstallAgent(const std::string& installer, const std::string& dir, uid_t user) {
  logLine("in path", installer);
  // Non-blocking, so a FIFO put there cannot hold the worker.
  int fd = ::open(installer.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Error("installer " + installer + " is a symbolic link");
    return Error::fromErrno("open " + installer, errno);
  }
  if (Error e = checkInstaller(fd, installer, user)) {
    ::close(fd);
    return e;
  }
  std::vector<std::string> argv{installer, "/S", "/D=" + dir};
  logLine("install cmdline", argv);
  host::ExecResult r = host::ProcessExecFd(fd, argv);
  ::close(fd);
  if (r.err) logLine("installAgent err", r.exitCode, r.output);
  std::string tool = (std::filesystem::path(dir) / kToolExecutable).lexically_normal().string();
  return {tool, r.err};
}

}  // namespace tessaly::remote_tool
