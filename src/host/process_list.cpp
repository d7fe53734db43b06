// Finding and ending processes, and the running executable, through /proc.
#include <dirent.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "host/process.h"

namespace tessaly::host {

namespace {

// Simple case folding, character by character, over UTF-8 (bytes that are
// not UTF-8 compare as they are).
bool equalFold(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (!g_utf8_validate(a.data(), static_cast<gssize>(a.size()), nullptr) ||
      !g_utf8_validate(b.data(), static_cast<gssize>(b.size()), nullptr))
    return false;
  const char* pa = a.c_str();
  const char* pb = b.c_str();
  while (*pa && *pb) {
    if (g_unichar_tolower(g_utf8_get_char(pa)) != g_unichar_tolower(g_utf8_get_char(pb))) return false;
    pa = g_utf8_next_char(pa);
    pb = g_utf8_next_char(pb);
  }
  return *pa == *pb;
}

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

Result<std::vector<uint32_t>> FindProcessByExecutable(const std::string& path) {
  DIR* d = opendir("/proc");
  if (!d) return Error::fromErrno("open /proc", errno);
  std::vector<uint32_t> ids;
  for (;;) {
    errno = 0;
    dirent* ent = readdir(d);
    if (!ent) {
      int e = errno;
      closedir(d);
      if (e != 0) return Error::fromErrno("read /proc", e);
      break;
    }
    if (!allDigits(ent->d_name)) continue;
    char buf[PATH_MAX];
    std::string link = std::string("/proc/") + ent->d_name + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    // Processes we may not look into, kernel threads and paths too long are skipped.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    if (equalFold(std::string(buf, static_cast<size_t>(n)), path))
      ids.push_back(static_cast<uint32_t>(std::strtoul(ent->d_name, nullptr, 10)));
  }
  return ids;
}

Error TerminateProcess(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return Error("TerminateProcess: invalid process id");
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return Error::fromErrno("TerminateProcess", errno);
  return {};
}

std::string SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace tessaly::host
