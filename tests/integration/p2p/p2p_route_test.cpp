// A device finding, using and losing a tunnel to its box, in this process:
// the testbed broker relays the P2P exchange to the box's P2P side, a STUN
// responder tells both their public addresses (all on loopback), and the
// tunnel runs over QUIC or over the plain TCP test transport.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <random>

#include "agent/broker.h"
#include "agent/device.h"
#include "agent/p2p_negotiation.h"
#include "core/logger.h"
#include "integration/agent/agent_settings.h"
#include "net/tcp.h"
#include "p2p/quic_module_loader.h"
#include "p2p/tunnel_transport.h"
#include "support/agent_peers.h"
#include "support/p2p_peers.h"
#include "support/tcp_transport.h"

namespace {

using namespace std::chrono_literals;
using namespace tessaly;
using agent::AgentDevice;

constexpr const char* kPassword = "p2p-Pw-never-logged";
constexpr const char* kBrokerIp = "127.0.0.61";

int freePort() {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  int port = l.ok() ? l.value->port() : 0;
  if (l.ok()) l.value->close();
  return port;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Sends data through the mapping and reads the echo.
std::string echoThrough(int localPort, const std::string& data) {
  auto c = net::DialTcp("127.0.0.1:" + std::to_string(localPort), 5s);
  if (!c.ok()) return "dial failed: " + c.err.text();
  auto writing = std::async(std::launch::async, [&] { return c.value->write(data).err; });
  std::string back;
  char buf[65536];
  c.value->setReadDeadline(net::deadlineIn(60s));
  while (back.size() < data.size()) {
    auto r = c.value->read(buf, sizeof buf);
    if (r.err) break;
    back.append(buf, r.value);
  }
  writing.get();
  c.value->close();
  return back;
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class P2PRoute : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    ASSERT_TRUE(stun_.ok()) << stun_.output();
    // The box's own services live on when its tunnel side is killed.
    services_ = std::make_unique<p2ptest::P2PBoxPeer>(
        std::vector<std::string>{"--echo", "127.0.0.1:80", "--echo", "127.0.0.1:0"});
    ASSERT_TRUE(services_->ok()) << services_->output();
    echoPort_ = services_->portAfter("ECHO PORT", 1);
    ASSERT_GT(echoPort_, 0) << services_->output();
    ASSERT_NO_FATAL_FAILURE(startBox({}));

    settings_.set("brokerCaFile", certs_.ca());
    settings_.set("brokerTlsServerName", "broker.test");
    settings_.set("stunServers", Json::array({stun_.addr()}));
    agent::setWrapperIpOverride(kBrokerIp);
    p2p::SetQuicModulePath(TESSALY_QUIC_MODULE);
    if (GetParam() == "tcp") {
      p2p::SetTransportFactory([](const std::string& local, const std::string& remote) {
        return std::make_shared<testsupport::TcpTransport>(local, remote);
      });
    }
    ASSERT_TRUE(InitLogger(dir_.file("tessaly.log"), false).ok());
  }
  void TearDown() override {
    if (dev_) dev_->Stop(true);
    p2p::SetTransportFactory(nullptr);
    agent::setWrapperIpOverride("");
  }

  // The box's P2P side (with `extra` arguments) and a broker that relays the exchange to it.
  void startBox(const std::vector<std::string>& extra) {
    broker_.reset();
    box_.reset();
    std::vector<std::string> args = {"--control", "127.0.0.1:0", "--stun", stun_.addr(), "--transport", GetParam()};
    args.insert(args.end(), extra.begin(), extra.end());
    box_ = std::make_unique<p2ptest::P2PBoxPeer>(args);
    ASSERT_TRUE(box_->ok()) << box_->output();
    broker_ = std::make_unique<agenttest::BrokerPeer>(
        kBrokerIp, certs_,
        std::vector<std::string>{"--device", std::string("box1:") + kPassword, "--p2p-box",
                                 "127.0.0.1:" + std::to_string(box_->portAfter("CONTROL PORT"))});
    ASSERT_TRUE(broker_->ok()) << broker_->output();
  }

  AgentDevice& device() {
    dev_ = std::make_unique<AgentDevice>("box1", kPassword, agent::RunP2PAttempt);
    localPort_ = freePort();
    dev_->Set("127.0.0.1", localPort_, echoPort_);
    return *dev_;
  }
  std::string log() const { return testsupport::ReadFile(dir_.file("tessaly.log")); }
  std::string relayedLine() const { return "closed box1 " + std::to_string(echoPort_) + " "; }

  testsupport::TempDir dir_;
  agenttest::TestCerts certs_{"broker.test"};
  p2ptest::StunPeer stun_;
  std::unique_ptr<p2ptest::P2PBoxPeer> services_, box_;
  std::unique_ptr<agenttest::BrokerPeer> broker_;
  agenttest::ScopedSettings settings_;
  std::unique_ptr<AgentDevice> dev_;
  int echoPort_ = 0;
  int localPort_ = 0;
};

TEST_P(P2PRoute, StartWithCheckAdoptsTheTunnelBeforeListeningAndFallsBackWhenItDies) {
  AgentDevice& dev = device();
  ASSERT_TRUE(dev.Start(true).ok()) << log();
  EXPECT_EQ(dev.ProxyMode(), "p2p") << log() << box_->output();
  const std::string l = log();
  const auto ready = l.find("[p2p] p2p ready");
  ASSERT_NE(ready, std::string::npos) << l;
  EXPECT_LT(ready, l.find("listening for proxy:")) << l;
  for (const char* line : {"[p2p] start p2p checking...", "p2p.FindLanIp...", "[p2p] P2P GetPublicIP...",
                           "[p2p] my pub IP:", "[p2p] start punching", "[p2p] PUNCH end: <nil>",
                           ">> P2P punch OK, use p2p punch method", "[p2p] prepareP2P spend:", "[p2p] p2p method: p2p",
                           "[p2p] proxy ping:", "[p2p] proxy speed:", "[p2p] stop p2p check"})
    EXPECT_NE(l.find(line), std::string::npos) << line;
  EXPECT_EQ(l.find(kPassword), std::string::npos) << "the device key reached the log";

  // Through the tunnel: the box's P2P side opened the stream, the broker saw no stream.
  const std::string payload = randomBytes(1 << 20, 3);
  EXPECT_TRUE(echoThrough(localPort_, payload) == payload);
  EXPECT_TRUE(box_->waitForLine("REQUEST tcp 127.0.0.1:" + std::to_string(echoPort_), 10s)) << box_->output();
  EXPECT_EQ(broker_->countLines(relayedLine()), 0) << broker_->output();
  EXPECT_EQ(broker_->countLines("p2p closed box1"), 1) << broker_->output();

  // The box's end of the tunnel dies: the next connection demotes the device
  // and goes through the broker (over QUIC nothing tells of the death: the
  // stream's open finds it out).
  box_->kill();
  EXPECT_TRUE(echoThrough(localPort_, "after the tunnel") == "after the tunnel");
  EXPECT_EQ(dev.ProxyMode(), "");
  EXPECT_NE(log().find("p2p or lan fail, switch to normal mode: p2p"), std::string::npos) << log();
  EXPECT_TRUE(broker_->waitForLine(relayedLine() + "up=16 down=16", 10s)) << broker_->output();
}

TEST_P(P2PRoute, TheFirstRelayedConnectionStartsTheAttempt) {
  AgentDevice& dev = device();
  ASSERT_TRUE(dev.Start(false).ok()) << log();
  EXPECT_EQ(dev.ProxyMode(), "");
  EXPECT_TRUE(echoThrough(localPort_, "first") == "first");
  EXPECT_TRUE(broker_->waitForLine(relayedLine() + "up=5 down=5", 10s)) << broker_->output();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dev.ProxyMode() == "p2p"; }, 30s)) << log();
  EXPECT_TRUE(echoThrough(localPort_, "second") == "second");
  EXPECT_TRUE(box_->waitForLine("REQUEST tcp 127.0.0.1:" + std::to_string(echoPort_), 10s)) << box_->output();
  EXPECT_EQ(broker_->countLines(relayedLine()), 1) << broker_->output();

  // Stop that keeps the route, then one that drops it.
  ASSERT_TRUE(dev.Stop(false).ok());
  EXPECT_EQ(dev.ProxyMode(), "p2p");
  ASSERT_TRUE(dev.Start(false).ok());
  ASSERT_TRUE(dev.Stop(true).ok());
  EXPECT_EQ(dev.ProxyMode(), "");
}

TEST_P(P2PRoute, WithP2PDisabledAndNoBoxOnTheLanNothingIsAskedOrAdopted) {
  AgentDevice& dev = device();
  dev.DisableP2P = true;
  const auto start = std::chrono::steady_clock::now();
  dev.tryP2P();
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, 1900ms);
  EXPECT_EQ(dev.ProxyMode(), "");
  const std::string l = log();
  EXPECT_NE(l.find("m.DisableP2P true"), std::string::npos) << l;
  EXPECT_NE(l.find(">> nothing found, and p2p was skipped"), std::string::npos) << l;
  EXPECT_EQ(stun_.requests(), 0);
  EXPECT_EQ(broker_->countLines("p2p closed"), 0);
  // Within 300 s of that one, another attempt does nothing at all. (The LAN
  // search, cancelled as the attempt returned, may still be writing its end.)
  ASSERT_TRUE(testsupport::WaitUntil([&] { return countOf(log(), "p2p.FindLanIp") == 2; }, 10s)) << log();
  const size_t before = log().size();
  dev.tryP2P();
  EXPECT_EQ(log().size(), before);
}

TEST_P(P2PRoute, ABoxThatDoesNotAnswerTheExchangeEndsTheAttemptAtTheDeadline) {
  box_->kill();  // the broker can no longer reach the box's P2P side
  AgentDevice& dev = device();
  dev.tryP2P();
  EXPECT_EQ(dev.ProxyMode(), "");
  const std::string l = log();
  EXPECT_NE(l.find("[p2p] fail to getMarlinPubIp: device not found"), std::string::npos) << l;
  EXPECT_NE(l.find(">> timeout in p2p prepare"), std::string::npos) << l;
  EXPECT_NE(l.find("[p2p] stop p2p check"), std::string::npos) << l;
}

// A box that goes silent (power lost, its NAT mapping gone) sends no end of
// anything. The tunnel's liveness deadlines, not the transport's idle limit,
// send the next connection through the broker; the one after it does not
// try the tunnel at all.
TEST_P(P2PRoute, AFrozenBoxSendsTheNextConnectionThroughTheBrokerWithinTenSeconds) {
  AgentDevice& dev = device();
  ASSERT_TRUE(dev.Start(true).ok()) << log();
  ASSERT_EQ(dev.ProxyMode(), "p2p") << log() << box_->output();
  EXPECT_TRUE(echoThrough(localPort_, "through the tunnel") == "through the tunnel");

  box_->signal(SIGSTOP);
  const auto accepted = std::chrono::steady_clock::now();
  EXPECT_TRUE(echoThrough(localPort_, "box frozen") == "box frozen");
  const auto carried = std::chrono::steady_clock::now() - accepted;
  // A functional bound of the behaviour (the tunnel's 5 s deadlines plus one
  // broker dial), far below the transport's idle limit of 30 s.
  EXPECT_LT(carried, 10s) << log();
  EXPECT_EQ(dev.ProxyMode(), "");
  EXPECT_EQ(countOf(log(), "p2p or lan fail, switch to normal mode: p2p"), 1) << log();
  EXPECT_TRUE(broker_->waitForLine(relayedLine() + "up=10 down=10", 10s)) << broker_->output();

  EXPECT_TRUE(echoThrough(localPort_, "next one") == "next one");
  EXPECT_TRUE(broker_->waitForLine(relayedLine() + "up=8 down=8", 10s)) << broker_->output();
  EXPECT_EQ(countOf(log(), "p2p or lan fail"), 1) << log();
  EXPECT_EQ(countOf(log(), "* proxyClient.OpenTCPProxy"), 1) << log();
  box_->signal(SIGCONT);
}

// The box answers a "tcp" request only after its own dial of the target; a
// slow one is not a dead tunnel.
TEST_P(P2PRoute, ABoxPortWhoseDialTakesEightSecondsStillRidesTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(startBox({"--dial-delay", "8000"}));
  AgentDevice& dev = device();
  ASSERT_TRUE(dev.Start(true).ok()) << log();
  ASSERT_EQ(dev.ProxyMode(), "p2p") << log() << box_->output();
  EXPECT_TRUE(echoThrough(localPort_, "slow printer") == "slow printer");
  EXPECT_EQ(dev.ProxyMode(), "p2p");
  EXPECT_NE(log().find("* proxyClient.OpenTCPProxy box1"), std::string::npos) << log();
  EXPECT_EQ(log().find("p2p or lan fail"), std::string::npos) << log();
  EXPECT_EQ(broker_->countLines(relayedLine()), 0) << broker_->output();
}

// STUN has only what is left of the attempt's deadline. A first server that
// never answers uses it up: the second is not asked, and the broker is not
// dialled with the password for an exchange that could no longer be used.
TEST_P(P2PRoute, NothingOfTheAttemptStartsAfterItsDeadline) {
  p2ptest::StunPeer silent("127.0.0.1", nullptr, {"--mode", "silent"});
  ASSERT_TRUE(silent.ok()) << silent.output();
  settings_.set("stunServers", Json::array({silent.addr(), stun_.addr()}));
  device();
  agent::P2PMethod m = agent::PrepareP2P("box1", kPassword, 3s, false);
  EXPECT_EQ(m.method, "");
  // The punch search ends by itself once the deadline has passed.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log().find("[p2p] fail to GetPublicIP:") != std::string::npos; }, 30s))
      << log();
  const std::string l = log();
  EXPECT_NE(l.find(">> timeout in p2p prepare"), std::string::npos) << l;
  EXPECT_GT(silent.requests(), 0);
  EXPECT_EQ(stun_.requests(), 0) << l;
  EXPECT_EQ(l.find("using stun server: " + stun_.addr()), std::string::npos) << l;
  EXPECT_EQ(broker_->countLines("p2p closed"), 0) << broker_->output();
  EXPECT_EQ(box_->countLines("EXCHANGE"), 0) << box_->output();
  EXPECT_EQ(box_->countLines("PUNCH"), 0) << box_->output();
}

INSTANTIATE_TEST_SUITE_P(Transports, P2PRoute, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

}  // namespace
