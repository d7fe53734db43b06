#pragma once
// Running programs: hidden (no terminal), through the shell, detached or
// elevated (pkexec), and finding/killing processes by executable path.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::host {

struct ExecResult {
  std::string output;  // stdout and stderr together, in arrival order
  int exitCode = -1;   // -1 when the program never ran to completion
  Error err;           // start failure, read failure, or "exit status N"
};

// Runs program with args and waits. Empty args: `program` is a whole command
// line for ProcessExecViaCmd.
ExecResult ProcessExec(const std::string& program, const std::vector<std::string>& args);
// Runs the program file open at `fd` (checked on that descriptor, so what
// runs is what was checked) with argv and waits; argv[0] is only its name.
ExecResult ProcessExecFd(int fd, const std::vector<std::string>& argv);
// Runs "/bin/sh -c LINE" with the line handed over verbatim.
ExecResult ProcessExecViaCmd(const std::string& commandLine);
// Starts the program and lets it go; a failure to start is not reported.
void ProcessStartDetached(const std::string& program, const std::vector<std::string>& args);
// Starts the program elevated (directly when already root, else pkexec), in
// `workDir` (current directory when empty). `params` is one text split like a
// command line. Does not wait for the program; error when the start fails.
Error RunExeElevated(const std::string& program, const std::string& params, const std::string& workDir, int showCode);
// Why an elevated start failed, told from RunExeElevated's error: the user
// dismissed the prompt (pkexec's 126), polkit refused (127), or otherwise.
enum class ElevationRefusal { kOther, kCancelled, kNotAuthorised };
ElevationRefusal ElevationRefusalOf(const Error& startError);
// Where an installation puts the executable: the path its polkit action for
// the admin worker names.
std::string InstalledExecutable();
// Runs argv elevated like RunExeElevated, but waits for it and collects its
// output (pkexec's own refusal shows as exit status 126 or 127).
ExecResult ProcessExecElevated(const std::vector<std::string>& argv, const std::string& workDir);
// Ids of processes whose executable path equals `path` case-insensitively.
Result<std::vector<uint32_t>> FindProcessByExecutable(const std::string& path);
// The running executable (/proc/self/exe); empty when it cannot be read.
std::string SelfExecutable();
// Ends the process (SIGKILL; the Windows exit code 1 has no Linux counterpart).
Error TerminateProcess(uint32_t pid);

}  // namespace tessaly::host
