#pragma once
// Runs CUPS's administration tools (lpadmin, lpoptions) with an argument
// vector: nothing from the page ever reaches a shell.
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::printing {

struct ToolRun {
  std::string output;  // standard output and error together
  Error err;           // the start failure, or "exitCode: N"
};

// Logs "vbs:" with the whole argument list joined by blanks (the line an
// administrator greps for), runs it and waits.
ToolRun RunAdminTool(const std::vector<std::string>& argv);

}  // namespace tessaly::printing
