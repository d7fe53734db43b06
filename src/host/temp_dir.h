#pragma once
// The process temporary directory: one per process, created at start-up
// under the system temporary directory and kept (never removed) after exit.
#include <string>

#include "core/error.h"

namespace tessaly::host {

// Creates the directory once; later calls return the same path.
Result<std::string> InitProcessTempDir();
// The path made by InitProcessTempDir (empty before it ran).
const std::string& ProcessTempDir();
// The system temporary directory ($TMPDIR, else /tmp).
std::string SystemTempDir();

}  // namespace tessaly::host
