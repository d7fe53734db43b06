#pragma once
// Fetching the remote tool's installer.
#include <string>

#include "core/error.h"

namespace tessaly::remote_tool {

// The installer's place: "orvane" in the user's own runtime folder
// ($XDG_RUNTIME_DIR, else the cache folder; see update::UpdateDir).
std::string AgentInstallerPath();

// Keeps the local installer when the catalogue lists exactly that build;
// otherwise downloads the newer (or differently built) catalogue entry. With
// no local installer, the catalogue's newest entry; the default installer
// only when the catalogue lists none. A catalogue entry's download must hash
// to its MD5: a mismatch leaves no file under the installer's name. The
// catalogue must answer. Returns the installer's path.
Result<std::string> DownloadAgentInstaller();

}  // namespace tessaly::remote_tool
