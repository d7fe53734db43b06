/*
 * Reads a driver file that the page names, on root's behalf, and returns its bytes once its real
 * path lies inside the folder's real path and the opened handle still leads there. ReadDriverFile
 * resolves both paths, takes an O_PATH handle, checks that handle, reopens it for reading through
 * /proc/self/fd and reads with a size cap. MemoryFileOf then copies those bytes into an anonymous
 * memory file.
 */
#include "printing/driver_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace tessaly::printing {

namespace {

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> p(::realpath(path.c_str(), nullptr), &free);
  return p ? std::string(p.get()) : std::string();
}

bool inside(const std::string& file, const std::string& folder) {
  // Under the root folder, any absolute path other than "/" counts; otherwise the file must
  // continue the folder with a slash and at least one more character, so /a/bc is not inside /a/b
  // and neither is /a/b itself.
  if (folder == "/") return file.size() > 1 && file[0] == '/';
  return file.size() > folder.size() + 1 && file.compare(0, folder.size(), folder) == 0 && file[folder.size()] == '/';
}

// Where an open descriptor really leads (the kernel's own path of it).
std::string openedPath(int fd) {
  char buf[PATH_MAX + 1];
  // At most PATH_MAX bytes are read and readlink adds no terminator, so the length n is used; a
  // longer target comes back cut short and fails the comparison.
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Result<DriverFile> ReadDriverFile(const std::string& folder, const std::string& path) {
  const std::string base = realPath(folder.empty() ? "." : folder);
  const Error outside("driver file " + path + " is not a file inside " + (folder.empty() ? "." : folder));
  DriverFile out;
  out.path = realPath(path);
  if (base.empty() || out.path.empty() || !inside(out.path, base)) return outside;
  // A handle that opens nothing yet: a device put there is never opened.
  int at = ::open(out.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (at < 0) return outside;
  // A folder on the way may have been swapped since it was resolved: what
  // was found must still be what was checked.
  struct stat st {};
  Error err;
  if (openedPath(at) != out.path) {
    err = outside;
  } else if (::fstat(at, &st) != 0) {
    err = Error::fromErrno("stat " + path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error("driver file " + path + " is not a regular file");
  } else if (static_cast<uint64_t>(st.st_size) > kMaxDriverFileBytes) {
    err = Error("driver file " + path + " is larger than " + std::to_string(kMaxDriverFileBytes) + " bytes");
  }
  // The same file, now for reading.
  int fd = err ? -1 : ::open(("/proc/self/fd/" + std::to_string(at)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!err && fd < 0) err = Error::fromErrno("open " + path, errno);
  ::close(at);
  if (err) return err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::fromErrno("read " + path, errno);
      break;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading, since the file can grow after fstat; reading stops
    // once the limit is passed.
    if (out.bytes.size() > kMaxDriverFileBytes) {
      err = Error("driver file " + path + " is larger than " + std::to_string(kMaxDriverFileBytes) + " bytes");
      break;
    }
  }
  ::close(fd);
  if (err) return err;
  return out;
}

Result<int> MemoryFileOf(const DriverFile& file) {
  int fd = ::memfd_create("driver", MFD_CLOEXEC);
  if (fd < 0) return Result<int>(-1, Error::fromErrno("memfd_create", errno));
  for (size_t off = 0; off < file.bytes.size();) {
    ssize_t n = ::write(fd, file.bytes.data() + off, file.bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::fromErrno("write driver copy", errno);
      ::close(fd);
      return Result<int>(-1, e);
    }
    off += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace tessaly::printing
