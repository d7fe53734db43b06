/*
 * Lists, finds and installs PPD drivers. ListDrivers asks the scheduler for every PPD it knows,
 * FindDriverFor picks one for a model, and InstallDriver writes a page-supplied PPD into the
 * configured driver folder under a file name made from the model. When no model is given,
 * PpdNickName supplies the name from the PPD's *NickName or *ModelName, inflating the text first
 * when the bytes start with the gzip magic.
 */
#include "printing/drivers.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/logger.h"
#include "core/settings.h"
#include "printing/cups_ipp.h"

namespace tessaly::printing {

namespace fs = std::filesystem;

namespace {

std::string driverDir() { return Settings::get().text("printerDriverDir"); }

// A model name as a file name: letters, digits and "-_." kept, the rest "_".
std::string fileNameFor(const std::string& model, bool gz) {
  std::string out;
  // "HP LaserJet 4/5" becomes HP_LaserJet_4_5.ppd; a leading dot gets an underscore in front so
  // the file is never hidden or "..", and an empty model gives _.ppd.
  for (unsigned char c : model) out += (std::isalnum(c) || c == '-' || c == '.') ? static_cast<char>(c) : '_';
  if (out.empty() || out[0] == '.') out = "_" + out;
  return out + (gz ? ".ppd.gz" : ".ppd");
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "*Key: "value"" -> value.
std::string quotedValue(const std::string& line) {
  auto a = line.find('"');
  auto b = line.rfind('"');
  // Takes the text between the first and the last quote, so quotes inside survive; a line with one
  // quote or none gives "".
  return (a == std::string::npos || b <= a) ? "" : line.substr(a + 1, b - a - 1);
}

// Opens the driver folder, making each missing folder on the way (0755) and
// opening each one without following a link: root does this, and a link
// planted on the path would lead its folders, its chmod and the PPD anywhere.
Result<int> openDriverDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return Error("printerDriverDir is not an absolute path: " + dir);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open /", errno);
  for (const auto& part : fs::path(dir).relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      ::close(fd);
      return Error("printerDriverDir must not go up a folder: " + dir);
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd, name.c_str(), kFlags);
    // Only a missing component is created; EEXIST from a creator racing this one is tolerated, and
    // the second open decides.
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        Error e = Error::fromErrno("create " + dir, errno);
        ::close(fd);
        return e;
      }
      next = ::openat(fd, name.c_str(), kFlags);
    }
    // errno is kept before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    if (next < 0) return Error::fromErrno("create " + dir + ": " + name, err);
    fd = next;
  }
  // The last folder is set to 0755 even when it already existed, so the unprivileged driver
  // listing can read it.
  if (::fchmod(fd, 0755) != 0) {
    Error e = Error::fromErrno("chmod " + dir, errno);
    ::close(fd);
    return e;
  }
  return fd;
}

}  // namespace

Result<std::vector<DriverT>> ListDrivers() {
  ipp_t* req = NewPrinterRequest(IPP_OP_CUPS_GET_PPDS, "");
  static const char* const kAttrs[] = {"ppd-name", "ppd-make-and-model"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttrs);
  auto answer = DoIpp(req, "/");
  if (answer.err) return answer.err;
  std::vector<DriverT> out;
  DriverT cur;
  for (ipp_attribute_t* a = ippFirstAttribute(answer.value.get()); a; a = ippNextAttribute(answer.value.get())) {
    const char* name = ippGetName(a);
    // Attributes come grouped per PPD with unnamed separators between the groups; a group without
    // ppd-name is dropped, and the last group has no separator after it, hence the push after the
    // loop.
    if (!name) {  // group separator: one driver ends
      if (!cur.ppdName.empty()) out.push_back(cur);
      cur = {};
      continue;
    }
    const char* v = ippGetString(a, 0, nullptr);
    if (!v) continue;
    if (std::strcmp(name, "ppd-name") == 0) cur.ppdName = v;
    if (std::strcmp(name, "ppd-make-and-model") == 0) cur.makeAndModel = v;
  }
  if (!cur.ppdName.empty()) out.push_back(cur);
  return out;
}

Result<std::string> FindDriverFor(const std::string& model) {
  auto drivers = ListDrivers();
  if (drivers.err) return drivers.err;
  // The PPD installed for this very model comes first: a system driver of
  // the same make and model is not the one the page brought.
  std::string folder = fs::path(driverDir()).filename().string();
  for (bool gz : {false, true}) {
    std::string ours = folder + "/" + fileNameFor(model, gz);
    for (const auto& d : drivers.value)
      if (d.ppdName == ours || endsWith(d.ppdName, "/" + ours)) return d.ppdName;
  }
  // Otherwise the first driver whose make and model matches without regard to case; an empty model
  // never matches.
  for (const auto& d : drivers.value)
    if (!model.empty() && strcasecmp(d.makeAndModel.c_str(), model.c_str()) == 0) return d.ppdName;
  return Error("driver not found: " + model);
}

namespace {

bool gzipMagic(const std::string& bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f && static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// The text of the file, inflated when gzip-compressed, up to `limit` bytes
// (the lines that matter come first).
std::string ppdText(const std::string& bytes, size_t limit) {
  if (!gzipMagic(bytes)) return bytes.substr(0, limit);
  z_stream z{};
  // Window bits 15 + 32 let zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return "";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < limit) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // Stops when no progress is possible (Z_BUF_ERROR, e.g. the input ends early) or when a call
    // gave no output; the text inflated so far is kept, and Z_STREAM_END ends the loop through its
    // condition.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_out == sizeof buf)) break;
  }
  inflateEnd(&z);
  return out.substr(0, limit);
}

}  // namespace

Result<std::string> PpdNickName(const DriverFile& file) {
  // Scans at most 4 MiB of text and 5000 lines and stops at the first *NickName; a *ModelName seen
  // before it is the fallback, and a PPD with neither gives an empty name, not an error.
  std::string text = ppdText(file.bytes, 4 << 20);
  std::string nick, model;
  bool isPpd = text.rfind("*PPD-Adobe:", 0) == 0;
  size_t at = 0;
  for (int n = 0; isPpd && at < text.size() && n < 5000 && nick.empty(); ++n) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind("*NickName:", 0) == 0) nick = quotedValue(line);
    if (line.rfind("*ModelName:", 0) == 0) model = quotedValue(line);
  }
  if (!isPpd) return Error("not a PPD file: " + file.path);
  return nick.empty() ? model : nick;
}

Error InstallDriver(const std::string& model, const DriverFile& file) {
  auto nick = PpdNickName(file);
  if (nick.err) return nick.err;
  std::string name = model.empty() ? nick.value : model;
  std::string dir = driverDir();
  auto dirFd = openDriverDir(dir);
  if (dirFd.err) return dirFd.err;
  // The .gz suffix follows the bytes, not the given path; O_TRUNC replaces an earlier copy made
  // for the same model.
  const std::string leaf = fileNameFor(name, gzipMagic(file.bytes));
  std::string dest = dir + "/" + leaf;
  logLine("install driver", name, file.path, dest);
  // The scheduler's driver listing runs as an unprivileged user: 0644.
  int fd = ::openat(dirFd.value, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  ::close(dirFd.value);
  if (fd < 0) return Error::fromErrno("copy " + file.path + ": open " + dest, errno);
  Error err;
  // Short writes continue from the offset and EINTR retries; the first error ends the loop and is
  // the one returned.
  for (size_t off = 0; off < file.bytes.size() && !err;) {
    ssize_t n = ::write(fd, file.bytes.data() + off, file.bytes.size() - off);
    if (n < 0 && errno != EINTR) err = Error::fromErrno("copy " + file.path + ": write " + dest, errno);
    if (n > 0) off += static_cast<size_t>(n);
  }
  // 0644 is set again because the open mode is reduced by the umask and an existing file keeps its
  // old mode.
  if (::fchmod(fd, 0644) != 0 && !err) err = Error::fromErrno("chmod " + dest, errno);
  if (::close(fd) != 0 && !err) err = Error::fromErrno("copy " + file.path + ": close " + dest, errno);
  return err;
}

}  // namespace tessaly::printing
