#pragma once
// The yamux frame header: 12 bytes, big-endian, in front of every frame.
#include <cstdint>
#include <string>

namespace tessaly::p2p::yamux {

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

constexpr uint8_t kProtocolVersion = 0;
constexpr uint16_t kFlagSyn = 1;
constexpr uint16_t kFlagAck = 2;
constexpr uint16_t kFlagFin = 4;
constexpr uint16_t kFlagRst = 8;
constexpr size_t kHeaderSize = 12;
// Every stream starts with this receive window on both sides.
constexpr uint32_t kInitialWindow = 256 * 1024;

enum GoAwayCode : uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };

struct Header {
  uint8_t version = kProtocolVersion;
  uint8_t type = 0;  // a FrameType, kept raw so unknown types can be reported
  uint16_t flags = 0;
  uint32_t streamId = 0;
  // Data: payload size; WindowUpdate: window delta; Ping: opaque value; GoAway: code.
  uint32_t length = 0;
};

std::string EncodeHeader(const Header& h);
// `p` points at kHeaderSize bytes.
Header DecodeHeader(const unsigned char* p);

}  // namespace tessaly::p2p::yamux
