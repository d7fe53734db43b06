/*
 * Saves this process's environment as zero-ended NAME=VALUE entries in a 0600 file next to a
 * download. On a later start with -purge, it reads the file back and re-executes /proc/self/exe
 * with that environment. The file is accepted only when readOwnFile finds a regular file owned by
 * the real user and no larger than kMaxSavedBytes. It is deleted whether or not it was accepted,
 * and ParseSavedEnvironment filters the entries before execve.
 */
#include "update/saved_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace tessaly::update {

namespace {

// 1 MiB. Checked against st_size and again while reading, since the file can grow after fstat.
constexpr size_t kMaxSavedBytes = 1 << 20;

// The saved text, when this user wrote it (a regular file, not a link).
bool readOwnFile(const std::string& path, std::string& out) {
  // O_NONBLOCK keeps open from waiting on a FIFO placed at this path; such a FIFO then fails the
  // S_ISREG test.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
            static_cast<uint64_t>(st.st_size) <= kMaxSavedBytes;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > kMaxSavedBytes) ok = false;
    if (ok) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string SavedEnvironmentPath(const std::string& downloaded) { return downloaded + ".environ"; }

Error SaveEnvironment(const std::string& downloaded) {
  std::string text;
  // Tolerates a null environ; each entry is followed by a zero byte so values may contain any
  // other character.
  for (char** e = environ; e && *e; ++e) {
    text += *e;
    text += '\0';
  }
  std::string path = SavedEnvironmentPath(downloaded);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  Error err;
  for (size_t off = 0; off < text.size() && !err;) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno != EINTR) err = Error::fromErrno("write " + path, errno);
    if (n > 0) off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = Error::fromErrno("close " + path, errno);
  return err;
}

std::vector<std::string> ParseSavedEnvironment(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    std::string entry = bytes.substr(at, end - at);
    // Drops empty pieces (two zero bytes in a row) and entries starting with "=", which have no
    // name.
    if (entry.find('=') != std::string::npos && entry[0] != '=') out.push_back(entry);
    at = end + 1;
  }
  return out;
}

void RestartWithSavedEnvironment(char** argv) {
  const char* downloaded = nullptr;
  // The loop stops before the last argument, so a trailing "-purge" without a value is ignored; a
  // later "-purge" overrides an earlier one.
  for (int i = 1; argv[i] && argv[i + 1]; ++i)
    if (std::strcmp(argv[i], "-purge") == 0) downloaded = argv[i + 1];
  if (!downloaded) return;
  std::string path = SavedEnvironmentPath(downloaded), text;
  bool ok = readOwnFile(path, text);
  // Taken back once: the restarted process finds no file and runs on.
  ::unlink(path.c_str());
  if (!ok) return;
  std::vector<std::string> entries = ParseSavedEnvironment(text);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve("/proc/self/exe", argv, envp.data());
}

}  // namespace tessaly::update
