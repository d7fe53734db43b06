// Traffic through a started mapping, seen from inside the agent: the bytes
// arrive unchanged, with and without compression, and the device's account
// record counts them on top of the broker's figures.
#include <gtest/gtest.h>

#include "agent/broker.h"
#include "agent/registry.h"
#include "core/settings.h"
#include "integration/agent/agent_settings.h"
#include "net/tcp.h"
#include "support/agent_peers.h"
#include "support/process.h"

namespace tessaly::agent {
namespace {

int freePort() { return agenttest::FreeLoopbackPort(); }
using agenttest::RandomBytes;

TEST(AgentTraffic, OneMiBEachWayArrivesUnchangedAndIsCounted) {
  agenttest::TestCerts certs("broker.test");
  ASSERT_TRUE(certs.ok());
  agenttest::EchoPort box;
  agenttest::BrokerPeer broker("127.0.0.58", certs, {"--device", "traffic-plain:pw", "--device", "traffic-br:pw"});
  ASSERT_TRUE(broker.ok()) << broker.output();
  agenttest::HangUpPort web;  // the box check's port 80
  ASSERT_TRUE(web.ok());
  agenttest::ScopedSettings settings;
  settings.set("brokerCaFile", certs.ca());
  settings.set("brokerTlsServerName", "broker.test");
  setWrapperIpOverride("127.0.0.58");

  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    const std::string id = compress ? "traffic-br" : "traffic-plain";
    const int localPort = freePort();
    ASSERT_EQ(AgentSet(id, "pw", "127.0.0.1", localPort, box.port()), SetOutcome::kDone);
    AgentDevicePtr dev = AgentRegistry().Get(id).first;
    dev->UseCompress = compress;
    ASSERT_TRUE(AgentStart(id).second.ok());
    // The box check brought the broker's figures.
    const DeviceInfoValues account = dev->DeviceInfo.values();
    ASSERT_EQ(account.TotalTx, 100);

    auto c = net::DialTcp("127.0.0.1:" + std::to_string(localPort), std::chrono::seconds(5));
    ASSERT_TRUE(c.ok());
    const std::string up = RandomBytes(1 << 20, compress ? 2 : 1);
    const std::string back = agenttest::EchoThrough(c.value, up);
    EXPECT_TRUE(back == up) << "got " << back.size() << " bytes";
    c.value->close();

    // The connection's own dial set the broker's figures again; the
    // forwarded bytes come on top once the connection has ended.
    const int64_t n = 1 << 20;
    DeviceInfoValues v;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          v = dev->DeviceInfo.values();
          return v.TotalTx == 100 + n && v.TotalRx == 200 + n;
        },
        std::chrono::seconds(30)))
        << v.TotalTx << " " << v.TotalRx;
    EXPECT_EQ(v.PeriodTx, 10 + n);
    EXPECT_EQ(v.PeriodRx, 20 + n);
    if (compress) {
      EXPECT_EQ(v.TxUncompressed, n);
      EXPECT_GT(v.TxCompressed, 0);
    } else {
      EXPECT_EQ(v.TxUncompressed, 0);
      EXPECT_EQ(v.TxCompressed, 0);
    }
    EXPECT_TRUE(AgentStop(id).second.ok());
  }
}

// A P2P route's client that opens plain TCP streams to the box's host, or
// fails to, counting how often it was asked.
class DirectClient : public ProxyClient {
 public:
  explicit DirectClient(bool works) : works_(works) {}
  Result<net::ConnPtr> OpenTCPProxy(const std::string& target) override {
    ++opened;
    lastTarget = target;
    if (!works_) return Error("stream open failed");
    return net::DialTcp(target, std::chrono::seconds(5));
  }
  void Close() override {}
  std::atomic<int> opened{0};
  std::string lastTarget;

 private:
  bool works_;
};

std::string echoOnce(int localPort, const std::string& data) {
  auto c = net::DialTcp("127.0.0.1:" + std::to_string(localPort), std::chrono::seconds(5));
  if (!c.ok()) return "dial failed: " + c.err.text();
  EXPECT_TRUE(c.value->write(data).ok());
  std::string back;
  char buf[4096];
  c.value->setReadDeadline(net::deadlineIn(std::chrono::seconds(30)));
  while (back.size() < data.size()) {
    auto r = c.value->read(buf, sizeof buf);
    if (r.err) break;
    back.append(buf, r.value);
  }
  c.value->close();
  return back;
}

TEST(AgentTraffic, AReadyRouteCarriesTheConnectionAndAFailingOneFallsBackToTheBroker) {
  agenttest::TestCerts certs("broker.test");
  ASSERT_TRUE(certs.ok());
  agenttest::EchoPort box;
  agenttest::BrokerPeer broker("127.0.0.59", certs, {"--device", "route:pw"});
  ASSERT_TRUE(broker.ok()) << broker.output();
  agenttest::HangUpPort web;
  ASSERT_TRUE(web.ok());
  agenttest::ScopedSettings settings;
  settings.set("brokerCaFile", certs.ca());
  settings.set("brokerTlsServerName", "broker.test");
  setWrapperIpOverride("127.0.0.59");

  const int localPort = freePort();
  ASSERT_EQ(AgentSet("route", "pw", "127.0.0.1", localPort, box.port()), SetOutcome::kDone);
  AgentDevicePtr dev = AgentRegistry().Get("route").first;
  ASSERT_TRUE(AgentStart("route").second.ok());

  // A LAN route: the stream goes straight to the box's own port, never
  // compressed even when compression is asked for, and counted per chunk.
  auto lan = std::make_shared<DirectClient>(true);
  dev->setRoute({"lan", lan});
  dev->UseCompress = true;
  const DeviceInfoValues before = dev->DeviceInfo.values();
  EXPECT_EQ(echoOnce(localPort, "through the lan"), "through the lan");
  EXPECT_EQ(lan->opened, 1);
  EXPECT_EQ(lan->lastTarget, "127.0.0.1:" + std::to_string(box.port()));
  EXPECT_EQ(dev->ProxyMode(), "lan");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return dev->DeviceInfo.values().TotalRx == before.TotalRx + 15; },
                                     std::chrono::seconds(30)));
  EXPECT_EQ(broker.countLines("closed route " + std::to_string(box.port())), 0);
  dev->UseCompress = false;

  // A route whose stream cannot be opened: this connection goes through
  // the broker and the device drops back to normal mode.
  auto dead = std::make_shared<DirectClient>(false);
  dev->setRoute({"p2p", dead});
  EXPECT_EQ(echoOnce(localPort, "through the broker"), "through the broker");
  EXPECT_EQ(dead->opened, 1);
  EXPECT_EQ(dev->ProxyMode(), "");
  EXPECT_TRUE(broker.waitForLine("closed route " + std::to_string(box.port()), std::chrono::seconds(30)));
  EXPECT_EQ(echoOnce(localPort, "again"), "again");
  EXPECT_EQ(dead->opened, 1);

  EXPECT_TRUE(AgentStop("route").second.ok());
}

}  // namespace
}  // namespace tessaly::agent
