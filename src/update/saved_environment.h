#pragma once
// The user's environment across an update. Step 2 of the swap runs as root
// with the few variables pkexec lets through, and the build it starts for
// the user would inherit that stripped set (no proxy, input method, scaling
// or XDG variables). So step 1, the user's own process, saves its
// environment next to the download, and step 3, the new build running as
// that user again, takes it back before anything else: root composes none of it.
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::update {

// Where the environment for the download at `downloaded` is kept.
std::string SavedEnvironmentPath(const std::string& downloaded);

// Step 1: writes this process's environment (NAME=VALUE entries, each ended
// by a zero byte) for the download, readable by this user only.
Error SaveEnvironment(const std::string& downloaded);

// Step 3, first thing in main: with "-purge DOWNLOADED" among the arguments
// and an environment saved by this very user for that download, removes the
// file and starts this executable again with the same arguments and that
// environment. Returns only when there is nothing to take back (or it
// cannot be read); the file is removed then too.
void RestartWithSavedEnvironment(char** argv);

// The entries of a saved environment; an entry without "=" is dropped.
std::vector<std::string> ParseSavedEnvironment(const std::string& bytes);

}  // namespace tessaly::update
