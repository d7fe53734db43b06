#pragma once
// Where a desktop user's process keeps the files it finds beside itself:
// its logs/ and "webdebug.txt". The folder a process starts in may belong to
// someone else (/tmp, a shared folder): a debug file there would choose the
// page that reaches the bridge, a planted link there would take the log's
// writes anywhere. So such files come from the current folder only when it
// is the user's own and nobody else can write it, else from the state folder.
#include <string>

#include "core/error.h"

namespace tessaly {

// $XDG_STATE_HOME/tessaly (when absolute), else HOME/.local/state/tessaly;
// empty when neither is known.
std::string StateDirFor(const char* xdgStateHome, const char* home);

// The state folder of this process's user (HOME, else the password
// database's home folder); empty when none is known.
std::string StateFolder();

// Creates the state folder (0700, parents as needed) when missing.
Result<std::string> EnsureStateFolder();

// True when `path` is a folder, not a link, owned by this process's user,
// that group and others cannot write.
bool IsOwnPrivateFolder(const std::string& path);

// True when `path` is a regular file, not a link, owned by this process's
// user, that group and others cannot write.
bool IsOwnPrivateFile(const std::string& path);

// The folder that holds the user's log files: "logs" of the current folder
// when that folder (and its logs/, when present) is the user's private one,
// else "logs" of the state folder. Empty when neither can be had.
std::string UserLogFolder();
// UserLogFolder()/name, or empty.
std::string UserLogPath(const std::string& name);

// The file `name` to read: the current folder's when the folder and the
// file are the user's private ones, else the state folder's when it is
// there and private; empty when neither.
std::string UserFilePath(const std::string& name);

}  // namespace tessaly
