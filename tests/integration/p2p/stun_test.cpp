// GetPublicIP against testbed STUN servers on loopback.
#include <gtest/gtest.h>

#include <memory>

#include "p2p/public_ip.h"
#include "net/udp_socket.h"
#include "p2p/punch.h"
#include "support/process.h"

namespace tessaly::p2p {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;

// Runs one testbed STUN server as a child process and reads its loopback address from the child's
// output. addr stays empty when no "PORT " line appears, and the test treats that as a failed
// start.
struct StunServer {
  Child child;
  std::string addr;
  explicit StunServer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::TestbedBin("stun")};
    argv.insert(argv.end(), args.begin(), args.end());
    child = Child(argv);
    // Blocks until the child has printed a whole line or 10 s have passed, so the port line is
    // read only once it is complete.
    testsupport::WaitUntil([&] { return child.output().find('\n') != std::string::npos; }, 10s);
    auto out = child.output();
    auto at = out.find("PORT ");
    if (at != std::string::npos) addr = "127.0.0.1:" + out.substr(at + 5, out.find('\n', at) - at - 5);
  }
  int requests() const {
    int n = 0;
    auto out = child.output();
    // Counts each "REQUEST " line the server printed. Searching again from at + 1 moves past the
    // match just counted, so no line is counted twice.
    for (size_t at = out.find("REQUEST "); at != std::string::npos; at = out.find("REQUEST ", at + 1)) ++n;
    return n;
  }
};

TEST(Stun, PublicAddressComesFromTheFirstServerThatAnswers) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> servers;  // testbed arguments of each server, in order
    std::string error;                              // "" for success; else a part of the error text
    int natType;                                    // checked on failure
    std::vector<int> requests;                      // requests each server saw
  };
  // With the three waits below, a silent server is asked three times. "--drop 2" loses two
  // requests and the third is answered, so both of those cases expect 3 requests.
  const Case cases[] = {
      {"one good server", {{}}, "", 0, {1}},
      {"lost requests are resent", {{"--drop", "2"}}, "", 0, {3}},
      {"a silent server is passed over", {{"--mode", "silent"}, {}}, "", 0, {3, 1}},
      {"an error answer is passed over", {{"--mode", "error"}, {}}, "", 0, {1, 1}},
      {"the second is not asked once the first answers", {{}, {}}, "", 0, {1, 0}},
      {"only an error answer", {{"--mode", "error"}}, "400 Bad Request", kNatUnknown, {1}},
      {"only silence", {{"--mode", "silent"}}, "blocked", kNatBlocked, {3}},
  };
  // One wait per attempt: a server that never answers costs 100 + 200 + 400 = 700 ms before the
  // next server is tried.
  const std::vector<std::chrono::milliseconds> waits = {100ms, 200ms, 400ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<StunServer>> servers;
    std::vector<std::string> list;
    for (const auto& args : c.servers) {
      servers.push_back(std::make_unique<StunServer>(args));
      // Ends this case at once when a server gave no address, and prints what the child wrote.
      ASSERT_FALSE(servers.back()->addr.empty()) << servers.back()->child.output();
      list.push_back(servers.back()->addr);
    }
    const uint16_t port = PickValidUDPPort();
    PublicIp r = GetPublicIP(port, false, list, waits);
    if (c.error.empty()) {
      EXPECT_TRUE(r.err.ok()) << r.err.text();
      // On loopback nothing translates the address, so the public address repeats the local port
      // behind 127.0.0.1.
      EXPECT_EQ(r.localAddr, "0.0.0.0:" + std::to_string(port));
      EXPECT_EQ(r.publicAddr, "127.0.0.1:" + std::to_string(port));
    } else {
      EXPECT_NE(r.err.text().find(c.error), std::string::npos) << r.err.text();
      EXPECT_EQ(r.natType, c.natType);
      EXPECT_EQ(r.publicAddr, "");
    }
    // c.requests[i] is indexed per server, so each case needs exactly one count for every server
    // it starts.
    for (size_t i = 0; i < servers.size(); ++i) EXPECT_EQ(servers[i]->requests(), c.requests[i]) << "server " << i;
  }
}

TEST(Stun, ServerListMistakes) {
  struct Case {
    std::vector<std::string> list;
    std::string error;
  };
  // An empty list and an entry with no port each yield an error whose text names the problem.
  for (const auto& c : {Case{{}, "no STUN server configured"}, Case{{"127.0.0.1"}, "missing port"}}) {
    PublicIp r = GetPublicIP(0, false, c.list);
    EXPECT_NE(r.err.text().find(c.error), std::string::npos) << r.err.text();
  }
}

TEST(Stun, TheSocketIsFreeAfterwards) {
  StunServer s({});
  const uint16_t port = PickValidUDPPort();
  // Binding the same port right after this call succeeds shows that GetPublicIP closed its socket
  // before returning.
  ASSERT_TRUE(GetPublicIP(port, false, {s.addr}).err.ok());
  // The punch step binds the same port next.
  EXPECT_TRUE(net::UdpSocket::Bind("0.0.0.0", port).ok());
}

}  // namespace
}  // namespace tessaly::p2p
