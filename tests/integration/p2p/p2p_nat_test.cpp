// Hole punching through two NATs. The test's own namespace stands for the
// internet (the broker and the STUN responder live there); the host and the
// box each sit behind a router namespace that masquerades their traffic
// with nftables:
//
//   host 192.168.61.2 -- R1 [10.81.0.2] -- internet 10.81.0.1 / 10.82.0.1 -- [10.82.0.2] R2 -- 192.168.62.2 box
//
// R2 forwards the box's control port (the box's own link to the broker), its
// web port and its echo port from the internet side, so the broker can reach
// them; UDP gets no forward at all, so the tunnel needs the punched holes.
// The assistant runs in the host namespace as a `tessaly call` session.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json_util.h"
#include "net/tcp.h"
#include "support/agent_peers.h"
#include "support/call_session.h"
#include "support/netns.h"
#include "support/p2p_peers.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Json;
using testsupport::NetnsHost;
using testsupport::RunProcess;
using testsupport::VethLink;

constexpr const char* kPassword = "Nat-p2p-Pw-never-logged";

bool runOk(const std::vector<std::string>& argv, std::string& why) {
  auto r = RunProcess(argv);
  if (r.status != 0) why += argv.back() + ": " + r.out + r.err + "\n";
  return r.status == 0;
}

// A router namespace as a home router is: forwarding on, masquerading what
// leaves by `wan`, dropping unsolicited UDP that arrives on `wan` (before it
// could pin the address a punch needs), and forwarding the given TCP ports
// that arrive on `wan` to `inside`.
bool makeRouter(const NetnsHost& r, const std::string& wan, const std::string& via, const std::string& inside,
                const std::vector<int>& tcpPorts, const std::string& rulesFile, std::string& why) {
  std::ofstream f(rulesFile);
  f << "table ip nat {\n"
       "  chain post { type nat hook postrouting priority 100; oifname \"" << wan << "\" masquerade; }\n";
  if (!tcpPorts.empty()) {
    f << "  chain pre { type nat hook prerouting priority -100; iifname \"" << wan << "\" tcp dport { ";
    for (size_t i = 0; i < tcpPorts.size(); ++i) f << (i ? ", " : "") << tcpPorts[i];
    f << " } dnat to " << inside << "; }\n";
  }
  f << "}\n"
       "table ip filter {\n"
       "  chain pre { type filter hook prerouting priority -150; iifname \"" << wan
    << "\" meta l4proto udp ct state new drop; }\n"
       "}\n";
  f.close();
  return runOk(r.wrap({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}), why) &&
         runOk(r.wrap({"ip", "route", "add", "default", "via", via}), why) && runOk(r.wrap({"nft", "-f", rulesFile}), why);
}

std::string readForward() { return testsupport::ReadFile("/proc/sys/net/ipv4/ip_forward"); }

TEST(P2PNat, ATunnelIsPunchedThroughTwoMasqueradingRouters) {
  if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";
  if (RunProcess({"nft", "--version"}).status != 0) GTEST_SKIP() << "nft missing (scripts/install-deps.sh installs nftables)";
  testsupport::TempDir dir;
  NetnsHost r1, r2, host, box;
  ASSERT_TRUE(r1.ok() && r2.ok() && host.ok() && box.ok());
  VethLink wan1(nullptr, {"10.81.0.1/24"}, &r1, {"10.81.0.2/24"});
  VethLink lan1(&r1, {"192.168.61.1/24"}, &host, {"192.168.61.2/24"});
  VethLink wan2(nullptr, {"10.82.0.1/24"}, &r2, {"10.82.0.2/24"});
  VethLink lan2(&r2, {"192.168.62.1/24"}, &box, {"192.168.62.2/24"});
  for (auto* l : {&wan1, &lan1, &wan2, &lan2}) ASSERT_TRUE(l->ok()) << l->error();
  std::string why;
  ASSERT_TRUE(runOk(host.wrap({"ip", "route", "add", "default", "via", "192.168.61.1"}), why)) << why;
  ASSERT_TRUE(runOk(box.wrap({"ip", "route", "add", "default", "via", "192.168.62.1"}), why)) << why;

  // The internet forwards between the two routers; the test reaches the
  // host's mapping through R1 (replies of those connections are not rewritten).
  const std::string forwardBefore = readForward();
  struct RestoreForward {
    std::string v;
    ~RestoreForward() {
      if (!v.empty()) RunProcess({"sysctl", "-q", "-w", "net.ipv4.ip_forward=" + v.substr(0, 1)});
    }
  } restore{forwardBefore};
  ASSERT_TRUE(runOk({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}, why)) << why;
  ASSERT_TRUE(runOk({"ip", "route", "add", "192.168.61.0/24", "via", "10.81.0.2"}, why)) << why;

  p2ptest::StunPeer stun("0.0.0.0");
  ASSERT_TRUE(stun.ok()) << stun.output();
  auto inBox = [&](const std::vector<std::string>& argv) { return box.wrap(argv); };
  p2ptest::P2PBoxPeer services({"--echo", "0.0.0.0:80", "--echo", "0.0.0.0:0"}, inBox);
  ASSERT_TRUE(services.ok()) << services.output();
  const int echoPort = services.portAfter("ECHO PORT", 1);
  p2ptest::P2PBoxPeer tunnelSide(
      {"--control", "0.0.0.0:0", "--stun", "10.82.0.1:" + std::to_string(stun.port()), "--transport", "quic"}, inBox);
  ASSERT_TRUE(tunnelSide.ok()) << tunnelSide.output();
  const int controlPort = tunnelSide.portAfter("CONTROL PORT");

  ASSERT_TRUE(makeRouter(r1, wan1.nameB(), "10.81.0.1", "", {}, dir.file("r1.nft"), why)) << why;
  ASSERT_TRUE(makeRouter(r2, wan2.nameB(), "10.82.0.1", "192.168.62.2", {controlPort, 80, echoPort},
                         dir.file("r2.nft"), why))
      << why;

  agenttest::TestCerts certs("broker.test");
  agenttest::BrokerPeer broker("10.81.0.1", certs,
                               {"--box-host", "10.82.0.2", "--device", std::string("natbox:") + kPassword,
                                "--p2p-box", "10.82.0.2:" + std::to_string(controlPort)});
  ASSERT_TRUE(broker.ok()) << broker.output();

  testsupport::CallSession s(
      testsupport::RunOptions{
          dir.path(), agenttest::AgentSessionEnv(dir, certs, "10.81.0.1", "10.81.0.1:" + std::to_string(stun.port()))},
      host.pid());
  const int localPort = 18461;
  const std::string local = "192.168.61.2:" + std::to_string(localPort);
  ASSERT_EQ(s.call("setAgent", Json{{"deviceId", "natbox"}, {"deviceKey", kPassword}, {"localIp", "192.168.61.2"},
                                    {"localPort", localPort}, {"remotePort", echoPort}})["code"],
            0);
  Json started = s.call("startAgent", Json{{"deviceId", "natbox"}});
  ASSERT_EQ(started["code"], 0) << started.dump() << s.errors() << broker.output();

  auto echoOnce = [&](const std::string& data) {
    auto c = tessaly::net::DialTcp(local, 10s);
    if (!c.ok()) return "dial failed: " + c.err.text();
    c.value->setReadDeadline(tessaly::net::deadlineIn(90s));
    std::string back = agenttest::EchoThrough(c.value, data);
    c.value->close();
    return back;
  };
  auto log = [&] { return testsupport::ReadFile(dir.file("logs/tessaly.log")); };

  EXPECT_EQ(echoOnce("relayed"), "relayed");
  const std::string relayed = "closed natbox " + std::to_string(echoPort) + " ";
  EXPECT_TRUE(broker.waitForLine(relayed + "up=7 down=7", 10s)) << broker.output();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log().find("[p2p] stop p2p check") != std::string::npos; }, 40s))
      << log();
  ASSERT_NE(log().find("[p2p] p2p ready"), std::string::npos) << log() << tunnelSide.output();

  // Each side learnt the other's router address, not its private one.
  EXPECT_NE(log().find("[p2p] my pub IP: 10.81.0.2:"), std::string::npos) << log();
  EXPECT_NE(log().find("[p2p] p2p method: p2p 0.0.0.0:"), std::string::npos) << log();
  EXPECT_NE(log().find(" 10.82.0.2:"), std::string::npos) << log();
  EXPECT_NE(tunnelSide.output().find(R"("pubAddr":"10.81.0.2:)"), std::string::npos) << tunnelSide.output();
  EXPECT_NE(tunnelSide.output().find("PUNCH OK"), std::string::npos) << tunnelSide.output();

  const std::string payload = agenttest::RandomBytes(1 << 20, 12);
  EXPECT_TRUE(echoOnce(payload) == payload);
  EXPECT_EQ(tunnelSide.countLines("REQUEST tcp 127.0.0.1:" + std::to_string(echoPort)), 1) << tunnelSide.output();
  EXPECT_EQ(broker.countLines(relayed), 1) << broker.output();

  tunnelSide.kill();
  EXPECT_EQ(echoOnce("after"), "after");
  EXPECT_TRUE(broker.waitForLine(relayed + "up=5 down=5", 10s)) << broker.output();
  EXPECT_NE(log().find("p2p or lan fail, switch to normal mode: p2p"), std::string::npos) << log();
  EXPECT_EQ(log().find(kPassword), std::string::npos) << "the device key reached the log";
  EXPECT_EQ(s.call("stopAgent", Json{{"deviceId", "natbox"}})["code"], 0);
}

}  // namespace
