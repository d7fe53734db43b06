/*
 * Converts IPv4 addresses between dotted text and 4-byte arrays in network order, and compares two
 * addresses under a mask.
 */
#include "net/ipv4.h"

#include <arpa/inet.h>

namespace tessaly::net {

std::optional<Ipv4> ParseIpv4(const std::string& text) {
  in_addr a{};
  // inet_pton takes exactly four decimal parts, unlike inet_aton.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  Ipv4 out;
  // s_addr is in network byte order, so byte 0 holds the first dotted part.
  const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
  for (size_t i = 0; i < 4; ++i) out[i] = b[i];
  return out;
}

std::string FormatIpv4(const Ipv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

bool SameNetwork(const Ipv4& ip, const Ipv4& own, const Ipv4& mask) {
  for (size_t i = 0; i < 4; ++i)
    if ((ip[i] & mask[i]) != (own[i] & mask[i])) return false;
  return true;
}

}  // namespace tessaly::net
