#pragma once
// `tessaly call`: the bridge's command-line face.
#include <string>
#include <vector>

namespace tessaly::app {

// args are the words after "call". Returns the process exit status.
int RunCallCommand(const std::vector<std::string>& args);

}  // namespace tessaly::app
