#include "support/as_user.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

namespace fs = std::filesystem;

UserWorld::UserWorld() {
  if (geteuid() != 0) {
    unusable_ = "needs root to install the pkexec stand-in";
    return;
  }
  ::chmod(dir_.path().c_str(), 0755);
  std::error_code ec;
  fs::create_directories(bin(), ec);
  fs::create_directories(dir_.file("app"), ec);
  fs::copy_file(TESSALY_PKEXEC_STANDIN, bin() + "/pkexec", ec);
  fs::copy_file(TessalyBin(), exe(), ec);
  if (ec) {
    unusable_ = "copy: " + ec.message();
    return;
  }
  ::chmod(bin().c_str(), 0755);
  ::chmod(dir_.file("app").c_str(), 0755);
  ::chmod(exe().c_str(), 0755);
  ::chown((bin() + "/pkexec").c_str(), 0, 0);
  ::chmod((bin() + "/pkexec").c_str(), 04755);
  auto probe = RunProcess(AsUser(65534, {bin() + "/pkexec", "/usr/bin/id", "-u"}));
  if (probe.out != "0\n") unusable_ = "the setuid stand-in does not elevate here: " + probe.out + probe.err;
}

std::string UserWorld::userFolder(const std::string& name, uid_t uid) const {
  std::string path = dir_.file(name);
  std::error_code ec;
  fs::create_directories(path, ec);
  ::chown(path.c_str(), uid, uid);
  ::chmod(path.c_str(), 0700);
  return path;
}

std::vector<std::string> UserWorld::AsUser(uid_t uid, const std::vector<std::string>& argv) {
  std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                               "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool PrivateFolders(const std::vector<std::string>& folders) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Making / recursively private keeps the tmpfs mounts below from propagating back into the
  // machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const auto& f : folders) {
    std::error_code ec;
    if (!fs::is_directory(f, ec)) return false;
    // Stops at the first folder that is missing or cannot be mounted; mounts made before it stay
    // in place.
    if (::mount("tmpfs", f.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
  }
  return true;
}

}  // namespace testsupport
