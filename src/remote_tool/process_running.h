#pragma once
// Whether a program of a given name runs.
#include <string>

namespace tessaly::remote_tool {

// True when a live process (not a zombie) has exactly this name. The kernel
// keeps the first 15 bytes of a program's file name, so a longer name is
// compared by those. False when /proc cannot be read.
bool IsProcessRunning(const std::string& name);

}  // namespace tessaly::remote_tool
