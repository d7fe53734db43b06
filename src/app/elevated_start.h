#pragma once
// What a process that pkexec started as root for a user may be asked to do.
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::app {

// No error unless this process runs as root for a user (PKEXEC_UID) and the
// arguments are anything but the admin worker's "--aw -pid=N" or, from a
// staged copy, step 2 of an update "-update OLD" over one of our executables.
// Any user may run pkexec with any arguments: checked before anything else
// runs.
Error CheckElevatedStart(const std::vector<std::string>& argsAfterProgram);

}  // namespace tessaly::app
