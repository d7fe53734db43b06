#include "app/state_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace tessaly::app {

std::string StateDirFor(const char* xdgStateHome, const char* home) {
  // A relative XDG_STATE_HOME is invalid and ignored.
  if (xdgStateHome && xdgStateHome[0] == '/') return std::string(xdgStateHome) + "/tessaly";
  if (home && home[0] == '/') return std::string(home) + "/.local/state/tessaly";
  return "";
}

Error EnterStateDirWhenAsked(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), kStateDirArg) == args.end()) return {};
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
  std::string dir = StateDirFor(std::getenv("XDG_STATE_HOME"), home);
  if (dir.empty()) return Error("state folder: neither XDG_STATE_HOME nor a home folder is known");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::fromErrno("mkdir " + dir, errno);
  if (::chdir(dir.c_str()) != 0) return Error::fromErrno("chdir " + dir, errno);
  return {};
}

}  // namespace tessaly::app
