#pragma once
// Unpacking a downloaded archive with the system's 7-Zip (7za).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessaly::host {

// What an archive may unpack to at most, by its own listing.
inline constexpr uint64_t kMaxArchiveBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxArchiveEntries = 10000;

struct ArchiveListing {
  uint64_t entries = 0;
  uint64_t bytes = 0;  // the entries' declared sizes added up
};
// Reads 7za's technical listing ("7za l -slt").
ArchiveListing ParseArchiveListing(std::string_view output);

// Extracts with full paths into a new private folder (0700, made fresh for
// each run) beside the archive and answers that folder. The listing is read
// first: more than kMaxArchiveEntries entries or kMaxArchiveBytes bytes is
// refused with "archive too large: ..." before anything is written. Other
// failures are "archive: " + the extractor's own output (or "exitCode: N"),
// and the folder with whatever was written into it is removed.
Result<std::string> ExtractFile(const std::string& archive);

}  // namespace tessaly::host
