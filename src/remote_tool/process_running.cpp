/*
 * Scans every all-digit /proc entry and reads that process's stat line to compare its command
 * name, stopping at the first live match.
 */
#include "remote_tool/process_running.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace tessaly::remote_tool {

namespace {

constexpr size_t kCommBytes = 15;

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// "PID (NAME) STATE ...": the name may hold blanks and parentheses, so it
// ends at the last ")".
bool liveWithName(const std::string& pid, const std::string& name) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string stat = ss.str();
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  // The state letter sits two bytes after the last ")", so close + 2 must lie inside the text. A
  // process that vanished or cannot be read gives empty text and is skipped.
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return stat.compare(open + 1, close - open - 1, name) == 0 && state != 'Z' && state != 'X';
}

}  // namespace

bool IsProcessRunning(const std::string& nameIn) {
  if (nameIn.empty()) return false;
  // The kernel keeps at most 15 bytes of the name, so a 20-byte name is compared by its first 15.
  std::string name = nameIn.substr(0, kCommBytes);
  DIR* d = opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* ent = readdir(d)) {
    if (allDigits(ent->d_name) && liveWithName(ent->d_name, name)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace tessaly::remote_tool
