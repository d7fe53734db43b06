#pragma once
// Unpacking a downloaded archive with the system's 7-Zip (7za).
#include <string>

#include "core/error.h"

namespace tessaly::host {

// Extracts with full paths into ARCHIVE + ".d", overwriting without asking.
// The error is the extractor's own output, or "exitCode: N" when it said nothing.
Result<std::string> ExtractFile(const std::string& archive);

}  // namespace tessaly::host
