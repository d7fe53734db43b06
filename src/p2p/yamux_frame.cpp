/*
 * Converts a frame header to and from its 12 wire bytes: version and type as one byte each, then
 * flags, stream id and length in big-endian order, with both functions using the same layout.
 */
#include "p2p/yamux_frame.h"

#include "core/big_endian.h"

namespace tessaly::p2p::yamux {

using be::Append16;
using be::Append32;
using be::Read32;

std::string EncodeHeader(const Header& h) {
  std::string out;
  out.reserve(kHeaderSize);
  out += static_cast<char>(h.version);
  out += static_cast<char>(h.type);
  Append16(out, h.flags);
  Append32(out, h.streamId);
  Append32(out, h.length);
  return out;
}

Header DecodeHeader(const unsigned char* p) {
  Header h;
  h.version = p[0];
  h.type = p[1];
  h.flags = be::Read16(p + 2);
  h.streamId = Read32(p + 4);
  h.length = Read32(p + 8);
  return h;
}

}  // namespace tessaly::p2p::yamux
