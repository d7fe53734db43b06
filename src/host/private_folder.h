#pragma once
// Folders that files later run as root are downloaded into.
#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace tessaly::host {

// Makes `dir` with `mode` when missing and makes sure no other user can
// change what lies in it: a folder of ours is closed (group and others lose
// write), a folder of root without those bits is accepted, anything else
// fails with "WHAT folder DIR belongs to another user" (or "is not a folder").
// Otherwise a file there could be swapped between its check and its use.
Error EnsurePrivateFolder(const std::string& dir, mode_t mode, const std::string& what);

// Makes a new folder "PARENT/PREFIX" + six random characters, mode 0700, that
// no earlier run and no other user can have made or can enter; answers its path.
Result<std::string> MakeFreshPrivateFolder(const std::string& parent, const std::string& prefix);

}  // namespace tessaly::host
