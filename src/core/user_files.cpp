/*
 * Picks where a user's process reads and writes its private files. Every check uses lstat and
 * requires the effective user's ownership with no group or other write bit, so a link never passes
 * as a file or a folder. The current folder is preferred when it passes; otherwise the state
 * folder, built from XDG_STATE_HOME or the home folder, is used. An empty string tells the caller
 * that neither place is fit.
 */
#include "core/user_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace tessaly {

namespace {

bool ownPrivate(const std::string& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // A link fails both S_ISDIR and S_ISREG here, since lstat describes the link itself.
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string StateDirFor(const char* xdgStateHome, const char* home) {
  // A relative XDG_STATE_HOME is invalid and ignored.
  if (xdgStateHome && xdgStateHome[0] == '/') return std::string(xdgStateHome) + "/tessaly";
  // A relative HOME is ignored too, and with neither value absolute the answer is "".
  if (home && home[0] == '/') return std::string(home) + "/.local/state/tessaly";
  return "";
}

std::string StateFolder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // With HOME unset or empty, the password database's entry for the effective user supplies the
    // home folder.
    if (passwd* pw = ::getpwuid(::geteuid())) home = pw->pw_dir;
  }
  return StateDirFor(std::getenv("XDG_STATE_HOME"), home);
}

Result<std::string> EnsureStateFolder() {
  std::string dir = StateFolder();
  if (dir.empty()) return Error("state folder: neither XDG_STATE_HOME nor a home folder is known");
  std::error_code ec;
  // Errors while creating the parents are ignored; only the final mkdir reports one. An existing
  // folder (EEXIST) is returned without checking its owner or mode.
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::fromErrno("mkdir " + dir, errno);
  return dir;
}

bool IsOwnPrivateFolder(const std::string& path) { return ownPrivate(path, true); }
bool IsOwnPrivateFile(const std::string& path) { return ownPrivate(path, false); }

std::string UserLogFolder() {
  // A logs/ that does not exist yet passes, while one that exists must itself be private.
  if (IsOwnPrivateFolder(".") && (!exists("logs") || IsOwnPrivateFolder("logs"))) return "logs";
  auto state = EnsureStateFolder();
  if (state.err || !IsOwnPrivateFolder(state.value)) return "";
  return state.value + "/logs";
}

std::string UserLogPath(const std::string& name) {
  std::string folder = UserLogFolder();
  return folder.empty() ? "" : folder + "/" + name;
}

std::string UserFilePath(const std::string& name) {
  // A missing file fails IsOwnPrivateFile, so it falls through to the state folder, and missing in
  // both places gives "".
  if (IsOwnPrivateFolder(".") && IsOwnPrivateFile(name)) return name;
  std::string state = StateFolder();
  if (state.empty() || !IsOwnPrivateFolder(state)) return "";
  std::string path = state + "/" + name;
  return IsOwnPrivateFile(path) ? path : "";
}

}  // namespace tessaly
