/*
 * Decides what a root process started through pkexec may take from the user it works for.
 * ElevatedForUser detects that case from the effective uid and PKEXEC_UID, and DropUserEnvironment
 * strips the variables that case must not honour. ReadRootOwnedFile checks the folder with lstat
 * and the opened file with fstat, and reads only when both are root's and not writable by group or
 * others. Absence and errors come back in RootFileText, and its text is empty whenever err is set.
 */
#include "core/root_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace tessaly {

namespace {

bool rootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/etc/x" gives "/etc", "/x" gives "/", and a bare "x" gives ".".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ElevatedForUser() {
  if (geteuid() != 0) return false;
  const char* uid = std::getenv("PKEXEC_UID");
  // An unset or empty PKEXEC_UID means not elevated for a user; "0" means root asked for itself,
  // so its settings stay trusted.
  if (!uid || !*uid) return false;
  return std::strcmp(uid, "0") != 0;
}

void DropUserEnvironment() {
  if (!ElevatedForUser()) return;
  // Names are collected first and removed afterwards, because unsetenv changes environ while the
  // loop would still be walking it.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // rfind with position 0 is a prefix test: "TESSALY_SETTINGS" matches, "MY_TESSALY_X" does not.
    if (name.rfind("TESSALY_", 0) == 0 || name == "TMPDIR") names.push_back(name);
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
}

RootFileText ReadRootOwnedFile(const std::string& path, size_t maxBytes) {
  RootFileText out;
  struct stat dir {};
  std::string folder = folderOf(path);
  // lstat judges a link in the folder's place as the link itself, which then fails S_ISDIR and is
  // refused.
  if (::lstat(folder.c_str(), &dir) != 0) {
    if (errno == ENOENT) {
      out.missing = true;
    } else {
      out.err = Error::fromErrno("stat " + folder, errno);
    }
    return out;
  }
  if (!S_ISDIR(dir.st_mode) || !rootOnly(dir)) {
    out.err = Error("folder " + folder + " is not root's own");
    return out;
  }
  // Non-blocking, so that a FIFO put in its place cannot hold the process.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      out.missing = true;
    else
      out.err = Error::fromErrno("open " + path, errno);
    return out;
  }
  struct stat st {};
  // fstat checks the very file the descriptor reads, whatever the name points to afterwards.
  if (::fstat(fd, &st) != 0) {
    out.err = Error::fromErrno("stat " + path, errno);
  } else if (!S_ISREG(st.st_mode) || !rootOnly(st)) {
    out.err = Error("file " + path + " is not root's own");
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    out.err = Error("file " + path + " is larger than " + std::to_string(maxBytes) + " bytes");
  } else {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        out.err = Error::fromErrno("read " + path, errno);
        break;
      }
      out.text.append(buf, static_cast<size_t>(n));
      // The file can grow after fstat, so the limit is checked again on the bytes actually read.
      if (out.text.size() > maxBytes) {
        out.err = Error("file " + path + " is larger than " + std::to_string(maxBytes) + " bytes");
        break;
      }
    }
  }
  ::close(fd);
  if (out.err) out.text.clear();
  return out;
}

}  // namespace tessaly
