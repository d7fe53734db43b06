// Elevation: run directly when already root, otherwise through pkexec. The
// installed executable is handed to pkexec as it is, so that pkexec finds the
// package's polkit action for that path and its prompt names the assistant.
// Any other program (a build tree, a downloaded update) goes through env,
// which keeps the working directory and the variables that reach the user's
// display and language; root's settings are root's own (see core/root_trust.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/process.h"
#include "host/process_spawn.h"

extern char** environ;

namespace tessaly::host {

namespace {

constexpr const char* kDeclined = "elevation declined: pkexec exit status 126";
constexpr const char* kNotAuthorized = "elevation not authorized: pkexec exit status 127";

// What an elevated copy of us needs to reach the user's display and speak
// the user's language. Nothing that decides what root runs or where it
// writes: no settings, no TMPDIR, no runtime folder, no bus address (a D-Bus
// "unixexec:" address names a program to run).
bool passThrough(const std::string& name) {
  static const char* const kNames[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "LANG", "LC_ALL", "LC_MESSAGES"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

// A locale name such as zh_CN.UTF-8; a path would make the C library load
// the user's own locale files into root.
bool plainValue(const std::string& name, const std::string& value) {
  if (name.rfind("LC_", 0) != 0 && name != "LANG") return true;
  for (unsigned char c : value)
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-' && c != '@') return false;
  return true;
}

std::vector<std::string> sessionAssignments() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (passThrough(name) && plainValue(name, kv.substr(eq + 1))) out.push_back(kv);
  }
  return out;
}

std::string currentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string absoluteProgram(const std::string& program) {
  if (program.find('/') == std::string::npos || program[0] == '/') return program;
  return (std::filesystem::path(currentDir()) / program).lexically_normal().string();
}

std::vector<std::string> pkexecArgv(const std::string& pkexec, const std::string& program,
                                    const std::vector<std::string>& args, const std::string& workDir) {
  std::string exe = absoluteProgram(program);
  if (exe == InstalledExecutable()) {
    // The action passes the display on (allow_gui); root starts in its own home.
    std::vector<std::string> argv{pkexec, exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> argv{pkexec, "env"};
  if (!workDir.empty()) argv.push_back("--chdir=" + workDir);
  for (auto& kv : sessionAssignments()) argv.push_back(std::move(kv));
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string commOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

std::string InstalledExecutable() { return TESSALY_INSTALLED_EXE; }

ElevationRefusal ElevationRefusalOf(const Error& startError) {
  if (startError.text() == kDeclined) return ElevationRefusal::kCancelled;
  if (startError.text() == kNotAuthorized) return ElevationRefusal::kNotAuthorised;
  return ElevationRefusal::kOther;
}

Error StartViaPkexec(const std::string& pkexec, const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir, std::chrono::milliseconds decideWithin) {
  auto pid = SpawnProcess(pkexecArgv(pkexec, program, args, workDir), {});
  if (pid.err) return pid.err;
  // pkexec replaces itself with the program once the user agreed; until then
  // the process still carries pkexec's name.
  std::string waitingName = std::filesystem::path(pkexec).filename().string().substr(0, 15);
  auto until = std::chrono::steady_clock::now() + decideWithin;
  for (;;) {
    int st = 0;
    pid_t w = waitpid(pid.value, &st, WNOHANG);
    if (w == pid.value) {
      int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      if (code == 126) return Error(kDeclined);
      if (code == 127) return Error(kNotAuthorized);
      return {};
    }
    if (w < 0 && errno != EINTR) return Error::fromErrno("wait pkexec", errno);
    std::string comm = commOf(pid.value);
    if (!comm.empty() && comm != waitingName) break;
    if (std::chrono::steady_clock::now() > until) {
      ReapInBackground(pid.value);
      return Error("elevation prompt not answered");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReapInBackground(pid.value);
  return {};
}

Error RunExeElevated(const std::string& program, const std::string& params, const std::string& workDir,
                     int /*showCode: windows are the program's own business here*/) {
  auto args = SplitCommandLine(params);
  if (args.err) return args.err;
  std::string dir = workDir.empty() ? currentDir() : workDir;
  if (geteuid() != 0) return StartViaPkexec("pkexec", program, args.value, dir);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.value.begin(), args.value.end());
  auto pid = SpawnProcess(argv, {.workDir = dir});
  if (pid.err) return pid.err;
  ReapInBackground(pid.value);
  return {};
}

ExecResult ProcessExecElevated(const std::vector<std::string>& argv, const std::string& workDir) {
  if (argv.empty()) return ExecResult{.err = Error("exec: no command")};
  std::string dir = workDir.empty() ? currentDir() : workDir;
  if (geteuid() == 0) return RunAndCollect(argv, dir);
  return RunAndCollect(pkexecArgv("pkexec", argv[0], {argv.begin() + 1, argv.end()}, dir), "");
}

}  // namespace tessaly::host
