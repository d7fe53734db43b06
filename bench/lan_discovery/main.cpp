// One discovery against 200 box addresses answered by one testbed_box
// process: how many are found in one 2000 ms window, and when the last came.
//
// The bench moves itself into a network namespace of its own before it
// sends anything, so its broadcasts never reach a real network. Needs root
// (or run it under `unshare --net --map-root-user`).
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include "core/context.h"
#include "lan/discovery.h"
#include "support/netns.h"
#include "support/process.h"

namespace {

constexpr int kBoxes = 200;
constexpr int kRounds = 3;
constexpr auto kWindow = std::chrono::milliseconds(2000);

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("bench_lan_discovery: cannot make a private network namespace (needs root)");
    return 1;
  }
  testsupport::RunProcess({"ip", "link", "set", "lo", "up"});

  testsupport::NetnsHost host;
  std::vector<std::string> boxAddrs;
  for (int i = 0; i < kBoxes; ++i) boxAddrs.push_back("10.78.0." + std::to_string(i + 2) + "/24");
  testsupport::VethLink link(nullptr, {"10.78.0.1/24"}, &host, boxAddrs);
  if (!host.ok() || !link.ok()) {
    std::fprintf(stderr, "bench_lan_discovery: namespace setup failed: %s\n", link.error().c_str());
    return 1;
  }
  testsupport::Child box(host.wrap({testsupport::TestbedBin("box"), "--no-http"}));
  if (!testsupport::WaitUntil([&] { return box.output().find("ready") != std::string::npos; },
                              std::chrono::seconds(20))) {
    std::fprintf(stderr, "bench_lan_discovery: box did not start: %s\n", box.output().c_str());
    return 1;
  }

  std::printf("discovery of %d box addresses in one %lld ms window\n", kBoxes,
              static_cast<long long>(kWindow.count()));
  int worst = kBoxes;
  for (int round = 1; round <= kRounds; ++round) {
    std::mutex mu;
    std::set<std::string> seen;
    Clock::duration last{};
    auto start = Clock::now();
    tessaly::lan::StartUdpDiscover(tessaly::Context::withTimeout(tessaly::Context::background(), kWindow),
                                   [&](const std::string&, const std::string& remote, const std::string&,
                                       const std::string&, const std::string& token) {
                                     std::lock_guard lock(mu);
                                     if (remote.rfind("10.78.0.", 0) == 0 && !token.empty() &&
                                         seen.insert(remote).second)
                                       last = Clock::now() - start;
                                     return true;
                                   });
    size_t inTable = tessaly::lan::GetUdpDiscoverMap().size();
    std::printf("round %d: found %zu of %d (table %zu); last answer after %.1f ms\n", round, seen.size(), kBoxes,
                inTable, std::chrono::duration<double, std::milli>(last).count());
    worst = std::min(worst, static_cast<int>(seen.size()));
  }
  std::printf("worst round: %d of %d\n", worst, kBoxes);
  return worst == kBoxes ? 0 : 2;
}
