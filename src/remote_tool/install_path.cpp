/*
 * Locates the remote tool's executable by trying, in order, the search path, the autostart entry
 * and each program and product folder pair. When none holds the file, it still proposes where an
 * install would go, with installed false. The places come from DefaultInstallPlaces or from a
 * caller's InstallPlaces, and the helpers only stat the file system and create nothing.
 */
#include "remote_tool/install_path.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host/desktop.h"
#include "remote_tool/tool_names.h"

namespace tessaly::remote_tool {

namespace fs = std::filesystem;

namespace {

std::string clean(const fs::path& p) { return p.lexically_normal().string(); }

// A path counts as a file when stat succeeds and it is not a folder, so a device or FIFO also
// counts; an empty path never does.
bool isFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  // An unset or empty HOME falls back to GLib's home folder.
  return (h && *h) ? h : g_get_home_dir();
}

}  // namespace

InstallPlaces DefaultInstallPlaces() {
  const char* path = std::getenv("PATH");
  return {.searchPath = path ? path : "",
          .autoStartName = kAutoStartName,
          .programFolders = {"/opt", "/usr/local/lib", clean(fs::path(homeDir()) / ".local/opt")}};
}

std::string GetRegInstallerPath(const std::string& exeName, const std::string& searchPath) {
  size_t start = 0;
  // The <= lets a trailing colon yield a last empty entry, which is skipped. For example,
  // "/bin::/usr/bin:" yields "/bin", "", "/usr/bin" and "", and the loop stops once start passes
  // the size.
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(start, end - start);
    start = end + 1;
    // Only absolute folders: what the current folder holds is not installed.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = clean(fs::path(dir) / exeName);
    if (isFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

InstallPath GetAgentInstallPath(const InstallPlaces& places) {
  std::string onPath = GetRegInstallerPath(kToolExecutable, places.searchPath);
  if (!onPath.empty() && isFile(onPath)) return {onPath, true};

  auto autoStart = host::ReadAutoStart(places.autoStartName);
  if (autoStart.ok() && isFile(autoStart.value)) return {autoStart.value, true};

  std::string remembered;
  for (const auto& program : places.programFolders) {
    for (const char* product : kProductFolders) {
      std::string folder = clean(fs::path(program) / product);
      if (!isFolder(folder)) continue;
      std::string tool = clean(fs::path(folder) / kToolExecutable);
      if (isFile(tool)) return {tool, true};
      // Only the first existing product folder is remembered, so a later folder without the tool
      // does not replace it.
      if (remembered.empty()) remembered = tool;
    }
  }
  if (!remembered.empty()) return {remembered, false};

  for (const auto& program : places.programFolders)
    if (isFolder(program)) return {clean(fs::path(program) / kProductFolders[0] / kToolExecutable), false};
  return {"", false};
}

InstallPath GetAgentInstallPath() { return GetAgentInstallPath(DefaultInstallPlaces()); }

}  // namespace tessaly::remote_tool
