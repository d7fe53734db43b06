#pragma once
// Finding an installed copy of the remote tool.
#include <string>
#include <vector>

namespace tessaly::remote_tool {

struct InstallPath {
  std::string path;  // the tool's executable, found or where it would go; "" when nowhere
  bool installed = false;
};

// Where to look, in order. The product's own places by default.
struct InstallPlaces {
  std::string searchPath;                   // PATH-like list of folders
  std::string autoStartName;                // XDG autostart entry whose Exec= names the tool
  std::vector<std::string> programFolders;  // each tried with every product folder
};
// PATH; the autostart entry "QVTunnelmate"; /opt, /usr/local/lib, ~/.local/opt.
InstallPlaces DefaultInstallPlaces();

// The executable of that name on the search path, or "".
std::string GetRegInstallerPath(const std::string& exeName, const std::string& searchPath);

// 1. the tool on the search path; 2. the autostart entry's file; 3. the
// first program and product folder holding the tool. When none holds it: the
// first existing product folder's tool path, else the first existing program
// folder + "Tunnelmate", else "" (installed false in these cases).
InstallPath GetAgentInstallPath(const InstallPlaces& places);
InstallPath GetAgentInstallPath();

}  // namespace tessaly::remote_tool
