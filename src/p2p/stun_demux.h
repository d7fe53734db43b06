#pragma once
// Telling STUN from QUIC on one UDP socket. QUIC may grease the fixed bit,
// so its first byte proves nothing; a STUN message has two leading zero
// bits, the magic cookie at offset 4 and a length (a multiple of 4) that
// covers exactly the rest of the datagram. Header-only and free of other
// project code: the QUIC module uses it too.
#include <cstddef>
#include <cstdint>

namespace tessaly::p2p {

inline bool LooksLikeStun(const uint8_t* d, size_t n) {
  if (n < 20 || (d[0] & 0xc0) != 0) return false;
  if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xa4 || d[7] != 0x42) return false;
  const size_t len = (size_t(d[2]) << 8) | d[3];
  return len % 4 == 0 && 20 + len == n;
}

}  // namespace tessaly::p2p
