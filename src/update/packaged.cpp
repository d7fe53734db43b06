/*
 * Decides whether a Debian package owns an executable by running dpkg-query -S, but only for paths
 * under /usr.
 */
#include "update/packaged.h"

#include "host/process.h"

namespace tessaly::update {

bool IsPackagedInstall(const std::string& exePath) {
  // rfind at position 0 is a prefix test, so any path outside /usr returns false without starting
  // dpkg-query.
  if (exePath.rfind("/usr/", 0) != 0) return false;
  auto r = host::ProcessExec("dpkg-query", {"-S", exePath});
  if (r.exitCode != 0) return false;
  // "package[, package...]: PATH", one line per match; only an exact match counts.
  const std::string tail = ": " + exePath;
  size_t at = 0;
  while (at < r.output.size()) {
    size_t end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    std::string line = r.output.substr(at, end - at);
    if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
        line.find("diversion by") == std::string::npos)
      return true;
    at = end + 1;
  }
  return false;
}

}  // namespace tessaly::update
