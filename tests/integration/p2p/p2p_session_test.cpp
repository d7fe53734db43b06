// P2P routes as an administrator gets them: one `tessaly call` session maps
// a box port, the first connection goes through the testbed broker, and the
// attempt it starts moves later connections to the LAN or to a QUIC tunnel.
#include <gtest/gtest.h>

#include "core/json_util.h"
#include "net/tcp.h"
#include "support/agent_peers.h"
#include "support/box_peer.h"
#include "support/call_session.h"
#include "support/p2p_peers.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Json;
using testsupport::CallSession;

// The device key goes into every mapping and into the broker's `--device` entry, so each test can
// check that it never reaches the session log.
constexpr const char* kPassword = "Sess-p2p-Pw-never-logged";

// Returns the dial error as text instead of failing, so a broken route shows up in the EXPECT_EQ
// message; the 90 s read deadline leaves room for the large payloads echoed later.
std::string echoOnce(const std::string& addr, const std::string& data) {
  auto c = tessaly::net::DialTcp(addr, 10s);
  if (!c.ok()) return "dial failed: " + c.err.text();
  c.value->setReadDeadline(tessaly::net::deadlineIn(90s));
  std::string back = agenttest::EchoThrough(c.value, data);
  c.value->close();
  return back;
}

Json mapping(const std::string& id, int localPort, int remotePort) {
  return Json{{"deviceId", id}, {"deviceKey", kPassword}, {"localIp", "127.0.0.1"}, {"localPort", localPort},
              {"remotePort", remotePort}};
}

TEST(P2PSession, ABoxOnTheLanTakesLaterConnectionsStraight) {
  if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";
  if (!lantest::PrivateNamespaceHere()) GTEST_SKIP() << "discovery runs in a private network namespace only";
  lantest::BoxPeer lanBox(61, {2});
  ASSERT_TRUE(lanBox.ok()) << lanBox.error();
  const std::string boxIp = lanBox.boxIp();
  const std::string user = lanBox.username(boxIp);
  // The echo service runs inside lanBox's namespace through wrap, bound to the box address on a
  // port the system picks.
  p2ptest::P2PBoxPeer services({"--echo", boxIp + ":0"}, [&](const auto& argv) { return lanBox.wrap(argv); });
  ASSERT_TRUE(services.ok()) << services.output();
  const int echoPort = services.portAfter("ECHO PORT");
  p2ptest::StunPeer stun;
  agenttest::TestCerts certs("broker.test");
  agenttest::BrokerPeer broker("127.0.0.63", certs,
                               {"--box-host", boxIp, "--device", user + ":" + kPassword});
  ASSERT_TRUE(broker.ok()) << broker.output();

  testsupport::TempDir dir;
  CallSession s(dir.path(), agenttest::AgentSessionEnv(dir, certs, "127.0.0.63", stun.addr()));
  const int localPort = agenttest::FreeLoopbackPort();
  const std::string local = "127.0.0.1:" + std::to_string(localPort);
  ASSERT_EQ(s.call("setAgent", mapping(user, localPort, echoPort))["code"], 0);
  ASSERT_EQ(s.call("startAgent", Json{{"deviceId", user}})["code"], 0) << s.errors();

  // The 18-byte "through the broker" goes through the relay, so the broker's close line reports
  // up=18 down=18.
  EXPECT_EQ(echoOnce(local, "through the broker"), "through the broker");
  const std::string relayed = "closed " + user + " " + std::to_string(echoPort) + " ";
  EXPECT_TRUE(broker.waitForLine(relayed + "up=18 down=18", 10s)) << broker.output();
  // The attempt must have finished before the second connection; otherwise that connection could
  // still take the relay and the route checks below would fail.
  ASSERT_TRUE(testsupport::WaitForLogLine(dir, "[p2p] stop p2p check", 30s))
      << testsupport::ReadFile(dir.file("logs/tessaly.log"));

  const std::string payload = agenttest::RandomBytes(256 * 1024, 9);
  EXPECT_TRUE(echoOnce(local, payload) == payload);
  const std::string log = testsupport::ReadFile(dir.file("logs/tessaly.log"));
  // Every line must appear: the box address found by discovery, the LAN method chosen, a proxy
  // ping, and the second stream opened with method lan.
  for (const std::string& line : std::vector<std::string>{
           "[p2p] Lan Discover: " + boxIp, ">> LAN ok, use lan direct connect method", "[p2p] p2p method: lan",
           "[p2p] proxy ping:",
                                 "* proxyClient.OpenTCPProxy " + user + " " + std::to_string(echoPort) + " lan"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("[p2p] proxy speed:"), std::string::npos) << "a LAN client is adopted without a speed test";
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the device key reached the log";
  // No STUN request, no exchange through the broker, no second relayed stream.
  EXPECT_EQ(stun.requests(), 0);
  EXPECT_EQ(broker.countLines("p2p://"), 0);
  EXPECT_EQ(broker.countLines(relayed), 1) << broker.output();
  EXPECT_EQ(s.call("stopAgent", Json{{"deviceId", user}})["code"], 0);
}

TEST(P2PSession, TheFirstRelayedConnectionOpensAQuicTunnelThatLaterOnesRide) {
  p2ptest::StunPeer stun;
  ASSERT_TRUE(stun.ok());
  // Two echo listeners are started, one on fixed port 80; the mapping uses the port that portAfter
  // returns for index 1.
  p2ptest::P2PBoxPeer services({"--echo", "127.0.0.1:80", "--echo", "127.0.0.1:0"});
  ASSERT_TRUE(services.ok()) << services.output();
  const int echoPort = services.portAfter("ECHO PORT", 1);
  // The QUIC side has its control port handed to the broker through `--p2p-box` and uses the same
  // STUN peer as the session.
  p2ptest::P2PBoxPeer tunnelSide({"--control", "127.0.0.1:0", "--stun", stun.addr(), "--transport", "quic"});
  ASSERT_TRUE(tunnelSide.ok()) << tunnelSide.output();
  agenttest::TestCerts certs("broker.test");
  agenttest::BrokerPeer broker(
      "127.0.0.64", certs,
      {"--device", std::string("box7:") + kPassword, "--p2p-box",
       "127.0.0.1:" + std::to_string(tunnelSide.portAfter("CONTROL PORT"))});
  ASSERT_TRUE(broker.ok()) << broker.output();

  testsupport::TempDir dir;
  CallSession s(dir.path(), agenttest::AgentSessionEnv(dir, certs, "127.0.0.64", stun.addr()));
  const int localPort = agenttest::FreeLoopbackPort();
  const std::string local = "127.0.0.1:" + std::to_string(localPort);
  ASSERT_EQ(s.call("setAgent", mapping("box7", localPort, echoPort))["code"], 0);
  ASSERT_EQ(s.call("startAgent", Json{{"deviceId", "box7"}})["code"], 0) << s.errors();

  // "relayed" has 7 bytes, hence up=7 down=7 in the broker's close line.
  EXPECT_EQ(echoOnce(local, "relayed"), "relayed");
  const std::string relayed = "closed box7 " + std::to_string(echoPort) + " ";
  EXPECT_TRUE(broker.waitForLine(relayed + "up=7 down=7", 10s)) << broker.output();
  // Later connections can ride the tunnel only after "p2p ready" is logged.
  ASSERT_TRUE(testsupport::WaitForLogLine(dir, "[p2p] p2p ready", 30s))
      << testsupport::ReadFile(dir.file("logs/tessaly.log"));

  // Streams of the tunnel: the box's P2P side opens them, the broker sees none.
  const std::string payload = agenttest::RandomBytes(2 << 20, 4);
  EXPECT_TRUE(echoOnce(local, payload) == payload);
  EXPECT_TRUE(echoOnce(local, "again") == "again");
  // Two REQUEST lines, one for the 2 MiB payload and one for "again", while the broker still
  // counts a single relayed stream.
  EXPECT_EQ(tunnelSide.countLines("REQUEST tcp 127.0.0.1:" + std::to_string(echoPort)), 2) << tunnelSide.output();
  EXPECT_EQ(broker.countLines(relayed), 1) << broker.output();
  std::string log = testsupport::ReadFile(dir.file("logs/tessaly.log"));
  EXPECT_NE(log.find("* proxyClient.OpenTCPProxy box7 " + std::to_string(echoPort) + " p2p"), std::string::npos) << log;
  // The QUIC handshake has built its TLS configuration.
  EXPECT_NE(log.find("generateTLSConfig FIN"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the device key reached the log";

  // The box's QUIC side dies: the next connection is noticed to fail (its
  // stream's open is never acknowledged), demotes the device and goes
  // through the broker.
  tunnelSide.kill();
  // "after" has 5 bytes, so a relayed fallback shows up=5 down=5 at the broker.
  EXPECT_EQ(echoOnce(local, "after"), "after");
  EXPECT_TRUE(broker.waitForLine(relayed + "up=5 down=5", 10s)) << broker.output();
  log = testsupport::ReadFile(dir.file("logs/tessaly.log"));
  EXPECT_NE(log.find("p2p or lan fail, switch to normal mode: p2p"), std::string::npos) << log;
  // After the demotion the device can still be stopped with code 0.
  EXPECT_EQ(s.call("stopAgent", Json{{"deviceId", "box7"}})["code"], 0);
}

}  // namespace
