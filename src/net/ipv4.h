#pragma once
// IPv4 addresses as four bytes, and their dotted text form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tessaly::net {

using Ipv4 = std::array<uint8_t, 4>;

// "10.1.2.3" -> bytes; nothing for any other text (no shorthand forms).
std::optional<Ipv4> ParseIpv4(const std::string& text);
std::string FormatIpv4(const Ipv4& ip);

// True when ip lies in the network of `own` with `mask`.
bool SameNetwork(const Ipv4& ip, const Ipv4& own, const Ipv4& mask);

}  // namespace tessaly::net
