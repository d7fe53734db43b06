/*
 * Keeps one process temporary directory path in a never-destroyed, mutex-guarded State.
 * ProcessTempDir creates the directory with mkdtemp on first use and caches its path.
 * RemoveProcessTempDir deletes the tree and clears the path, so a later ProcessTempDir makes a
 * fresh one.
 */
#include "host/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace tessaly::host {

namespace {
struct State {
  std::mutex mu;
  std::string dir;
};
State& state() {
  static auto* s = new State();  // used on the way out, after static destruction may have begun
  return *s;
}
}  // namespace

std::string SystemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

Result<std::string> ProcessTempDir() {
  std::lock_guard lock(state().mu);
  if (!state().dir.empty()) return state().dir;
  std::string tmpl = SystemTempDir() + "/tessaly-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // On failure the cached path stays empty, so the next call tries again.
  if (!mkdtemp(buf.data())) return Error::fromErrno("mkdtemp " + tmpl, errno);
  state().dir = buf.data();
  return state().dir;
}

void RemoveProcessTempDir() {
  std::lock_guard lock(state().mu);
  if (state().dir.empty()) return;
  std::error_code ec;
  // Removal errors land in ec and are dropped; the path is cleared either way.
  std::filesystem::remove_all(state().dir, ec);
  state().dir.clear();
}

}  // namespace tessaly::host
