#pragma once
// Self-update: the update catalogue, the download of a newer build and the
// three-process swap of the executable (-update OLD, then -purge DOWNLOADED).
//
// CheckUpdate and StartUpdate run on a background task; the progress
// callback is called on that task and must hand values to the UI itself.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/process.h"

namespace tessaly::update {

// One published build of the catalogue.
struct UpdateInfo {
  std::string version;
  bool force = false;
  std::string date;
  std::string desc;
  std::string exe;   // file name to download
  std::string md5;   // hexadecimal, either case
  std::string path;  // folder on the tools download server
};

// Catalogue type of this program.
inline constexpr const char* kUpdateType = "tessaly-go";

struct CloudVersionInfo {
  int code = 0;
  std::string msg;
  std::vector<UpdateInfo> list;
  Error err;
};
// GET UPDATESERVER/toolsUpdate?system=..&type=TYPE&uuid=.. and decode it.
CloudVersionInfo GetCloudVersionInfo(const std::string& type);
// The catalogue's answer body decoded; a field of the wrong type is the
// error while the rest is still decoded, and a code other than 200 fails.
CloudVersionInfo DecodeCloudVersionInfo(std::string_view body);

// Entries newer than the local version, plus the same version built
// differently (both MD5s known and different), in catalogue order.
std::vector<UpdateInfo> FilterVersion(const std::string& localVersion, const std::string& localMd5,
                                      const std::vector<UpdateInfo>& list);

struct LatestVersion {
  UpdateInfo info;         // empty fields when nothing was chosen
  bool newer = false;      // a newer (or differently built) entry was found
  bool sameBuild = false;  // an entry is exactly the local build
};
LatestVersion GetLatestVersion(const std::string& localVersion, const std::string& localMd5,
                               const std::vector<UpdateInfo>& list);

// "版本: ..\n日期: ..\n描述: ..\n" per entry, entries separated by an empty line.
std::string makeUpdateDesc(const std::vector<UpdateInfo>& list);

struct CheckResult {
  UpdateInfo info;  // the first kept entry
  bool hasUpdate = false;
  bool force = false;
  std::string desc;
  Error err;
};
CheckResult CheckUpdate(const std::string& type);
// The same for the executable at `exePath` (tests check copies).
CheckResult CheckUpdateFor(const std::string& exePath, const std::string& type);

// Whole percent of the download, or -1 while the size is unknown.
using PercentCb = std::function<void(int64_t percent)>;

struct StepResult {
  bool exit = false;  // the calling process must exit now
  Error err;
};
// Downloads the entry into the update folder, checks its MD5, saves this
// process's environment for step 3 and starts it elevated with -update "SELF".
StepResult StartUpdate(const UpdateInfo& info, const PercentCb& progress);
StepResult StartUpdateFor(const std::string& selfPath, const UpdateInfo& info, const PercentCb& progress);
// The start-up half of the swap, driven by -update OLD or -purge DOWNLOADED.
StepResult DoUpdateProcess(const std::vector<std::string>& args);
// Whether root, started through pkexec for a user, may run step 2 for OLD:
// only from a staged copy (the installed executable is the worker under
// pkexec and nothing else) and only over a file that holds our version record.
Error CheckElevatedUpdateStep(const std::string& oldPath);

// The folder updates are downloaded into: orvane/update in the user's own
// runtime folder ($XDG_RUNTIME_DIR), else cache folder ($XDG_CACHE_HOME,
// ~/.cache), else the system temporary directory.
std::string UpdateDir();
// The running executable (/proc/self/exe).
using host::SelfExecutable;

Result<int64_t> copyFile(const std::string& src, const std::string& dst);
Error copyFileElevate(const std::string& src, const std::string& dst);
// Up to 5 removal attempts, 500 ms apart, each logged.
Error retryRemove(const std::string& path);

}  // namespace tessaly::update
