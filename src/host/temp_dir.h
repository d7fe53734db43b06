#pragma once
// The process temporary directory: one per process, under the system
// temporary directory, made when something first needs it and removed with
// its contents when the process ends.
#include <string>

#include "core/error.h"

namespace tessaly::host {

// The directory, created on the first call; later calls return the same path.
Result<std::string> ProcessTempDir();
// Removes the directory and everything in it, if it was made. Called on the
// way out of the process; a later ProcessTempDir makes a new one.
void RemoveProcessTempDir();
// The system temporary directory ($TMPDIR, else /tmp).
std::string SystemTempDir();

}  // namespace tessaly::host
