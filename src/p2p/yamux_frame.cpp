#include "p2p/yamux_frame.h"

namespace tessaly::p2p::yamux {

namespace {
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}
uint32_t get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
}  // namespace

std::string EncodeHeader(const Header& h) {
  std::string out;
  out.reserve(kHeaderSize);
  out += static_cast<char>(h.version);
  out += static_cast<char>(h.type);
  put16(out, h.flags);
  put32(out, h.streamId);
  put32(out, h.length);
  return out;
}

Header DecodeHeader(const unsigned char* p) {
  Header h;
  h.version = p[0];
  h.type = p[1];
  h.flags = static_cast<uint16_t>((p[2] << 8) | p[3]);
  h.streamId = get32(p + 4);
  h.length = get32(p + 8);
  return h;
}

}  // namespace tessaly::p2p::yamux
