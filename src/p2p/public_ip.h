#pragma once
// This host's public UDP address as STUN servers see it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/conn.h"
#include "net/udp_socket.h"

namespace tessaly::p2p {

// NAT classes, numbered as the box numbers them.
enum NatType {
  kNatError = 0,
  kNatUnknown = 1,
  kNatNone = 2,
  kNatBlocked = 3,
  kNatFull = 4,
  kNatSymmetric = 5,
  kNatRestricted = 6,
  kNatPortRestricted = 7,
  kNatSymmetricUdpFirewall = 8,
};

// Waits between binding requests: 100 ms doubling up to 1.6 s, nine requests.
const std::vector<std::chrono::milliseconds>& DefaultStunWaits();

struct StunOutcome {
  std::optional<net::UdpAddr> mapped;
  int natType = kNatError;
  Error err;
};

// One binding test against "host:port" over `sock`. A server that never
// answers gives no address, kNatBlocked and no error. The NAT class is not
// classified further (nothing here asks for it): an answer gives kNatError.
// With a deadline, no request is sent after it and no wait reaches past it.
StunOutcome StunDiscover(net::UdpSocket& sock, const std::string& server,
                         const std::vector<std::chrono::milliseconds>& waits = DefaultStunWaits(),
                         net::Deadline deadline = std::nullopt);

struct PublicIp {
  std::string localAddr;   // "0.0.0.0:PORT"
  std::string publicAddr;  // "ip:port"
  int natType = kNatError;
  Error err;
};

// Binds 0.0.0.0:port (0: any), asks the servers of the "stunServers" setting
// in order until one gives an address, then drains the socket for 500 ms and
// closes it. An empty server list is an error. With a deadline the whole of
// it ends by then: no server is asked after it, and missing it is a timeout.
PublicIp GetPublicIP(uint16_t port, bool getNatType, net::Deadline deadline = std::nullopt);
PublicIp GetPublicIP(uint16_t port, bool getNatType, const std::vector<std::string>& servers,
                     const std::vector<std::chrono::milliseconds>& waits = DefaultStunWaits(),
                     net::Deadline deadline = std::nullopt);

}  // namespace tessaly::p2p
