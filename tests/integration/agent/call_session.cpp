/*
 * Runs `tessaly call` as a child process joined by two pipes. Each call writes `[id, cmd, params]`
 * as one line to the child's standard input and waits on cv_. A reader thread splits the child's
 * output into lines and files each line's "answer" under its "id" in answers_, which wakes that
 * call. finish closes the input so the child can end, then reaps it; the destructor kills the
 * process group if it outlives 20 s.
 */
#include "integration/agent/call_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/process.h"

namespace testsupport {

CallSession::CallSession(const std::string& cwd, const std::map<std::string, std::string>& env) {
  int in[2], out[2];
  // If this fails, pid_ and inFd_ stay -1, so call returns null and finish returns -1.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  const std::string bin = TessalyBin();
  pid_ = fork();
  if (pid_ == 0) {
    // With its own process group, the child and anything it starts can be killed together through
    // -pid_.
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    // dup2 clears close-on-exec for fds 0 and 1, so the child keeps only those pipe ends plus its
    // inherited stderr.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execl(bin.c_str(), bin.c_str(), "call", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop the child's ends; otherwise the reader would never see EOF on out.
  close(in[0]);
  close(out[1]);
  inFd_ = in[1];
  outFd_ = out[0];
  reader_ = std::thread([this] { readAnswers(); });
}

CallSession::~CallSession() {
  if (pid_ > 0) {
    if (finish(std::chrono::seconds(20)) < 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  // The reader ends on EOF, which comes only once the child is gone.
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
}

void CallSession::readAnswers() {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(outFd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // A partial last line stays in buf until a later read brings its newline.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto j = tessaly::Json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("id")) continue;
      std::lock_guard lock(mu_);
      answers_[j["id"].is_string() ? j["id"].get<std::string>() : j["id"].dump()] = j["answer"];
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // ended_ wakes waiting calls at once instead of letting them run out their timeout.
  ended_ = true;
  cv_.notify_all();
}

tessaly::Json CallSession::call(const std::string& cmd, const tessaly::Json& params,
                                std::chrono::milliseconds timeout) {
  if (inFd_ < 0) return nullptr;
  // Ids run c1, c2, and so on, unique within a session.
  const std::string id = "c" + std::to_string(++nextId_);
  const std::string line = tessaly::Json::array({id, cmd, params}).dump() + "\n";
  if (::write(inFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
  std::unique_lock lock(mu_);
  // The predicate is checked under mu_, so an answer filed before the wait begins is still seen.
  cv_.wait_for(lock, timeout, [&] { return ended_ || answers_.count(id) > 0; });
  auto it = answers_.find(id);
  return it == answers_.end() ? tessaly::Json() : it->second;
}

int CallSession::finish(std::chrono::milliseconds timeout) {
  if (inFd_ >= 0) {
    close(inFd_);
    inFd_ = -1;
  }
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  // It polls every 20 ms. The result is -1 on timeout or on death by signal, and -1 on any call
  // after the child was reaped.
  while (std::chrono::steady_clock::now() < until) {
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace testsupport
