#pragma once
// The agent's own messages, each a record with its encoder and, for what a
// peer sends us, a decoder. On a broker connection each is one JSON line:
// keys sorted, < > & (and U+2028/U+2029) escaped, "\n" at the end.
//   request  us -> broker: which box, port and codecs to reach (a target)
//   answer   broker -> us: code, message and the box's account fields
//   offer    us -> box (through the P2P target): our public address
//   reply    box -> us: the box's public address
// Besides them, the target a forwarded connection on a P2P route names in
// its tunnel request.
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/agent_types.h"
#include "core/error.h"

namespace tessaly::agent {

// A line from the broker or the box must fit in this many bytes.
inline constexpr size_t kBrokerLineBytes = 4096;
inline constexpr const char* kBrokerClientName = "goagent-";

// What the broker is asked to reach: "tcp://ID:KEY@0.0.0.0:PORT" (with
// "?txCompress=flate&rxCompress=br" when compressed: the box sends raw
// DEFLATE and receives brotli), or the P2P control target
// "p2p://ID:KEY@0.0.0.0", which has neither port nor codecs.
struct BrokerTarget {
  std::string deviceId;
  std::string deviceKey;
  int port = 0;
  bool compress = false;
  bool p2pControl = false;
  std::string encode() const;
};

// What a forwarded connection on a P2P route asks the box to reach: the
// mapping's port on the box's own loopback, "127.0.0.1:PORT".
struct RouteTarget {
  int port = 0;
  std::string encode() const;
};

struct BrokerRequest {
  std::string target;  // BrokerTarget::encode()
  std::string uuid;    // this machine's id
  std::string client = kBrokerClientName;
  int version = 1;
  std::string encode() const;
};

// The broker's answer: code (a JSON string), msg and the account fields.
struct WrapperConnAck {
  std::string Code;
  std::string Msg;
  DeviceInfoValues Info;
};
Result<WrapperConnAck> decodeWrapperConnAck(std::string_view line);

struct P2PAddrOffer {
  std::string pubAddr;  // our public "ip:port"
  bool getNatType = false;
  std::string encode() const;
};

// The box's public address ("ip:port", empty when it sent none) and NAT type.
inline constexpr size_t kMaxPubAddrBytes = 64;
struct P2PAddrReply {
  std::string pubAddr;
  int natType = 0;
};
Result<P2PAddrReply> decodeP2PAddrReply(std::string_view line);

}  // namespace tessaly::agent
