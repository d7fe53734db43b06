#include "app/state_dir.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/user_files.h"

namespace tessaly::app {

std::string StateDirFor(const char* xdgStateHome, const char* home) {
  return tessaly::StateDirFor(xdgStateHome, home);
}

Error EnterStateDirWhenAsked(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), kStateDirArg) == args.end()) return {};
  auto dir = EnsureStateFolder();
  if (dir.err) return dir.err;
  if (::chdir(dir.value.c_str()) != 0) return Error::fromErrno("chdir " + dir.value, errno);
  return {};
}

}  // namespace tessaly::app
