/*
 * Copies files from the embedded sets onto disk, looking each entry up with FindEmbedded and
 * writing its bytes in one piece. Names of the form SET/PATH are split at the first slash.
 * ReleaseEmbedToDir keeps the full name below dir, and ReleaseEmbedMd5Check hashes the copy on
 * disk and rewrites it only when its MD5 differs from that of the embedded bytes.
 */
#include "host/embed_release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/digest.h"
#include "core/logger.h"
#include "host/embedded_files.h"

namespace tessaly::host {

namespace {

Result<const EmbeddedEntry*> openEmbedded(const std::string& set, const std::string& name) {
  const EmbeddedEntry* e = FindEmbedded(set, name);
  if (!e) return Error("open " + name + ": file does not exist");
  return e;
}

Error splitSetName(const std::string& full, std::string& set, std::string& rest) {
  auto slash = full.find('/');
  // A name without a slash has no set and is reported like a missing file; "web/css/a.css" splits
  // into "web" and "css/a.css".
  if (slash == std::string::npos) return Error("open " + full + ": file does not exist");
  set = full.substr(0, slash);
  rest = full.substr(slash + 1);
  return {};
}

}  // namespace

std::string Md5sumReader(std::istream& in) {
  Md5Stream md5;
  char buf[32768];
  // The last read may fill only part of buf and set failbit, so gcount decides how much is hashed,
  // and the loop then ends.
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) md5.update(std::string_view(buf, static_cast<size_t>(in.gcount())));
  }
  return md5.hexDigest();
}

Error ReleaseEmbedFs(const std::string& set, const std::string& name, const std::string& dest) {
  auto e = openEmbedded(set, name);
  if (e.err) return e.err;
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return Error::fromErrno("open " + dest, errno);
  out.write(e.value->data.data(), static_cast<std::streamsize>(e.value->data.size()));
  out.close();
  if (!out) return Error("write " + dest + ": failed");
  return {};
}

Error ReleaseEmbed(const std::string& name, const std::string& dest) {
  std::string set, rest;
  if (Error e = splitSetName(name, set, rest)) return e;
  return ReleaseEmbedFs(set, rest, dest);
}

Result<std::string> ReleaseEmbedToDir(const std::string& name, const std::string& dir) {
  std::filesystem::path path = (std::filesystem::path(dir) / name).lexically_normal();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the release
  return {path.string(), ReleaseEmbed(name, path.string())};
}

Error ReleaseEmbedMd5Check(const std::string& set, const std::string& name, const std::string& dest) {
  auto e = openEmbedded(set, name);
  if (e.err) return e.err;
  // O_CREAT turns a missing destination into an empty file, so its sum differs and the release
  // below fills it.
  int fd = ::open(dest.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::fromErrno("open " + dest, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err = Error::fromErrno("stat " + dest, errno);
    ::close(fd);
    return err;
  }
  ::close(fd);
  std::ifstream onDisk(dest, std::ios::binary);
  std::string diskSum = Md5sumReader(onDisk);
  std::string embedSum = Md5sum(e.value->data);
  if (diskSum == embedSum) return {};
  // Both sizes are logged; the size on disk comes from the fstat above.
  logLine("file mismatch, releasing..", name, static_cast<int64_t>(e.value->data.size()),
          static_cast<int64_t>(st.st_size), embedSum, diskSum);
  return ReleaseEmbedFs(set, name, dest);
}

}  // namespace tessaly::host
