/*
 * Writes and reads unsigned 16- and 32-bit integers most significant byte first, appending to a
 * string or reading from raw bytes or from an offset in a string.
 */
#pragma once
// Network byte order for the hand-written wire formats (STUN, yamux).
#include <cstdint>
#include <string>

namespace tessaly::be {

inline void Append16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
inline void Append32(std::string& out, uint32_t v) {
  Append16(out, static_cast<uint16_t>(v >> 16));
  Append16(out, static_cast<uint16_t>(v & 0xffff));
}
inline uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Read32(const unsigned char* p) {
  // Each byte is widened to uint32_t before shifting, so p[0] << 24 cannot overflow a signed int
  // when its top bit is set.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// Callers check the length first.
inline uint16_t Read16(const std::string& s, size_t at) {
  return Read16(reinterpret_cast<const unsigned char*>(s.data() + at));
}
inline uint32_t Read32(const std::string& s, size_t at) {
  return Read32(reinterpret_cast<const unsigned char*>(s.data() + at));
}

}  // namespace tessaly::be
