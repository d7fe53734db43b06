#pragma once
// Build-time identity: the version text, the worker pipe name, and the
// version record every tessaly executable carries in its own ELF section.
#include <cstdint>
#include <string>

#include "build_version.h"  // generated from the project version
#include "core/error.h"

namespace tessaly {

#ifndef TESSALY_PIPE_NAME
#define TESSALY_PIPE_NAME "qv_admin_worker_guide"
#endif

inline constexpr const char* VERSION = TESSALY_VERSION;
inline constexpr const char* PIPE_NAME = TESSALY_PIPE_NAME;

// Section that holds the record, and the record's layout. Little endian,
// packed, so other tools (and tests) can rewrite it in a copied file.
inline constexpr const char* kVersionSection = ".tessaly_version";
inline constexpr char kVersionMagic[16] = "TESSALY-VERREC1";

struct VersionRecord {
  char magic[16];
  uint32_t langCodepage;       // 0x040904b0: US English, Unicode
  uint16_t fileVersion[4];     // major, minor, patch, build
  uint16_t productVersion[4];
  char productName[64];
  char fileDescription[64];
};
static_assert(sizeof(VersionRecord) == 16 + 4 + 8 + 8 + 64 + 64);

// "v%d.%d.%d.%d" of the file version in the record of the file at `path`.
Result<std::string> GetVersionString(const std::string& path);

// Where the record section starts in the file (for tests and tools that
// make copies with another version); error when the file has none.
Result<uint64_t> FindVersionRecordOffset(const std::string& path);

// Rewrites file and product version of the record inside the file.
Error WriteVersionRecord(const std::string& path, uint16_t major, uint16_t minor, uint16_t patch, uint16_t build);

// -1, 0 or 1 comparing dotted version texts part by part.
int VersionCmp(const std::string& a, const std::string& b);

// "NTamd64.6.1": the driver-platform shape of the host.
std::string GetSystemString();
// "Linux 6.1.0 Build 0 x86_64": pretty host text.
std::string GetPrettySystem();
// /etc/machine-id as a 36-character lower-case GUID, or empty.
std::string GetMachineGUID();
// Formatting core of GetMachineGUID, for tests.
std::string MachineIdToGuid(const std::string& machineId);

}  // namespace tessaly
