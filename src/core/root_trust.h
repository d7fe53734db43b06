#pragma once
// What a root process may take from the desktop user it works for. The
// admin worker and an elevated update step run as root after a user's
// process started them through pkexec: they take no settings, environment
// or file from that user, only root's own configuration and folders.
#include <cstddef>
#include <string>

#include "core/error.h"

namespace tessaly {

// True when this process runs as root on behalf of a user who is not root
// (pkexec names the user in PKEXEC_UID). A root master starts its worker
// directly, so its settings are root's own and stay trusted.
bool ElevatedForUser();

// In a process elevated for a user: removes every TESSALY_* variable and
// TMPDIR, which would otherwise decide what root runs and where it writes.
void DropUserEnvironment();

// The text of a file that only root can have written: a regular file owned
// by root, not writable by group or others, in a folder (not a link) of the
// same kind, opened without following links and read up to `maxBytes`.
// `missing` is set (with no error) when there is no such file.
struct RootFileText {
  std::string text;
  bool missing = false;
  Error err;
};
RootFileText ReadRootOwnedFile(const std::string& path, size_t maxBytes);

}  // namespace tessaly
