// Forwarded bulk throughput of one port mapping in mode "p2p" against mode
// "normal", on the same loopback chain:
//   normal: client -> agent (tessaly call) -TLS-> testbed broker -> box echo port
//   p2p:    client -> agent (tessaly call) -QUIC tunnel-> box's P2P side -> box echo port
// Each run sends N MiB through the mapping while reading the echo back, and
// counts the payload once; the best of three runs is printed with the ratio.
//
// Run inside a private network namespace:
//   unshare --net -- sh -c 'ip link set lo up; build/ci/bench/bench_p2p_forward [--mib N]'
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "net/tcp.h"
#include "support/agent_peers.h"
#include "support/call_session.h"
#include "support/p2p_peers.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessaly::Json;
namespace net = tessaly::net;

constexpr const char* kPassword = "bench-p2p-pw";

// MiB/s of `mib` MiB echoed through the mapping, or 0 on a failure.
double echoMiBps(const std::string& addr, size_t mib) {
  auto c = net::DialTcp(addr, 10s);
  if (!c.ok()) return 0;
  const size_t total = mib << 20;
  std::string chunk = agenttest::RandomBytes(1 << 16, 5);
  const auto start = Clock::now();
  auto writing = std::async(std::launch::async, [&] {
    for (size_t sent = 0; sent < total; sent += chunk.size())
      if (!c.value->write(chunk).ok()) return false;
    return true;
  });
  size_t got = 0;
  std::vector<char> buf(1 << 16);
  c.value->setReadDeadline(net::deadlineIn(300s));
  while (got < total) {
    auto r = c.value->read(buf.data(), buf.size());
    if (r.err) break;
    got += r.value;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const bool wrote = writing.get();
  c.value->close();
  if (!wrote || got < total) return 0;
  return static_cast<double>(total) / 1048576.0 / secs;
}

// One device in one session: the first connection goes through the broker and
// starts the P2P attempt; measured once the attempt has ended with `awaited`.
double measure(const std::string& brokerIp, const std::vector<std::string>& brokerArgs, const std::string& stun,
               int echoPort, int localPort, const std::string& awaited, size_t mib) {
  agenttest::TestCerts certs("broker.test");
  agenttest::BrokerPeer broker(brokerIp, certs, brokerArgs);
  if (!broker.ok()) {
    std::fprintf(stderr, "broker: %s\n", broker.output().c_str());
    return 0;
  }
  testsupport::TempDir dir;
  testsupport::CallSession s(dir.path(), agenttest::AgentSessionEnv(dir, certs, brokerIp, stun));
  s.call("setAgent", Json{{"deviceId", "benchbox"}, {"deviceKey", kPassword}, {"localIp", "127.0.0.1"},
                          {"localPort", localPort}, {"remotePort", echoPort}});
  if (s.call("startAgent", Json{{"deviceId", "benchbox"}})["code"] != 0) return 0;
  const std::string addr = "127.0.0.1:" + std::to_string(localPort);
  echoMiBps(addr, 1);
  if (!testsupport::WaitForLogLine(dir, "[p2p] stop p2p check", 60s) ||
      !testsupport::WaitForLogLine(dir, awaited, 60s)) {
    std::fprintf(stderr, "the P2P attempt did not end with \"%s\"\n", awaited.c_str());
    return 0;
  }
  double best = 0;
  for (int i = 0; i < 3; ++i) best = std::max(best, echoMiBps(addr, mib));
  s.call("stopAgent", Json{{"deviceId", "benchbox"}});
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--mib") mib = static_cast<size_t>(std::atol(argv[i + 1]));

  p2ptest::StunPeer stun;
  p2ptest::P2PBoxPeer services({"--echo", "127.0.0.1:80", "--echo", "127.0.0.1:0"});
  p2ptest::P2PBoxPeer tunnelSide({"--control", "127.0.0.1:0", "--stun", stun.addr(), "--transport", "quic"});
  if (!stun.ok() || !services.ok() || !tunnelSide.ok()) {
    std::fprintf(stderr, "peers did not start (port 80 must be free)\n%s%s", services.output().c_str(),
                 tunnelSide.output().c_str());
    return 1;
  }
  const int echoPort = services.portAfter("ECHO PORT", 1);
  const std::string device = std::string("benchbox:") + kPassword;

  // Normal: the broker cannot reach a P2P side, so the device stays relayed.
  const double normal =
      measure("127.0.0.71", {"--device", device}, stun.addr(), echoPort, 17671, ">> timeout in p2p prepare", mib);
  const double p2p = measure("127.0.0.72",
                             {"--device", device, "--p2p-box",
                              "127.0.0.1:" + std::to_string(tunnelSide.portAfter("CONTROL PORT"))},
                             stun.addr(), echoPort, 17672, "[p2p] p2p ready", mib);
  std::printf("forwarded echo of %zu MiB, best of 3 (MiB/s of payload):\n", mib);
  std::printf("  mode normal (broker, TLS) %8.1f\n", normal);
  std::printf("  mode p2p (QUIC + yamux)   %8.1f\n", p2p);
  std::printf("  ratio p2p / normal        %8.2f\n", normal > 0 ? p2p / normal : 0.0);
  return normal > 0 && p2p > 0 ? 0 : 1;
}
