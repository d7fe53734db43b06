/*
 * Runs the executable's call mode as a child process. Its standard input and output are pipes, and
 * its standard error goes to a temporary file. call writes one [id, cmd, params] line, then reads
 * output into pending_ until a line with the matching id arrives. finish closes input and reaps
 * the child; the destructor kills the child's process group and removes the error file. Lines with
 * other ids are discarded, so calls must be made one at a time.
 */
#include "support/call_session.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace testsupport {

CallSession::CallSession(const RunOptions& opt, pid_t netnsHolder, const std::string& program) {
  // A session that died must fail its call, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/call-err-XXXXXX");
  std::vector<char> name(t.begin(), t.end());
  name.push_back('\0');
  int err = mkostemp(name.data(), O_CLOEXEC);
  errPath_ = name.data();
  int toChild[2], fromChild[2];
  // On failure pid_, in_ and out_ stay -1, so call returns null and finish returns -1.
  if (err < 0 || pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own lets the destructor's kill of -pid_ reach anything the session started.
    setpgid(0, 0);
    // dup2 clears close-on-exec on the target, so only descriptors 0, 1 and 2 survive the exec.
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    dup2(err, 2);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(127);
    if (netnsHolder > 0) {
      std::string ns = "/proc/" + std::to_string(netnsHolder) + "/ns/net";
      int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      // Exit code 126 marks a failed namespace join, and 127 a failed chdir or exec.
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
    }
    for (const auto& [k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
    std::string bin = program.empty() ? TessalyBin() : program;
    execl(bin.c_str(), bin.c_str(), "call", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  ::close(err);
  in_ = toChild[1];
  out_ = fromChild[0];
}

CallSession::~CallSession() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (!errPath_.empty()) std::remove(errPath_.c_str());
}

tessaly::Json CallSession::call(const std::string& cmd, const tessaly::Json& params,
                                std::chrono::milliseconds timeout) {
  if (in_ < 0 || out_ < 0) return nullptr;
  // Ids start at 1 and rise with each call, so every answer can be matched to its request.
  int id = nextId_++;
  std::string line = tessaly::Json::array({id, cmd, params}).dump() + "\n";
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string answer = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      auto j = tessaly::Json::parse(answer, nullptr, false);
      // Unparsable lines and answers to other ids are dropped. Only the "answer" member of the
      // match is returned.
      if (j.is_object() && j.value("id", tessaly::Json()) == id) return j["answer"];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or interruption loops back, where the deadline is checked again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // A read of 0 means the child closed its output, so no answer can come.
    if (n <= 0) return nullptr;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int CallSession::finish(std::chrono::milliseconds timeout) {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // Death by a signal gives -1, the same as a timeout.
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Answers written after our last call are read, so the child never blocks on a full pipe.
    char buf[4096];
    pollfd p{out_, POLLIN, 0};
    // Output is drained and thrown away; after end of file, read returns 0 at once, and the sleep
    // keeps the loop from spinning.
    if (::poll(&p, 1, 20) > 0 && ::read(out_, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool WaitForLogLine(const TempDir& dir, const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return ReadFile(dir.file("logs/tessaly.log")).find(needle) != std::string::npos; }, timeout);
}

}  // namespace testsupport
