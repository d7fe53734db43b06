/*
 * Reads a process's open-descriptor count and memory figures straight from /proc, giving -1 when
 * the entry cannot be read, for example after the process exits.
 */
#include "support/proc_usage.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

int OpenFdCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

namespace {

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

}  // namespace

long ResidentKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

long PeakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

bool ResetPeakResident(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  // Writing 5 to clear_refs resets the peak resident figure to the current one.
  out << "5\n";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace testsupport
