#pragma once
// A start from the desktop menu works in the user's state folder, so the
// files the assistant keeps relative to its working folder (logs/,
// webdebug.txt) do not land in the home folder. A start from a terminal
// keeps the folder it was started in, and takes those files from it only
// when it is the user's private folder (core/user_files.h).
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::app {

// The argument the menu entry passes.
inline constexpr const char* kStateDirArg = "--state-dir";

// $XDG_STATE_HOME/tessaly (when absolute), else HOME/.local/state/tessaly;
// empty when neither is known.
std::string StateDirFor(const char* xdgStateHome, const char* home);

// With kStateDirArg among the arguments: creates the state folder (0700, as
// the user's own) and makes it the working folder. Nothing to do otherwise.
Error EnterStateDirWhenAsked(const std::vector<std::string>& args);

}  // namespace tessaly::app
