#include "remote_tool/installer_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/build_identity.h"
#include "core/digest.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/url_query.h"
#include "host/download.h"
#include "host/private_folder.h"
#include "host/temp_dir.h"
#include "remote_tool/tool_names.h"
#include "update/updater.h"

namespace tessaly::remote_tool {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string serverBase(const char* key) {
  std::string base = Settings::get().text(key);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string describe(const std::vector<update::UpdateInfo>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    if (i > 0) out += " ";
    out += "{" + e.version + " " + (e.force ? "true" : "false") + " " + e.date + " " + e.desc + " " + e.exe + " " +
           e.md5 + " " + e.path + "}";
  }
  return out + "]";
}

// The entry with the highest version; the first of equals.
const update::UpdateInfo* newestEntry(const std::vector<update::UpdateInfo>& list) {
  const update::UpdateInfo* best = nullptr;
  for (const auto& e : list)
    if (!best || VersionCmp(e.version, best->version) > 0) best = &e;
  return best;
}

// In the user's own folder, beside the update folder (as Windows' temporary
// folder is per user): a folder of that name another user made first in a
// shared place cannot stand in the way.
std::string downloadFolder() {
  return (fs::path(update::UpdateDir()).parent_path().parent_path() / kDownloadFolder).string();
}

}  // namespace

std::string AgentInstallerPath() { return (fs::path(downloadFolder()) / kInstallerName).string(); }

Result<std::string> DownloadAgentInstaller() {
  const std::string target = AgentInstallerPath();
  std::string url = serverBase("docsDownloadServer") + PathEscape(kDefaultInstallerPath);
  std::string wantMd5;
  bool fromCatalogue = false;
  std::string catalogueVersion;

  auto local = GetVersionString(target);
  auto cloud = update::GetCloudVersionInfo(kCatalogueType);
  if (cloud.err) return cloud.err;
  if (local.err) {
    // A first install takes the catalogue's newest build, checked by its
    // MD5; the built-in address only when the catalogue lists none.
    logLine("download agent brand new", describe(cloud.list));
    if (const update::UpdateInfo* newest = newestEntry(cloud.list)) {
      url = serverBase("toolsDownloadServer") + "/" + PathEscape(newest->path + newest->exe);
      wantMd5 = newest->md5;
      fromCatalogue = true;
      catalogueVersion = newest->version;
    }
  } else {
    std::string digest;
    auto sum = Md5sumFile(target);
    if (sum.err)
      logLine("read exe error", target, sum.err);
    else
      digest = sum.value;
    logLine("versionResp.Data", describe(cloud.list), digest);
    auto latest = update::GetLatestVersion(local.value, digest, cloud.list);
    if (latest.sameBuild) {
      logLine("newest agent, no need to download", target);
      return target;
    }
    if (latest.newer) {
      url = serverBase("toolsDownloadServer") + "/" + PathEscape(latest.info.path + latest.info.exe);
      wantMd5 = latest.info.md5;
      fromCatalogue = true;
      catalogueVersion = latest.info.version;
    }
    logLine("download agent md5Matched:", latest.sameBuild, local.value, "->", latest.info.version);
  }
  // The installer runs as root: a catalogue build without a digest to check is not fetched.
  if (fromCatalogue && wantMd5.empty())
    return Error("agent installer " + catalogueVersion + " has no md5 in the catalogue");
  logLine("downloadUrl", url);

  // The installer is later run as root: it is fetched into a folder no other
  // user can write, under a temporary name, and only a verified file takes
  // the installer's name.
  const std::string dir = downloadFolder();
  if (Error e = host::EnsurePrivateFolder(dir, 0755, "download")) return e;
  auto tmp = host::CreateTempNamed(dir, ".installer-", false);
  if (tmp.err) return tmp.err;
  auto dl = host::Download(url, dir, fs::path(tmp.value).filename().string(), [](int64_t, int64_t) {});
  if (dl.err) {
    ::unlink(tmp.value.c_str());
    return dl.err;
  }
  if (!wantMd5.empty()) {
    auto sum = Md5sumFile(tmp.value);
    if (sum.err || lower(sum.value) != lower(wantMd5)) {
      ::unlink(tmp.value.c_str());
      ::unlink(target.c_str());
      if (sum.err) return sum.err;
      return Error("agent installer md5 mismatch: want " + wantMd5 + " got " + sum.value);
    }
  }
  if (::chmod(tmp.value.c_str(), 0755) != 0 || ::rename(tmp.value.c_str(), target.c_str()) != 0) {
    Error e = Error::fromErrno("save " + target, errno);
    ::unlink(tmp.value.c_str());
    return e;
  }
  return target;
}

}  // namespace tessaly::remote_tool
