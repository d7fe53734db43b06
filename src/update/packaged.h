#pragma once
// Installs that a package manager owns update through their package, never
// by replacing their own file behind the package manager's back.
#include <string>

namespace tessaly::update {

// True when `exePath` lies under /usr and a Debian package lists it as its
// file (dpkg-query -S).
bool IsPackagedInstall(const std::string& exePath);

}  // namespace tessaly::update
