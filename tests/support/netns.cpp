/*
 * Builds network namespaces, each held open by a forked child blocked on a pipe, and veth pairs
 * that join them. Commands reach a namespace through nsenter on the holder's pid. Closing the pipe
 * and killing the holder tears the namespace down. VethLink keeps its host pointer for its
 * destructor, so that host has to still exist when the link is destroyed.
 */
#include "support/netns.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace testsupport {

namespace {
// Numbers each VethLink in this process so that no two links share a name, even when they are made
// from several threads.
std::atomic<int> linkCounter{0};

RunResult runIn(const NetnsHost* h, const std::vector<std::string>& argv) {
  return h ? h->run(argv) : RunProcess(argv);
}
}  // namespace

bool CanUseNetns() { return geteuid() == 0; }

NetnsHost::NetnsHost() {
  int ready[2], hold[2];
  if (pipe(ready) != 0) return;
  if (pipe(hold) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_t pid = fork();
  // The child unshares the network namespace, reports 'y' or 'n' on the ready pipe, then blocks
  // reading the hold pipe. PR_SET_PDEATHSIG kills it if the test process dies first.
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    // Closing its own copy of the hold write end is what lets read() see end of file once the
    // parent closes the other copy.
    close(hold[1]);
    char status = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    if (write(ready[1], &status, 1) != 1) _exit(1);
    close(ready[1]);
    char c;
    // Hold the namespace until the parent closes its end (or dies).
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // With the child's ends closed here, a child that dies before writing makes read() return 0
  // instead of blocking.
  close(ready[1]);
  close(hold[0]);
  char status = 'n';
  if (pid < 0 || read(ready[0], &status, 1) != 1 || status != 'y') {
    close(ready[0]);
    close(hold[1]);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return;
  }
  close(ready[0]);
  // pid_ is set before run(), since wrap() builds the nsenter command from it.
  pid_ = pid;
  holdFd_ = hold[1];
  run({"ip", "link", "set", "lo", "up"});
}

NetnsHost::~NetnsHost() {
  if (holdFd_ >= 0) close(holdFd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> NetnsHost::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"nsenter", "-t", std::to_string(pid_), "-n", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

RunResult NetnsHost::run(const std::vector<std::string>& argv) const { return RunProcess(wrap(argv)); }

VethLink::VethLink(const NetnsHost* a, const std::vector<std::string>& aAddrs, const NetnsHost* b,
                   const std::vector<std::string>& bAddrs)
    : a_(a) {
  int n = linkCounter++;
  // The pid remainder and the counter keep names such as "va34567x2" distinct across test
  // processes and short, within Linux's 15-character limit for interface names.
  std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(n);
  nameA_ = "va" + tag;
  nameB_ = "vb" + tag;
  auto fail = [&](const RunResult& r, const std::string& what) {
    error_ = what + ": " + r.out + r.err;
    return false;
  };
  auto setup = [&]() -> bool {
    // Created in our namespace, then each end moved where it belongs.
    auto r = RunProcess({"ip", "link", "add", nameA_, "type", "veth", "peer", "name", nameB_});
    if (r.status != 0) return fail(r, "ip link add");
    if (a) {
      r = RunProcess({"ip", "link", "set", nameA_, "netns", std::to_string(a->pid())});
      if (r.status != 0) return fail(r, "move A");
    }
    if (b) {
      r = RunProcess({"ip", "link", "set", nameB_, "netns", std::to_string(b->pid())});
      if (r.status != 0) return fail(r, "move B");
    }
    // Addresses and link-up run in the namespace that now owns each end, since after the move the
    // device name is only visible there.
    for (const auto& addr : aAddrs) {
      r = runIn(a, {"ip", "addr", "add", addr, "dev", nameA_});
      if (r.status != 0) return fail(r, "addr A " + addr);
    }
    for (const auto& addr : bAddrs) {
      r = runIn(b, {"ip", "addr", "add", addr, "dev", nameB_});
      if (r.status != 0) return fail(r, "addr B " + addr);
    }
    r = runIn(a, {"ip", "link", "set", nameA_, "up"});
    if (r.status != 0) return fail(r, "up A");
    r = runIn(b, {"ip", "link", "set", nameB_, "up"});
    if (r.status != 0) return fail(r, "up B");
    return true;
  };
  ok_ = setup();
}

VethLink::~VethLink() {
  // Deleting one end deletes the pair; a namespace already gone took it along.
  runIn(a_, {"ip", "link", "del", nameA_});
}

}  // namespace testsupport
