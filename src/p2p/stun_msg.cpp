/*
 * Builds and reads STUN binding messages. header() writes the 20-byte header every message shares,
 * Parse() checks a datagram's framing and splits the header from the attributes, and
 * MappedAddress() walks those attributes to find the answer's IPv4 address or error text.
 */
#include "p2p/stun_msg.h"

#include <algorithm>
#include <random>

#include "core/big_endian.h"
#include "net/ipv4.h"

namespace tessaly::p2p::stun {

namespace {

using be::Append16;
using be::Append32;
using be::Read16;
using be::Read32;

std::string header(uint16_t type, uint16_t length, const TransactionId& id) {
  std::string out;
  Append16(out, type);
  Append16(out, length);
  Append32(out, kMagicCookie);
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  return out;
}

// IPv4 only: the punched path is IPv4.
std::optional<net::UdpAddr> readAddress(const std::string& v, bool xored) {
  // Only family 0x01 with at least 8 value bytes is accepted. The XOR form unmasks the port with
  // the cookie's top 16 bits and the address with the whole cookie.
  if (v.size() < 8 || static_cast<uint8_t>(v[1]) != 0x01) return std::nullopt;
  uint16_t port = Read16(v, 2);
  uint32_t ip = Read32(v, 4);
  if (xored) {
    port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    ip ^= kMagicCookie;
  }
  net::Ipv4 b{static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 8),
              static_cast<uint8_t>(ip)};
  return net::UdpAddr{net::FormatIpv4(b), port};
}

}  // namespace

TransactionId NewTransactionId() {
  // Made per call: a thread_local device would sit in every thread's static TLS.
  std::random_device rd;
  TransactionId id;
  for (auto& b : id) b = static_cast<uint8_t>(rd());
  return id;
}

std::string EncodeBindingRequest(const TransactionId& id) { return header(kBindingRequest, 0, id); }

std::string EncodeBindingSuccess(const TransactionId& id, const net::UdpAddr& mapped) {
  auto ip = net::ParseIpv4(mapped.ip).value_or(net::Ipv4{0, 0, 0, 0});
  const uint32_t raw = (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
  std::string attrs;
  Append16(attrs, kAttrXorMappedAddress);
  // There is one attribute: type, length 8, family 1, then the port and address XORed with the
  // cookie. That makes 12 attribute bytes, which is the length written in the header.
  Append16(attrs, 8);
  Append16(attrs, 0x0001);
  Append16(attrs, static_cast<uint16_t>(mapped.port ^ (kMagicCookie >> 16)));
  Append32(attrs, raw ^ kMagicCookie);
  return header(kBindingSuccess, static_cast<uint16_t>(attrs.size()), id) + attrs;
}

std::optional<Message> Parse(const std::string& d) {
  if (d.size() < kHeaderSize) return std::nullopt;
  if ((static_cast<uint8_t>(d[0]) & 0xc0) != 0) return std::nullopt;
  if (Read32(d, 4) != kMagicCookie) return std::nullopt;
  const uint16_t length = Read16(d, 2);
  // For example, a 32-byte datagram passes only with length 12: a multiple of 4 that covers
  // exactly the bytes after the 20-byte header.
  if (length % 4 != 0 || kHeaderSize + length != d.size()) return std::nullopt;
  Message m;
  m.type = Read16(d, 0);
  std::copy_n(d.begin() + 8, 12, m.id.begin());
  m.body = d.substr(kHeaderSize);
  return m;
}

Result<net::UdpAddr> MappedAddress(const Message& m) {
  std::optional<net::UdpAddr> plain, xored;
  std::string errorText;
  for (size_t at = 0; at + 4 <= m.body.size();) {
    const uint16_t type = Read16(m.body, at);
    const uint16_t len = Read16(m.body, at + 2);
    // An attribute running past the body stops the walk, and whatever was found before it is kept.
    if (at + 4 + len > m.body.size()) break;
    const std::string value = m.body.substr(at + 4, len);
    if (type == kAttrXorMappedAddress || type == kAttrXorMappedAddressOld) {
      // The first usable address of each form is kept. After the walk, an XOR address wins over a
      // plain one.
      if (!xored) xored = readAddress(value, true);
    } else if (type == kAttrMappedAddress) {
      if (!plain) plain = readAddress(value, false);
    } else if (type == kAttrErrorCode && value.size() >= 4) {
      // The class sits in the low three bits of byte 2 and the number in byte 3, so class 4 with
      // number 1 gives code 401.
      const int code = (value[2] & 0x07) * 100 + static_cast<uint8_t>(value[3]);
      errorText = std::to_string(code) + " " + value.substr(4);
    }
    // Values are padded to 4 bytes, so a length of 5 advances by 4 + 8 = 12.
    at += 4 + ((len + 3u) & ~3u);
  }
  // The type is judged only after the walk so that an error response can carry its error-code
  // text.
  if (m.type == kBindingError)
    return Error("stun error response" + (errorText.empty() ? std::string() : ": " + errorText));
  if (m.type != kBindingSuccess) return Error("unexpected stun message type " + std::to_string(m.type));
  if (xored) return *xored;
  if (plain) return *plain;
  return Error("stun answer without a mapped address");
}

}  // namespace tessaly::p2p::stun
