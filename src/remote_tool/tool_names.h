#pragma once
// Fixed names and places of the separate remote tool.
#include <array>

namespace tessaly::remote_tool {

inline constexpr const char* kToolExecutable = "tunnelmate";
inline constexpr const char* kInstallerName = "Tunnelmate Lite安装向导.exe";  // installation wizard
inline constexpr const char* kDownloadFolder = "orvane";                       // in the user's own runtime folder
inline constexpr const char* kCatalogueType = "tunnelmate-go-ins";
// Path of the default installer on the documentation download server.
inline constexpr const char* kDefaultInstallerPath = "/software/kitbag/Tunnelmate Lite安装向导.exe";
inline constexpr const char* kAutoStartName = "QVTunnelmate";
inline constexpr std::array<const char*, 3> kProductFolders = {"Tunnelmate", "Tunnelmate Remote", "Tunnelmate Lite"};

}  // namespace tessaly::remote_tool
