#pragma once
// STUN binding messages (RFC 5389): the request we send and the answers we
// read, plus the success answer a responder writes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "net/udp_socket.h"

namespace tessaly::p2p::stun {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint16_t kAttrXorMappedAddressOld = 0x8020;  // still sent by older servers
constexpr uint16_t kAttrErrorCode = 0x0009;

using TransactionId = std::array<uint8_t, 12>;

TransactionId NewTransactionId();
std::string EncodeBindingRequest(const TransactionId& id);
std::string EncodeBindingSuccess(const TransactionId& id, const net::UdpAddr& mapped);

struct Message {
  uint16_t type = 0;
  TransactionId id{};
  std::string body;  // the attributes
};

// A STUN message: two leading zero bits, the magic cookie, a length that
// matches the datagram. Anything else (a QUIC packet, a punch word) is not.
std::optional<Message> Parse(const std::string& datagram);

// The mapped address of a binding success (XOR form preferred); an error for
// an error answer or a success without a usable IPv4 address.
Result<net::UdpAddr> MappedAddress(const Message& m);

}  // namespace tessaly::p2p::stun
