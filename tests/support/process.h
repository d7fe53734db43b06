#pragma once
// Test helpers for running real processes: one-shot runs with captured
// output, and background children that are killed when the test ends.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed / not started
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd;                           // empty: current directory
  std::map<std::string, std::string> env;    // added to (or replacing in) the environment
  std::string input;                         // written to standard input, then closed
  std::chrono::milliseconds timeout{60000};  // the child is killed after this
};

// Runs argv[0] with argv and waits for it.
RunResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opt = {});

// A child running in the background; SIGKILLed (with its process group) on destruction.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const RunOptions& opt = {});
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for exit; returns the status or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  void kill(int sig = 9);
  // Output written so far (stdout and stderr together, in a file).
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string logPath_;
};

// Polls pred every 20 ms until it holds or the time passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A fresh folder removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Absolute paths of built programs.
std::string TessalyBin();
std::string TestbedBin(const std::string& name);

}  // namespace testsupport
