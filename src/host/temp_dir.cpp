#include "host/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tessaly::host {

namespace {
std::string& dirValue() {
  static std::string dir;
  return dir;
}
std::mutex& dirMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::string SystemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

Result<std::string> InitProcessTempDir() {
  std::lock_guard lock(dirMutex());
  if (!dirValue().empty()) return dirValue();
  std::string tmpl = SystemTempDir() + "/tessaly-XXXXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return Error::fromErrno("mkdtemp " + tmpl, errno);
  dirValue() = buf.data();
  return dirValue();
}

const std::string& ProcessTempDir() { return dirValue(); }

}  // namespace tessaly::host
