#pragma once
// Writing files of the embedded sets to disk: always, into a folder keeping
// the name's folders, or only when the copy on disk differs.
#include <istream>
#include <string>

#include "core/error.h"

namespace tessaly::host {

// Copies file `name` of `set` to `dest` (created or truncated).
Error ReleaseEmbedFs(const std::string& set, const std::string& name, const std::string& dest);
// The same with a name of the form "SET/PATH" (e.g. "web/index.html").
Error ReleaseEmbed(const std::string& name, const std::string& dest);
// Releases "SET/PATH" to dir/SET/PATH, making the folders; returns that path.
Result<std::string> ReleaseEmbedToDir(const std::string& name, const std::string& dir);
// Releases only when the destination's MD5 differs from the embedded file's.
Error ReleaseEmbedMd5Check(const std::string& set, const std::string& name, const std::string& dest);
// MD5 of everything the stream yields, 32 lower-case hex digits.
std::string Md5sumReader(std::istream& in);

}  // namespace tessaly::host
