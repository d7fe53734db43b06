/*
 * Starts child programs with posix_spawn. Each child gets input from /dev/null, the chosen output,
 * default signals, and no inherited descriptors beyond the standard three (plus 3 when it runs an
 * open file). RunAndCollect joins stdout and stderr in one pipe, reads it to end of file, then
 * waits for the exit and turns failures into ExecResult errors; the exec helpers build argv for
 * it. Detached starts are reaped on a background task, so they leave no zombie.
 */
#include "host/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/task.h"
#include "host/process_spawn.h"

extern char** environ;

namespace tessaly::host {

namespace {

// The descriptor a program started from an open file is run through.
constexpr int kExecFdSlot = 3;
// Must name kExecFdSlot. The path is resolved in the child after the file actions, so it refers to
// the child's own descriptor 3.
constexpr const char* kExecFdPath = "/proc/self/fd/3";

Error startError(const std::string& program, int err) { return Error::fromErrno("exec " + program, err); }

// Owns the spawn file-action list for one call and destroys it on every return path of
// SpawnProcess.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    // Children start with a clean signal state: our threads may block
    // signals or ignore SIGPIPE, and tools expect the defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The pointers borrow argv's strings, so argv must outlive the result; the trailing null ends the
// list, as exec requires.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Returns 0 once pid is reaped, or the errno of waitpid otherwise, and retries interrupted waits.
int waitExit(pid_t pid, int* status) {
  for (;;) {
    pid_t w = waitpid(pid, status, 0);
    if (w == pid) return 0;
    if (w < 0 && errno != EINTR) return errno;
  }
}

// Resets to -1, so closing twice is harmless.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string signalName(int sig) {
  std::string s = strsignal(sig);
  // Lowers only the first letter of the system description, so "Killed" becomes "killed" in
  // "signal: killed".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Result<pid_t> SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  if (argv.empty() || argv[0].empty()) return Error("exec: no command");
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (opt.outFd >= 0) {
    posix_spawn_file_actions_adddup2(fa.get(), opt.outFd, 1);
    posix_spawn_file_actions_adddup2(fa.get(), opt.outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    // Without outFd both streams go to /dev/null: 1 is opened, then 2 is copied from it.
    posix_spawn_file_actions_adddup2(fa.get(), 1, 2);
  }
  // Only the three standard streams reach the child, whatever other parts
  // of the process opened without close-on-exec.
  if (opt.execFd >= 0) posix_spawn_file_actions_adddup2(fa.get(), opt.execFd, kExecFdSlot);
  // With execFd the close starts at 4, so the copied descriptor 3 survives.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), opt.execFd >= 0 ? kExecFdSlot + 1 : 3);
  if (!opt.workDir.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), opt.workDir.c_str());
  SpawnAttr attr;
  auto args = cArgv(argv);
  pid_t pid = -1;
  int rc = opt.execFd >= 0 ? posix_spawn(&pid, kExecFdPath, fa.get(), attr.get(), args.data(), environ)
                           : posix_spawnp(&pid, argv[0].c_str(), fa.get(), attr.get(), args.data(), environ);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return startError(argv[0], rc);
  return pid;
}

void ReapInBackground(pid_t pid) {
  goTask("reap", [pid] {
    int st = 0;
    waitExit(pid, &st);
  });
}

ExecResult RunAndCollect(const std::vector<std::string>& argv, const std::string& workDir, int execFd) {
  ExecResult r;
  int fds[2];
  // Close-on-exec, so children started meanwhile by other tasks do not hold
  // our write end open and delay the end of output.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.err = Error::fromErrno("pipe", errno);
    return r;
  }
  int readFd = fds[0], writeFd = fds[1];
  auto pid = SpawnProcess(argv, {.workDir = workDir, .outFd = writeFd, .execFd = execFd});
  // The parent's write end must be closed before reading, or read would never see end of file once
  // the child exits.
  closeFd(writeFd);
  if (pid.err) {
    closeFd(readFd);
    r.err = pid.err;
    return r;
  }
  char buf[8192];
  Error readErr;
  for (;;) {
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    readErr = Error::fromErrno("read output", errno);
    break;
  }
  closeFd(readFd);
  int st = 0;
  // The wait happens only after end of file, so the child is never left blocked on a full pipe.
  if (int e = waitExit(pid.value, &st)) {
    r.err = Error::fromErrno("wait", e);
    return r;
  }
  if (WIFEXITED(st)) {
    r.exitCode = WEXITSTATUS(st);
    // A read failure outranks a non-zero exit status; a death by signal leaves exitCode at -1.
    if (readErr)
      r.err = readErr;
    else if (r.exitCode != 0)
      r.err = Error("exit status " + std::to_string(r.exitCode));
  } else {
    r.exitCode = -1;
    r.err = readErr ? readErr : Error("signal: " + signalName(WTERMSIG(st)));
  }
  return r;
}

ExecResult ProcessExec(const std::string& program, const std::vector<std::string>& args) {
  if (args.empty()) return ProcessExecViaCmd(program);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunAndCollect(argv, "");
}

ExecResult ProcessExecFd(int fd, const std::vector<std::string>& argv) {
  if (fd < 0 || argv.empty()) {
    ExecResult r;
    r.err = Error("exec: no program");
    return r;
  }
  // The child's copy is made by dup2 into slot 3, which would keep
  // close-on-exec were the descriptor already 3.
  int use = fd;
  if (fd == kExecFdSlot) use = ::fcntl(fd, F_DUPFD_CLOEXEC, kExecFdSlot + 1);
  if (use < 0) {
    ExecResult r;
    r.err = Error::fromErrno("dup", errno);
    return r;
  }
  ExecResult r = RunAndCollect(argv, "", use);
  // Only the temporary duplicate is closed; the caller's fd stays open.
  if (use != fd) ::close(use);
  return r;
}

ExecResult ProcessExecViaCmd(const std::string& commandLine) {
  return RunAndCollect({"/bin/sh", "-c", commandLine}, "");
}

void ProcessStartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = SpawnProcess(argv, {});
  // A failed start is dropped without a report; a started child is reaped in the background.
  if (pid.ok()) ReapInBackground(pid.value);
}

Result<std::vector<std::string>> SplitCommandLine(const std::string& params) {
  std::vector<std::string> out;
  // Blank text gives an empty list without calling glib, which reports empty input as an error.
  if (params.find_first_not_of(" \t\r\n") == std::string::npos) return out;
  gint argc = 0;
  gchar** argv = nullptr;
  GError* gerr = nullptr;
  if (!g_shell_parse_argv(params.c_str(), &argc, &argv, &gerr)) {
    Error e(std::string("parse parameters: ") + (gerr ? gerr->message : "bad quoting"));
    if (gerr) g_error_free(gerr);
    return e;
  }
  // Each argument is copied before g_strfreev frees glib's array.
  for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  g_strfreev(argv);
  return out;
}

}  // namespace tessaly::host
