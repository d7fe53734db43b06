#pragma once
// A PPD the user chose, brought in for installing: read with the user's own
// rights and copied into a fresh private folder, so that root later reads a
// copy inside a folder of ours and never a path the page typed.
#include <string>

#include "core/error.h"

namespace tessaly::printing {

// Largest PPD taken (plain or gzipped, as stored).
inline constexpr size_t kMaxImportedPpd = 16u << 20;

struct ImportedPpd {
  std::string extractPath;  // the fresh folder
  std::string infPath;      // the copy's name inside it
};

// `path` (links resolved) must be a regular file of at most kMaxImportedPpd
// bytes whose text, inflated when gzipped, starts with "*PPD-Adobe".
// Errors start with "ppd: not a file", "ppd: too large", "ppd: not a PPD
// file" or "ppd: cannot read", then ": " and the detail.
Result<ImportedPpd> ImportPpd(const std::string& path);

}  // namespace tessaly::printing
