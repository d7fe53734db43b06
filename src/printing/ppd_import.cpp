/*
 * Takes a PPD file from a path the user gives and copies it into a fresh folder under the system's
 * temporary folder. ImportPpd resolves the path and reads at most kMaxImportedPpd bytes from a
 * regular file. It then checks that the text, inflated first when gzipped, starts with the PPD
 * marker, and writeCopy writes the bytes unchanged under a name chosen by copyName. The copy keeps
 * its compression.
 */
#include "printing/ppd_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/private_folder.h"
#include "host/temp_dir.h"

namespace tessaly::printing {

namespace {

constexpr const char kMagic[] = "*PPD-Adobe";

bool gzipped(const std::string& bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// The first bytes of the text, inflated when gzipped.
std::string head(const std::string& bytes, size_t want) {
  // windowBits 15 + 16 tells zlib to expect a gzip wrapper. Inflation stops once `want` bytes are
  // out or the stream ends or fails, and only what came out is kept; a failed start gives "",
  // which never equals the marker.
  if (!gzipped(bytes)) return bytes.substr(0, want);
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  std::string out(want, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(want);
  while (z.avail_out > 0) {
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK) break;
  }
  out.resize(want - z.avail_out);
  inflateEnd(&z);
  return out;
}

// The copy keeps a plain name of the original; anything else is "driver.ppd".
std::string copyName(const std::string& real, bool gz) {
  // A path from realpath always holds a slash, so the base is the part after the last one. For
  // example, "HP LaserJet.ppd" holds a space and becomes "driver.ppd"; a name starting with a dot
  // is replaced too.
  std::string base = real.substr(real.rfind('/') + 1);
  bool plain = !base.empty() && base[0] != '.';
  for (unsigned char c : base) plain = plain && (std::isalnum(c) || c == '.' || c == '_' || c == '-');
  if (plain) return base;
  return gz ? "driver.ppd.gz" : "driver.ppd";
}

Error writeCopy(const std::string& path, const std::string& bytes) {
  // O_EXCL and O_NOFOLLOW refuse any file or link already at the path, and the copy gets mode
  // 0600, readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno("ppd: cannot read: " + path, errno);
  Error err;
  size_t done = 0;
  // A partial write continues from where it stopped, and EINTR retries.
  while (done < bytes.size() && !err) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      err = Error::fromErrno("ppd: cannot read: write " + path, errno);
    else
      done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = Error::fromErrno("ppd: cannot read: close " + path, errno);
  return err;
}

}  // namespace

Result<ImportedPpd> ImportPpd(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.empty() || !::realpath(path.c_str(), resolved)) {
    return Error("ppd: not a file: " + path + (path.empty() ? "" : std::string(": ") + std::strerror(errno)));
  }
  const std::string real = resolved;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check then refuses.
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Error::fromErrno("ppd: cannot read: " + real, errno);
  struct stat st {};
  std::string bytes;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error::fromErrno("ppd: cannot read: " + real, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error("ppd: not a file: " + real);
  } else if (static_cast<uint64_t>(st.st_size) > kMaxImportedPpd) {
    err = Error("ppd: too large: " + real + " has " + std::to_string(st.st_size) + " bytes, at most " +
                std::to_string(kMaxImportedPpd) + " are taken");
  } else {
    // Read one byte past the limit: a file that grew since fstat is too large too.
    bytes.resize(kMaxImportedPpd + 1);
    size_t got = 0;
    // Reads until the buffer is full or the file ends. A file grown to the limit plus 5 bytes
    // stops at the limit plus 1, and the size check then fails.
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error::fromErrno("ppd: cannot read: " + real, errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    if (!err && got > kMaxImportedPpd) err = Error("ppd: too large: " + real);
  }
  ::close(fd);
  if (err) return err;
  // Only as many leading bytes as kMagic has characters, without its terminator, are compared.
  if (head(bytes, sizeof kMagic - 1) != kMagic) return Error("ppd: not a PPD file: " + real);

  // Under the system's temporary folder, like an unpacked driver, so the copy
  // outlives a `tessaly call` that made it.
  auto folder = host::MakeFreshPrivateFolder(host::SystemTempDir(), "ppd-");
  if (folder.err) return Error("ppd: cannot read: " + folder.err.text());
  // When the original name is not plain, the fallback's ".gz" follows the bytes, not the original
  // name.
  const std::string name = copyName(real, gzipped(bytes));
  if (Error e = writeCopy(folder.value + "/" + name, bytes)) return e;
  return ImportedPpd{folder.value, name};
}

}  // namespace tessaly::printing
