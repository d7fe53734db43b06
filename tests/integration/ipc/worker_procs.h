/*
 * Supplies three read-only helpers that search /proc for running admin workers and read log files.
 * CmdlineOf splits a process's NUL-separated argument list into strings. WorkerPids walks the
 * numeric /proc entries and keeps those whose executable has the same device and inode as the test
 * binary. It then uses CmdlineOf to check each match for "--aw" and, when asked, for the master's
 * "-pid=" argument. LastLogLine returns a log's final line without its timestamp.
 */
#pragma once
// Finding running admin workers (our executable with "--aw") through /proc.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/process.h"

namespace ipctest {

inline std::vector<std::string> CmdlineOf(pid_t pid) {
  // If the process has already gone, the stream reads nothing and the loop below never runs, so
  // the result is an empty vector.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  // Each argument ends in NUL, so "a\0b\0" gives "a" and "b". A final piece with no NUL is still
  // kept, and start = end + 1 steps past the last byte to end the loop.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Workers alive now; with masterPid > 0 only those started for that master.
inline std::vector<pid_t> WorkerPids(pid_t masterPid = 0) {
  struct stat want {};
  std::vector<pid_t> out;
  // If the test binary cannot be stat'ed, no process can match it, so no workers are reported.
  if (::stat(testsupport::TessalyBin().c_str(), &want) != 0) return out;
  std::error_code ec;
  // The error_code overload means an unreadable /proc yields no entries instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Only all-digit names are processes; entries such as "self" or "net" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat got {};
    if (::stat((e.path() / "exe").c_str(), &got) != 0) continue;
    if (got.st_dev != want.st_dev || got.st_ino != want.st_ino) continue;
    // With no master filter every worker counts; with masterPid 42 only an argument exactly equal
    // to "-pid=42" makes it ours.
    bool worker = false, ours = masterPid <= 0;
    for (const auto& a : CmdlineOf(std::stoi(name))) {
      if (a == "--aw") worker = true;
      if (a == "-pid=" + std::to_string(masterPid)) ours = true;
    }
    if (worker && ours) out.push_back(std::stoi(name));
  }
  return out;
}

// The last non-empty line of a log file.
inline std::string LastLogLine(const std::string& path) {
  std::string text = testsupport::ReadFile(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // After trailing newlines are trimmed, the text after the last newline is the last non-empty
  // line, or the whole text when it has only one line.
  size_t nl = text.rfind('\n');
  std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
  // Strip the "2006/01/02 15:04:05.000000 " prefix.
  return line.size() > 27 ? line.substr(27) : line;
}

}  // namespace ipctest
