/*
 * Logs the whole argument list joined by blanks, runs argv's first element with the rest as its
 * arguments and waits, then returns the output with an error for a start failure or a nonzero exit
 * code.
 */
#include "printing/admin_tool.h"

#include "core/logger.h"
#include "host/process.h"

namespace tessaly::printing {

ToolRun RunAdminTool(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  logLine("vbs:", line);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  host::ExecResult r = host::ProcessExec(argv.front(), args);
  ToolRun out{r.output, Error()};
  if (r.exitCode < 0 && r.err) {
    out.err = r.err;
  } else if (r.exitCode != 0) {
    out.err = Error("exitCode: " + std::to_string(r.exitCode));
    logLine("vbs output:", r.output);
  }
  return out;
}

}  // namespace tessaly::printing
