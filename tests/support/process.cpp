/*
 * Runs programs for tests by fork and exec, each in its own process group. Standard streams go to
 * temporary files rather than pipes, so a chatty child never blocks on a full pipe. RunProcess
 * waits with a time-out and then collects the files. Child runs in the background, its log
 * readable at any time through output(), and it is killed with its whole group on destruction.
 * TempDir, WaitUntil and the file helpers support both.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Root processes started by tests (as root, so they take the tests'
// settings) log into the working folder's "logs", next to the other logs a
// test reads, instead of the machine's root log folder. Set when the test
// program starts, before any task runs.
[[maybe_unused]] const bool kRootLogsHere = [] {
  // The overwrite flag is 0, so a TESSALY_ROOT_LOG_DIR already in the environment wins.
  setenv("TESSALY_ROOT_LOG_DIR", "logs", 0);
  return true;
}();

}  // namespace

namespace testsupport {

namespace {

std::string makeTemp(const std::string& stem) {
  std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/") + stem + "XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  // mkstemp creates the file. It is closed here and later reopened by name without O_CREAT, so it
  // must already exist.
  int fd = mkstemp(buf.data());
  if (fd >= 0) close(fd);
  return buf.data();
}

pid_t spawn(const std::vector<std::string>& argv, const RunOptions& opt, int inFd, int outFd, int errFd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Its own process group lets kill(-pid) reach everything the program starts.
  setpgid(0, 0);
  if (inFd >= 0) dup2(inFd, 0);
  dup2(outFd, 1);
  dup2(errFd, 2);
  // Descriptors beyond the standard three are closed so a child never keeps a test's pipe ends
  // open, such as NetnsHost's hold pipe.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(127);
  for (const auto& [k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Exit status 127 marks a failed chdir or exec.
  _exit(127);
}

// A child ended by a signal counts as -1, the same as one that timed out.
int decodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

}  // namespace

RunResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opt) {
  std::string outPath = makeTemp("run-out"), errPath = makeTemp("run-err"), inPath = makeTemp("run-in");
  WriteFile(inPath, opt.input);
  int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(outPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int err = open(errPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  pid_t pid = spawn(argv, opt, in, out, err);
  close(in);
  close(out);
  close(err);
  RunResult r;
  auto until = std::chrono::steady_clock::now() + opt.timeout;
  int st = 0;
  for (;;) {
    // Polls every 5 ms. On time-out the group and the child are killed and reaped, and status
    // stays -1.
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      r.status = decodeStatus(st);
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  std::remove(inPath.c_str());
  return r;
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& opt) {
  logPath_ = makeTemp("child-log");
  int out = open(logPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = spawn(argv, opt, in, out, out);
  close(out);
  close(in);
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (!logPath_.empty()) std::remove(logPath_.c_str());
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }
Child& Child::operator=(Child&& o) noexcept {
  // Swapping hands the moved-from object this one's old process and log, which its destructor then
  // kills and removes.
  std::swap(pid_, o.pid_);
  std::swap(status_, o.status_);
  std::swap(reaped_, o.reaped_);
  std::swap(logPath_, o.logPath_);
  return *this;
}

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  // Reaping here records the status once. Later calls and kill() then see reaped_ and leave the
  // pid alone, since another process may have taken it.
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = decodeStatus(st);
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (WaitUntil([&] { return !running(); }, timeout)) return status_;
  return -1;
}

void Child::kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string Child::output() const { return ReadFile(logPath_); }

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The predicate runs before the clock is checked, so even a zero time-out tests it once.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TempDir::TempDir() {
  std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/tessaly-test-XXXXXX");
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  // If mkdtemp fails, path_ is empty and the destructor removes nothing.
  path_ = mkdtemp(buf.data()) ? buf.data() : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string TessalyBin() { return TESSALY_BIN; }
std::string TestbedBin(const std::string& name) { return std::string(TESSALY_BUILD_DIR) + "/testbed/testbed_" + name; }

}  // namespace testsupport
