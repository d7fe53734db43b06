/*
 * Lists the host's interface addresses with getifaddrs and keeps those that are IPv4 or
 * IPv4-mapped IPv6, each paired with its directed broadcast address. asIpv4 reduces both the
 * 4-byte and the 16-byte form to four bytes, and bytesOf copies the raw address bytes out of a
 * sockaddr. The Iface methods reuse asIpv4, both for the dotted own address and for the
 * same-network test against the mask.
 */
#include "lan/iface.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tessaly::lan {

namespace {

std::optional<net::Ipv4> asIpv4(const std::vector<uint8_t>& ip) {
  net::Ipv4 out;
  if (ip.size() == 4) {
    std::memcpy(out.data(), ip.data(), 4);
    return out;
  }
  if (ip.size() == 16) {
    for (size_t i = 0; i < 10; ++i)
      if (ip[i] != 0) return std::nullopt;
    if (ip[10] != 0xFF || ip[11] != 0xFF) return std::nullopt;
    std::memcpy(out.data(), ip.data() + 12, 4);
    return out;
  }
  return std::nullopt;
}

// Any family other than AF_INET is read as sockaddr_in6, giving 16 bytes.
std::vector<uint8_t> bytesOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr);
    return {b, b + 4};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  const uint8_t* b = in6->sin6_addr.s6_addr;
  return {b, b + 16};
}

}  // namespace

std::string Iface::ownIp() const {
  auto v4 = asIpv4(IpNet.ip);
  return v4 ? net::FormatIpv4(*v4) : std::string();
}

bool Iface::contains(const net::Ipv4& ip) const {
  auto own = asIpv4(IpNet.ip);
  // A non-IPv4 own address, or a mask shorter than 4 bytes, contains nothing.
  if (!own || IpNet.mask.size() < 4) return false;
  net::Ipv4 mask;
  std::memcpy(mask.data(), IpNet.mask.data(), 4);
  return net::SameNetwork(ip, *own, mask);
}

std::optional<net::Ipv4> getBroadcastIpv4(const IPNet& n) {
  auto ip = asIpv4(n.ip);
  if (!ip || n.mask.size() < 4) return std::nullopt;
  net::Ipv4 out;
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>((*ip)[i] | static_cast<uint8_t>(~n.mask[i]));
  return out;
}

std::vector<Iface> GetIfaceList() {
  std::vector<Iface> out;
  ifaddrs* list = nullptr;
  // A getifaddrs failure yields an empty list, not an error.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    IPNet n{bytesOf(a->ifa_addr), bytesOf(a->ifa_netmask)};
    auto bcast = getBroadcastIpv4(n);
    // Plain IPv6 entries have no IPv4 broadcast and are dropped here.
    if (!bcast) continue;
    out.push_back(Iface{*bcast, std::move(n)});
  }
  // bytesOf copied every byte, so the returned entries hold nothing from the freed list.
  freeifaddrs(list);
  return out;
}

}  // namespace tessaly::lan
