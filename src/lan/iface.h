#pragma once
// The host's own IPv4 networks, as discovery walks them.
#include <optional>
#include <string>
#include <vector>

#include "net/ipv4.h"

namespace tessaly::lan {

// An address with its mask, as the system reports it: 4 bytes for IPv4,
// 16 for IPv6 (an IPv4-mapped IPv6 address counts as IPv4).
struct IPNet {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};

// One IPv4 network of the host.
struct Iface {
  net::Ipv4 boardcastIpv4{};  // the directed broadcast address of the network
  IPNet IpNet;                // the host's own address there and its mask

  std::string ownIp() const;  // dotted form of IpNet.ip
  bool contains(const net::Ipv4& ip) const;
};

// address OR NOT mask; nothing for an address that is not IPv4.
std::optional<net::Ipv4> getBroadcastIpv4(const IPNet& n);

// Every interface in the order the system gives, whatever its state (loopback
// included), one entry per IPv4 address. Empty when nothing can be listed.
std::vector<Iface> GetIfaceList();

}  // namespace tessaly::lan
