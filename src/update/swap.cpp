// Downloading a new build and swapping it in. Three processes take part:
//   1. the old build (UI role) downloads the new one and starts it elevated
//      with -update OLD, then exits;
//   2. the new build in the update folder removes OLD (retry, kill, retry),
//      copies itself there and starts it with -purge SELF, then exits;
//   3. the new build at OLD removes the downloaded copy and starts normally.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/build_identity.h"
#include "core/digest.h"
#include "core/logger.h"
#include "core/settings.h"
#include "host/download.h"
#include "host/process.h"
#include "host/private_folder.h"
#include "host/process_spawn.h"
#include "host/temp_dir.h"
#include "update/packaged.h"
#include "update/saved_environment.h"
#include "update/updater.h"

namespace tessaly::update {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string currentDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// Inside the double quotes of "-update \"%s\"" only \ and " (and the shell's
// $ and `) need a backslash to reach the new build unchanged.
std::string quoteInside(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

bool plainName(const std::string& n) { return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos; }

// Step 2 runs as root when it came through pkexec; the build it starts for
// the user runs as that user again.
std::vector<std::string> asInvokingUser(std::vector<std::string> argv) {
  const char* uid = std::getenv("PKEXEC_UID");
  if (geteuid() != 0 || !uid || !*uid) return argv;
  passwd* pw = getpwuid(static_cast<uid_t>(std::strtoul(uid, nullptr, 10)));
  if (!pw || pw->pw_uid == 0) return argv;
  std::vector<std::string> out{"runuser", "-u", pw->pw_name, "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

std::string UpdateDir() {
  // The user's own temporary folder, as Windows' is per user: another user's
  // update folder never stands in the way.
  fs::path base;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    base = run;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".cache";
  } else {
    base = host::SystemTempDir();
  }
  return (base / "orvane" / "update").string();
}

Error retryRemove(const std::string& path) {
  Error last;
  for (int i = 0; i < 5; ++i) {
    last = {};
    if (::unlink(path.c_str()) != 0) last = Error::fromErrno("remove " + path, errno);
    logLine("remove old exe trying:", i, path, last ? last.text() : std::string());
    if (!last) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return last;
}

Result<int64_t> copyFile(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Error::fromErrno("stat " + src, errno);
  if (!S_ISREG(st.st_mode)) return Error(src + " is not a regular file");
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::fromErrno("open " + src, errno);
  // The copy is a program: it keeps the source's permission bits.
  // Root writes here in step 2: a link put in the old file's place is not followed.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    Error e = Error::fromErrno("open " + dst, errno);
    ::close(in);
    return e;
  }
  int64_t total = 0;
  Error err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::fromErrno("read " + src, errno);
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = Error::fromErrno("write " + dst, errno);
        break;
      }
      off += w;
    }
    if (err) break;
    total += n;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = Error::fromErrno("close " + dst, errno);
  return {total, err};
}

Error copyFileElevate(const std::string& src, const std::string& dst) {
  auto r = host::ProcessExecElevated({"cp", "--remove-destination", "--", src, dst}, currentDir());
  if (r.err && !r.output.empty()) return Error(r.err.text() + ": " + r.output);
  return r.err;
}

StepResult StartUpdateFor(const std::string& selfPath, const UpdateInfo& info, const PercentCb& progress) {
  StepResult out;
  // The catalogue names a file for the update folder, never a path.
  if (!plainName(info.exe)) {
    out.err = Error("invalid update file name: " + info.exe);
    return out;
  }
  std::string base = Settings::get().text("toolsDownloadServer");
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + fs::path("/" + info.path + "/" + info.exe).lexically_normal().string();
  logLine("download url", url);
  fs::path dir = UpdateDir();
  std::error_code ec;
  fs::create_directories(dir.parent_path().parent_path(), ec);
  for (auto [folder, mode] : {std::pair{dir.parent_path(), mode_t{0755}}, std::pair{dir, mode_t{0700}}}) {
    // The downloaded build is run as root after its digest was checked.
    if (Error e = host::EnsurePrivateFolder(folder.string(), mode, "update")) {
      out.err = e;
      return out;
    }
  }
  auto dl = host::Download(url, UpdateDir(), info.exe, [&](int64_t total, int64_t wrote) {
    if (progress) progress(total > 0 ? wrote * 100 / total : -1);
  });
  if (dl.err) {
    out.err = dl.err;
    return out;
  }
  // Nothing downloaded runs before its digest matches the catalogue's.
  auto sum = Md5sumFile(dl.value);
  if (sum.err) {
    out.err = sum.err;
    return out;
  }
  if (info.md5.empty() || lower(sum.value) != lower(info.md5)) {
    out.err = Error("update file md5 mismatch: want " + info.md5 + " got " + sum.value);
    return out;
  }
  ::chmod(dl.value.c_str(), 0755);
  // The build that step 3 starts gets this environment back, not root's.
  if (Error e = SaveEnvironment(dl.value)) logLine("save environment fail", e);
  logLine("start update now");
  out.err = host::RunExeElevated(dl.value, "-update \"" + quoteInside(selfPath) + "\"", currentDir(), 1);
  out.exit = true;
  return out;
}

StepResult StartUpdate(const UpdateInfo& info, const PercentCb& progress) {
  const std::string self = SelfExecutable();
  // The package manager owns that file: a new version comes as a package.
  if (IsPackagedInstall(self)) return {false, Error("a packaged install is updated through its package: " + self)};
  return StartUpdateFor(self, info, progress);
}

namespace {

StepResult replaceOld(const std::string& oldPath) {
  StepResult out;
  if (Error e = retryRemove(oldPath)) {
    logLine("in update mode remove old exe fail:", e);
    auto pids = host::FindProcessByExecutable(oldPath);
    if (pids.err) {
      logLine("find old exe process fail:", pids.err);
      out.err = pids.err;
      return out;
    }
    for (uint32_t pid : pids.value) logLine("killing old exe process:", pid, host::TerminateProcess(pid));
    Error again = retryRemove(oldPath);
    logLine("retry remove old exe after kill:", again);
    if (again) {
      out.err = again;
      return out;
    }
  }
  std::string self = SelfExecutable();
  if (auto c = copyFile(self, oldPath); c.err) {
    logLine("update copyFile fail", c.err);
    if (Error e = copyFileElevate(self, oldPath)) {
      logLine("copyFileElevate fail", e);
      out.err = e;
      return out;
    }
  }
  auto pid = host::SpawnProcess(asInvokingUser({oldPath, "-purge", self}), {});
  if (pid.err) {
    logLine("update start new exe fail", pid.err);
    out.err = pid.err;
    return out;
  }
  host::ReapInBackground(pid.value);
  out.exit = true;
  return out;
}

}  // namespace

Error CheckElevatedUpdateStep(const std::string& oldPath) {
  struct stat self {}, installed {};
  if (::stat("/proc/self/exe", &self) == 0 && ::stat(host::InstalledExecutable().c_str(), &installed) == 0 &&
      self.st_dev == installed.st_dev && self.st_ino == installed.st_ino)
    return Error("the installed executable takes no update step");
  if (auto v = GetVersionString(oldPath); v.err)
    return Error("update target " + oldPath + " is not a tessaly executable: " + v.err.text());
  return {};
}

StepResult DoUpdateProcess(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-update") return replaceOld(args[i + 1]);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-purge") continue;
    StepResult out;
    if (Error e = retryRemove(args[i + 1])) {
      logLine("update remove file fail:", e);
      out.err = e;
    }
    return out;
  }
  return {};
}

}  // namespace tessaly::update
