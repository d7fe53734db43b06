#pragma once
// A driver file that a page named, read for root. The page names a folder
// (where its driver was unpacked) and a path inside it; root reads only
// what really lies inside that folder, opens it once (no link followed at
// the end, no waiting on a FIFO, a regular file of bounded size) and works
// on those very bytes from then on: the check and the copy read no file
// again.
#include <cstddef>
#include <string>

#include "core/error.h"

namespace tessaly::printing {

inline constexpr size_t kMaxDriverFileBytes = 16 << 20;

struct DriverFile {
  std::string path;   // the file's real path
  std::string bytes;  // its whole content as read once
};

// `path` must resolve (links and ".." included) to a regular file inside
// `folder` (the working folder when empty). A path that does not is refused
// with one text whether or not something exists there, so the answer tells
// nothing about files outside the folder.
Result<DriverFile> ReadDriverFile(const std::string& folder, const std::string& path);

// The bytes in a memory file (for uploads that take a descriptor); -1 with
// the error when none could be made. The caller closes it.
Result<int> MemoryFileOf(const DriverFile& file);

}  // namespace tessaly::printing
