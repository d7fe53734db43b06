#pragma once
// Running our programs as an unprivileged user, the way a desktop user runs
// them, with the pkexec stand-in (tests/standins/pkexec.cpp) installed
// setuid root in a folder of its own. Needs root to set up.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

class UserWorld {
 public:
  // A world under a fresh folder (readable by everyone): bin/pkexec (the
  // stand-in), app/tessaly (a copy of our executable).
  UserWorld();
  // Empty when the world works; otherwise why it cannot (no root, a
  // file system without setuid, ...), for GTEST_SKIP.
  const std::string& unusable() const { return unusable_; }

  std::string bin() const { return dir_.file("bin"); }
  std::string exe() const { return dir_.file("app/tessaly"); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // A folder owned by the user, e.g. a home.
  std::string userFolder(const std::string& name, uid_t uid) const;

  // setpriv ... argv: argv run as `uid` (its group the same number, no others).
  static std::vector<std::string> AsUser(uid_t uid, const std::vector<std::string>& argv);

 private:
  TempDir dir_;
  std::string unusable_;
};

// Moves the calling thread (and the processes it starts from now on) into a
// mount namespace of its own with an empty tmpfs over each folder, so a test
// may see what root writes there without touching the machine's. False when
// that is not possible here.
bool PrivateFolders(const std::vector<std::string>& folders);

}  // namespace testsupport
