// Elevation: run directly when already root, otherwise through pkexec. The
// program keeps the working directory and the desktop session's variables,
// which pkexec would otherwise drop.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/settings.h"
#include "host/process.h"
#include "host/process_spawn.h"

extern char** environ;

namespace tessaly::host {

namespace {

// What an elevated copy of us needs to show a window, speak the user's
// language and read the same settings.
bool passThrough(const std::string& name) {
  static const char* const kNames[] = {
      "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
      "LANG",    "LC_ALL",     "LC_MESSAGES",     "TMPDIR"};
  for (const char* n : kNames)
    if (name == n) return true;
  return name.rfind("TESSALY_", 0) == 0;
}

std::vector<std::string> sessionAssignments() {
  std::vector<std::string> out;
  bool haveSettings = false;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (!passThrough(name)) continue;
    if (name == "TESSALY_SETTINGS") haveSettings = true;
    out.push_back(kv);
  }
  // Root's home has no settings of its own: point it at the file we read.
  std::string path = Settings::get().path();
  if (!haveSettings && !path.empty() && std::filesystem::exists(path)) out.push_back("TESSALY_SETTINGS=" + path);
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
  std::vector<std::string> argv{pkexec, "env"};
  if (!workDir.empty()) argv.push_back("--chdir=" + workDir);
  for (auto& kv : sessionAssignments()) argv.push_back(std::move(kv));
  argv.push_back(absoluteProgram(program));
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
      if (code == 126) return Error("elevation declined: pkexec exit status 126");
      if (code == 127) return Error("elevation not authorized: pkexec exit status 127");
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
