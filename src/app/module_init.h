#pragma once
// Start-up work shared by every role, done before the role is chosen.
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::app {

struct ModuleInitOptions {
  // Log file of the phase before the role is known, by its name in the
  // user's log folder (core/user_files.h); empty skips it.
  std::string preLogName = "pre.log";
  bool console = true;
};

// The early logger, settings and the language.
Error ModuleInit(const std::vector<std::string>& argsAfterProgram, const ModuleInitOptions& opt);

}  // namespace tessaly::app
