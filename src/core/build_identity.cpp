/*
 * Finds, reads and rewrites the version record kept in the executable's own ELF section, locating
 * it by walking the ELF64 section header table to the section's file offset. GetVersionString and
 * WriteVersionRecord both get that offset from FindVersionRecordOffset, which also checks that the
 * section can hold a whole record. The rest compares dotted version texts and builds host texts
 * from uname and /etc/machine-id.
 */
#include "core/build_identity.h"

#include <elf.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tessaly {

// The record of this executable. `used` keeps it through the linker.
__attribute__((section(".tessaly_version"), used)) const VersionRecord kOwnVersionRecord = {
    "TESSALY-VERREC1",
    0x040904b0,
    {TESSALY_VERSION_MAJOR, TESSALY_VERSION_MINOR, TESSALY_VERSION_PATCH, TESSALY_VERSION_BUILD},
    {TESSALY_VERSION_MAJOR, TESSALY_VERSION_MINOR, TESSALY_VERSION_PATCH, TESSALY_VERSION_BUILD},
    "Tessaly",
    "Marlin print-server installation assistant",
};

namespace {

// Reads the file offset and size of a named section from an ELF64 file.
Result<std::pair<uint64_t, uint64_t>> findSection(const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open");
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return Error("short");
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return Error("not elf64");
  // A header size other than Elf64_Shdr's, zero sections, or a name-table index past the table
  // stops here, so the reads below stay within sh.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
    return Error("no sections");
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr))))
    return Error("short section table");
  const auto& strSec = sh[eh.e_shstrndx];
  // Caps the name table at 16 MiB (1 << 24 bytes) before allocating a string of the size read from
  // the file.
  if (strSec.sh_size > (1u << 24)) return Error("bad string table");
  std::string names(strSec.sh_size, '\0');
  in.seekg(static_cast<std::streamoff>(strSec.sh_offset));
  if (!in.read(names.data(), static_cast<std::streamsize>(names.size()))) return Error("short string table");
  for (const auto& s : sh) {
    // Name offsets outside the table are skipped; c_str supplies a terminating NUL after the last
    // byte, so strcmp stays in bounds.
    if (s.sh_name >= names.size()) continue;
    // SHT_NOBITS sections hold no file bytes, so a match of that type is passed over and the
    // search goes on.
    if (std::strcmp(names.c_str() + s.sh_name, name.c_str()) == 0 && s.sh_type != SHT_NOBITS)
      return std::make_pair(static_cast<uint64_t>(s.sh_offset), static_cast<uint64_t>(s.sh_size));
  }
  return Error("no section");
}

}  // namespace

Result<uint64_t> FindVersionRecordOffset(const std::string& path) {
  auto sec = findSection(path, kVersionSection);
  // A section smaller than the record counts as missing, so callers can always read
  // sizeof(VersionRecord) bytes at the returned offset.
  if (sec.err || sec.value.second < sizeof(VersionRecord))
    return Error("GetFileVersionInfoSize failed " + path);
  return sec.value.first;
}

Result<std::string> GetVersionString(const std::string& path) {
  auto off = FindVersionRecordOffset(path);
  if (off.err) return off.err;
  std::ifstream in(path, std::ios::binary);
  VersionRecord rec{};
  in.seekg(static_cast<std::streamoff>(off.value));
  if (!in || !in.read(reinterpret_cast<char*>(&rec), sizeof rec))
    return Error("GetFileVersionInfo failed " + path);
  // All 16 magic bytes are compared, the terminating NUL of kVersionMagic included.
  if (std::memcmp(rec.magic, kVersionMagic, sizeof rec.magic) != 0) return Error("VerQueryValueRoot failed");
  char buf[64];
  std::snprintf(buf, sizeof buf, "v%d.%d.%d.%d", rec.fileVersion[0], rec.fileVersion[1], rec.fileVersion[2],
                rec.fileVersion[3]);
  return std::string(buf);
}

// Reads the whole record and writes it back with only the two version arrays changed, so magic,
// code page and names stay as they were.
Error WriteVersionRecord(const std::string& path, uint16_t major, uint16_t minor, uint16_t patch, uint16_t build) {
  auto off = FindVersionRecordOffset(path);
  if (off.err) return off.err;
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  VersionRecord rec{};
  io.seekg(static_cast<std::streamoff>(off.value));
  if (!io.read(reinterpret_cast<char*>(&rec), sizeof rec)) return Error("cannot read record");
  const uint16_t v[4] = {major, minor, patch, build};
  std::memcpy(rec.fileVersion, v, sizeof v);
  std::memcpy(rec.productVersion, v, sizeof v);
  io.seekp(static_cast<std::streamoff>(off.value));
  if (!io.write(reinterpret_cast<const char*>(&rec), sizeof rec)) return Error("cannot write record");
  return {};
}

int VersionCmp(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
      if (c == '.') {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    parts.push_back(cur);
    return parts;
  };
  // A part that is not a plain decimal integer counts as 0.
  auto value = [](const std::vector<std::string>& parts, size_t i) -> long long {
    if (i >= parts.size()) return 0;
    const std::string& p = parts[i];
    if (p.empty()) return 0;
    // One leading sign is allowed, so "-1" sorts below "0", while a bare "+" or "-" counts as 0.
    size_t start = (p[0] == '+' || p[0] == '-') ? 1 : 0;
    if (start == p.size()) return 0;
    for (size_t k = start; k < p.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(p[k]))) return 0;
    // stoll throws on values beyond long long; such a part counts as 0 like any other unreadable
    // one.
    try {
      return std::stoll(p);
    } catch (...) {
      return 0;
    }
  };
  auto pa = split(a), pb = split(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    long long x = value(pa, i), y = value(pb, i);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

namespace {
struct KernelVersion {
  int major = 0, minor = 0, patch = 0;
  std::string machine;
};
// A failed uname leaves every field zero and machine empty; sscanf fills only the fields it
// matches, so release "6.1" leaves patch at 0.
KernelVersion kernelVersion() {
  KernelVersion k;
  struct utsname u {};
  if (uname(&u) != 0) return k;
  k.machine = u.machine;
  std::sscanf(u.release, "%d.%d.%d", &k.major, &k.minor, &k.patch);
  return k;
}
}  // namespace

std::string GetSystemString() {
  auto k = kernelVersion();
  // Any machine name containing "64" counts as amd64, anything else as x86; machine "x86_64" with
  // release "5.15.0" gives "NTamd64.5.15".
  std::string arch = k.machine.find("64") != std::string::npos ? "amd64" : "x86";
  return "NT" + arch + "." + std::to_string(k.major) + "." + std::to_string(k.minor);
}

std::string GetPrettySystem() {
  auto k = kernelVersion();
  std::ostringstream os;
  os << "Linux " << k.major << "." << k.minor << "." << k.patch << " Build " << k.patch << " " << k.machine;
  return os.str();
}

// Whitespace anywhere is dropped and hex letters lower-cased; any other character, or a count
// other than 32 digits, gives an empty string; the digits are grouped 8-4-4-4-12.
std::string MachineIdToGuid(const std::string& machineId) {
  std::string hex;
  for (char c : machineId) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 32) return "";
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string GetMachineGUID() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  // Only the first line is used; a missing or unreadable file gives an empty string.
  if (!in || !std::getline(in, id)) return "";
  return MachineIdToGuid(id);
}

}  // namespace tessaly
