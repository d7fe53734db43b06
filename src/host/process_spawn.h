#pragma once
// Building blocks of host/process and host/elevation: one spawn with clean
// descriptors and signals, collection of output, and background reaping.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "host/process.h"

namespace tessaly::host {

struct SpawnOptions {
  std::string workDir;  // empty: ours
  int outFd = -1;       // standard output and error; -1: /dev/null
  int execFd = -1;      // when set: the file open here runs, argv[0] is only its name
};

// Starts argv[0] (searched on PATH when it has no slash) with standard input
// from /dev/null and no descriptor above 2 (with execFd: the program's own
// descriptor stays open as 3, so a script's interpreter can read it).
Result<pid_t> SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& opt);
// Waits for the child on a background task, so it never stays a zombie.
void ReapInBackground(pid_t pid);
// Runs argv and collects both output streams into one buffer in arrival order.
ExecResult RunAndCollect(const std::vector<std::string>& argv, const std::string& workDir, int execFd = -1);
// Splits one parameter text like a shell would (quotes, backslashes), without
// expanding anything.
Result<std::vector<std::string>> SplitCommandLine(const std::string& params);

// The non-root way of RunExeElevated with a given pkexec program: waits
// until the authorisation is decided (pkexec has replaced itself with the
// program) or refused (pkexec ended with 126 or 127), at most `decideWithin`.
Error StartViaPkexec(const std::string& pkexec, const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir, std::chrono::milliseconds decideWithin = std::chrono::minutes(5));

}  // namespace tessaly::host
