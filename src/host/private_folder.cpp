/*
 * Prepares download folders other users cannot alter: EnsurePrivateFolder creates or vets a fixed
 * path, and MakeFreshPrivateFolder makes a new, uniquely named one.
 */
#include "host/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tessaly::host {

Error EnsurePrivateFolder(const std::string& dir, mode_t mode, const std::string& what) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Error::fromErrno("mkdir " + dir, errno);
  struct stat st {};
  // lstat does not follow links, so a symlink to a folder counts as not a folder.
  if (::lstat(dir.c_str(), &st) != 0) return Error::fromErrno("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error(what + " folder " + dir + " is not a folder");
  bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (st.st_uid == geteuid()) {
    // chmod applies the whole given mode, not just the removal of the write bits.
    if (writableByOthers && ::chmod(dir.c_str(), mode) != 0) return Error::fromErrno("chmod " + dir, errno);
    return {};
  }
  if (st.st_uid != 0 || writableByOthers) return Error(what + " folder " + dir + " belongs to another user");
  return {};
}

Result<std::string> MakeFreshPrivateFolder(const std::string& parent, const std::string& prefix) {
  // An empty parent means the current directory: parent "" with prefix "dl-" gives "./dl-XXXXXX".
  // The copy into buf is needed because mkdtemp rewrites the X's in place.
  std::string pattern = (parent.empty() ? std::string(".") : parent) + "/" + prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp makes the folder 0700 and fails rather than reuse a name.
  if (::mkdtemp(buf.data()) == nullptr) return Error::fromErrno("mkdtemp " + pattern, errno);
  return std::string(buf.data());
}

}  // namespace tessaly::host
