// The lossy-path relay of the tunnel bench: both directions pass, and the
// drops follow the seed, so two clients meet the same loss pattern.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/process.h"

namespace {

struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  Udp() {
    // Room for a whole burst, so only the relay drops.
    int size = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Udp() { close(fd); }
  uint16_t port() const { return ntohs(addr.sin_port); }
  void sendTo(uint16_t port, const std::string& data) const {
    sockaddr_in to = addr;
    to.sin_port = htons(port);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Every datagram that arrives until none has for `quietMs`; with the sender's port.
  std::vector<std::pair<std::string, uint16_t>> drain(int quietMs) const {
    std::vector<std::pair<std::string, uint16_t>> got;
    char buf[2048];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, quietMs) == 1) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n >= 0) got.emplace_back(std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port));
    }
    return got;
  }
};

struct Relay {
  testsupport::Child child;
  uint16_t port = 0;
  Relay(uint16_t to, const std::string& loss, const std::string& seed)
      : child({testsupport::TestbedBin("udprelay"), "--listen", "127.0.0.1:0", "--to",
               "127.0.0.1:" + std::to_string(to), "--delay-ms", "5", "--loss", loss, "--seed", seed}) {
    if (testsupport::WaitUntil([&] { return child.output().find("PORT ") != std::string::npos; },
                               std::chrono::seconds(10)))
      port = static_cast<uint16_t>(std::stoi(child.output().substr(child.output().find("PORT ") + 5)));
  }
};

constexpr int kCount = 200;

// Which of kCount numbered datagrams from a fresh client get through a fresh relay, each way.
std::pair<std::set<int>, std::set<int>> passed(const std::string& loss, const std::string& seed) {
  Udp client, peer;
  Relay relay(peer.port(), loss, seed);
  EXPECT_NE(relay.port, 0) << relay.child.output();
  std::set<int> up, down;
  for (int i = 0; i < kCount; ++i) client.sendTo(relay.port, std::to_string(i));
  uint16_t relayBack = 0;
  for (auto& [d, from] : peer.drain(500)) {
    up.insert(std::stoi(d));
    relayBack = from;
  }
  // The peer answers the relay's far side; the answers reach the client's address.
  for (int i = 0; i < kCount && relayBack; ++i) peer.sendTo(relayBack, std::to_string(i));
  for (auto& [d, from] : client.drain(500)) {
    down.insert(std::stoi(d));
    EXPECT_EQ(from, relay.port);
  }
  return {up, down};
}

TEST(UdpRelay, CarriesBothWaysAndDropsByItsSeed) {
  auto clean = passed("0", "1");
  EXPECT_EQ(clean.first.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(clean.second.size(), static_cast<size_t>(kCount));

  auto a = passed("0.1", "7"), b = passed("0.1", "7"), other = passed("0.1", "8");
  for (const auto& s : {a.first, a.second}) {
    EXPECT_LT(s.size(), static_cast<size_t>(kCount));
    EXPECT_GT(s.size(), static_cast<size_t>(kCount / 2));
  }
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
  EXPECT_NE(a.first, a.second);  // each direction has a pattern of its own
  EXPECT_NE(a.first, other.first);
}

}  // namespace
