// Discovery against testbed boxes on veth links: what the page and the P2P
// search see, and how a second start ends a running discovery.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <thread>

#include "support/box_peer.h"
#include "core/context.h"
#include "core/digest.h"
#include "core/json_util.h"
#include "core/logger.h"
#include "lan/discovery.h"
#include "lan/udp_cmd.h"
#include "lan/wire.h"
#include "net/udp_socket.h"

namespace {

using namespace std::chrono_literals;
using lantest::BoxPeer;
using tessaly::Context;
using tessaly::Json;
using Clock = std::chrono::steady_clock;

// Expands to two if statements that skip the test unless it can use network namespaces and is
// running inside a private one; it is used as a single statement.
#define REQUIRE_PRIVATE_NAMESPACE()                                                         \
  if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";      \
  if (!lantest::PrivateNamespaceHere()) GTEST_SKIP() << "discovery runs in a private network namespace only"

TEST(LanDiscovery, UdpDiscoverFindsEveryBoxWithItsTokenWithinTheTimeout) {
  REQUIRE_PRIVATE_NAMESPACE();
  BoxPeer peer(21, {2, 3, 40});
  ASSERT_TRUE(peer.ok()) << peer.error();
  testsupport::TempDir dir;

  // The clock runs across the whole child process, so the time includes its start-up and exit.
  auto start = Clock::now();
  // No timeout given: the default of 2000 ms.
  auto r = testsupport::RunProcess({testsupport::TessalyBin(), "call", "udpDiscover"},
                                   {.cwd = dir.path(), .env = {{"TESSALY_SETTINGS", dir.file("none.json")}}});
  auto took = Clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The lower bound shows discovery waits out its full time-out even when every box has already
  // answered; the upper bound leaves slack for start-up.
  EXPECT_GE(took, 2000ms) << "runs for the whole time-out";
  EXPECT_LT(took, 6000ms);

  Json env = Json::parse(r.out);
  // The data member maps each box's address to the record that box answered with.
  const Json& map = env["data"];
  ASSERT_EQ(map.size(), 3u) << r.out;
  for (size_t i = 0; i < 3; ++i) {
    std::string ip = peer.boxIp(i);
    SCOPED_TRACE(ip);
    ASSERT_TRUE(map.contains(ip));
    EXPECT_EQ(map[ip]["token"], peer.token(ip));
    EXPECT_EQ(map[ip]["username"], peer.username(ip));
    EXPECT_EQ(map[ip]["model"], "Marlin") << "other members reach the page unchanged";
  }
  // The ping on the wire, before its Base64 layer.
  EXPECT_EQ(peer.countLines("ping from " + peer.localIp() + ":"), 1) << peer.output();
  EXPECT_NE(peer.output().find(R"({"cmd":"Ping"})"), std::string::npos);
}

TEST(LanDiscovery, CallbackSeesEachAnswerAndItsFalseEndsTheDiscovery) {
  REQUIRE_PRIVATE_NAMESPACE();
  BoxPeer peer(22, {7});
  ASSERT_TRUE(peer.ok()) << peer.error();

  struct Seen {
    std::string localIp, remoteIp, raw, password, token;
  };
  std::vector<Seen> seen;
  auto start = Clock::now();
  // The callback returns true to keep listening; returning false at the box's answer ends the
  // discovery long before its 20 s deadline.
  tessaly::lan::StartUdpDiscover(Context::withTimeout(Context::background(), 20s),
                                 [&](const std::string& l, const std::string& r, const std::string& raw,
                                     const std::string& p, const std::string& t) {
                                   seen.push_back({l, r, raw, p, t});
                                   return r != peer.boxIp();  // stop at the box
                                 });
  EXPECT_LT(Clock::now() - start, 10s) << "ended by the callback, not the deadline";

  const std::string ip = peer.boxIp();
  auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.remoteIp == ip; });
  ASSERT_NE(it, seen.end());
  EXPECT_EQ(it->localIp, peer.localIp()) << "the socket of the interface facing the box";
  EXPECT_EQ(it->password, "vurko");
  EXPECT_EQ(it->token, peer.token(ip));
  EXPECT_EQ(Json::parse(it->raw)["username"], peer.username(ip));

  // A discovery stopped by its callback still leaves its table, and getLocalIp maps the box to the
  // address of the interface that reached it.
  Json map = tessaly::lan::GetUdpDiscoverMap();
  ASSERT_TRUE(map.contains(ip)) << map.dump();
  EXPECT_EQ(tessaly::lan::getLocalIp(ip), peer.localIp());
}

TEST(LanDiscovery, ASecondStartOnlyEndsTheRunningDiscovery) {
  REQUIRE_PRIVATE_NAMESPACE();
  BoxPeer peer(23, {2});
  ASSERT_TRUE(peer.ok()) << peer.error();

  auto start = Clock::now();
  Clock::duration firstTook{};
  // The first discovery runs on its own thread with a 30 s deadline, so the main thread can start
  // a second one while it is still running.
  std::thread first([&] {
    tessaly::lan::StartUdpDiscover(Context::withTimeout(Context::background(), 30s));
    firstTook = Clock::now() - start;
  });
  ASSERT_TRUE(peer.waitForLine("answered from", 10s)) << peer.output();
  // Waiting until the box has answered and the table holds it ensures the second start meets a
  // running discovery that already has results.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tessaly::lan::GetUdpDiscoverMap().contains(peer.boxIp()); }, 10s));

  auto secondStart = Clock::now();
  // The second call cancels the first and returns; it sends no ping of its own.
  tessaly::lan::StartUdpDiscover(Context::withTimeout(Context::background(), 30s));
  EXPECT_LT(Clock::now() - secondStart, 5s) << "the second call returns at once";
  first.join();
  EXPECT_LT(firstTook, 20s) << "the first ended long before its deadline";

  EXPECT_EQ(peer.countLines("ping from"), 1) << "the second call started nothing\n" << peer.output();
  // Cancelling ends the first run early but keeps the table it built.
  EXPECT_TRUE(tessaly::lan::GetUdpDiscoverMap().contains(peer.boxIp())) << "the table of the first stays";
  EXPECT_NE(tessaly::LogTail().find("udp already finding, cancel now"), std::string::npos);
}

TEST(LanDiscovery, ASendErrorIsLoggedAndTheOtherNetworksStillAnswer) {
  REQUIRE_PRIVATE_NAMESPACE();
  BoxPeer peer(26, {2});
  ASSERT_TRUE(peer.ok()) << peer.error();
  // A network whose link is down: binding to its address works, the ping cannot leave.
  const std::string dummy = "vadown" + std::to_string(getpid() % 10000);
  // The veth pair is never set up, so its link stays down: binding to its address works, but a
  // send through it fails.
  auto made = testsupport::RunProcess({"ip", "link", "add", dummy, "type", "veth", "peer", "name", dummy + "p"});
  ASSERT_EQ(made.status, 0) << made.err;
  testsupport::RunProcess({"ip", "addr", "add", "10.77.27.1/24", "dev", dummy});

  tessaly::lan::StartUdpDiscover(Context::withTimeout(Context::background(), 800ms));
  // Deleting one end of a veth pair removes both ends.
  testsupport::RunProcess({"ip", "link", "del", dummy});

  EXPECT_NE(tessaly::LogTail().find("udpDiscover write ERR 10.77.27.255 "), std::string::npos) << tessaly::LogTail();
  // The failed send on the dead network does not stop the answer from the real box from being
  // recorded.
  EXPECT_TRUE(tessaly::lan::GetUdpDiscoverMap().contains(peer.boxIp()));
}

// The kernel picks the device of a limited broadcast by the socket's bound
// source address; commands rely on it to reach the right network.
TEST(LanBroadcast, LeavesThroughTheInterfaceThatOwnsTheSourceAddress) {
  REQUIRE_PRIVATE_NAMESPACE();
  BoxPeer a(24, {2});
  BoxPeer b(25, {2});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();

  // Each network sends in turn, and the other network's box must not see that probe.
  for (const BoxPeer* from : {&a, &b}) {
    const BoxPeer* other = from == &a ? &b : &a;
    SCOPED_TRACE(from->localIp());
    tessaly::net::UdpOptions opt;
    opt.broadcast = true;
    // The socket is bound to this network's local address with port 0, so the kernel picks the
    // port, and broadcasting is enabled.
    auto sock = tessaly::net::UdpSocket::Bind(from->localIp(), 0, opt);
    ASSERT_TRUE(sock.ok()) << sock.err.text();
    // The probe is Base64-wrapped JSON like the box protocol; its via field records which
    // interface sent it.
    std::string probe = tessaly::Base64Encode(R"({"cmd":"probe","via":")" + from->localIp() + "\"}");
    // A false result from sendTo means the send succeeded.
    ASSERT_FALSE(sock.value->sendTo(probe, "255.255.255.255", tessaly::lan::kBoxUdpPort));
    EXPECT_TRUE(from->waitForLine("\"via\":\"" + from->localIp(), 5s)) << from->output();
    // The other network gets nothing: wait a little for a stray copy, then look.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(other->countLines("\"via\":\"" + from->localIp()), 0) << other->output();
  }

  // End to end: after one discovery over both networks, a command to the box
  // behind b leaves through b's interface only and gets its answer.
  tessaly::lan::StartUdpDiscover(Context::withTimeout(Context::background(), 1500ms));
  Json map = tessaly::lan::GetUdpDiscoverMap();
  ASSERT_TRUE(map.contains(a.boxIp()) && map.contains(b.boxIp())) << map.dump();
  // The command to b's box has a 3 s time-out; the counts that follow show it reached b's box and
  // never a's.
  auto answer = tessaly::lan::SendUdpCmd(b.boxIp(), "getInfo", std::nullopt, 3s);
  ASSERT_TRUE(answer.ok()) << answer.err.text();
  EXPECT_EQ(Json::parse(answer.value)["data"]["token"], b.token(b.boxIp()));
  EXPECT_EQ(b.countLines("\"cmd\":\"getInfo\""), 1) << b.output();
  EXPECT_EQ(a.countLines("\"cmd\":\"getInfo\""), 0) << a.output();
}

}  // namespace
