/*
 * Builds and recognises the probe datagram sent before a handshake, and picks a congestion
 * controller from the probe's measured round trip. The probe is a long-header packet with an
 * unspoken version, padded to the size a server answers. The reply check matches only the
 * ID-length and ID fields against the source ID we sent. The controller choice and its name are
 * what a path description reports.
 */
#include "path_probe.h"

#include <cstring>

namespace tq {

std::vector<uint8_t> BuildProbe(const uint8_t* dcid, size_t dcidLen, const uint8_t* scid, size_t scidLen,
                                uint8_t firstByteRandom) {
  std::vector<uint8_t> p;
  p.reserve(kProbeSize);
  // 0xc0 sets the long-header and fixed bits; only the low six bits come from the caller, so a
  // random 0xff still gives 0xff and 0x00 gives 0xc0.
  p.push_back(static_cast<uint8_t>(0xc0 | (firstByteRandom & 0x3f)));  // long header, fixed bit
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(kProbeVersion >> shift));
  p.push_back(static_cast<uint8_t>(dcidLen));
  p.insert(p.end(), dcid, dcid + dcidLen);
  p.push_back(static_cast<uint8_t>(scidLen));
  p.insert(p.end(), scid, scid + scidLen);
  // Zero padding up to 1200 bytes, since shorter datagrams get no Version Negotiation reply.
  p.resize(kProbeSize, 0);
  return p;
}

bool AnswersProbe(const uint8_t* data, size_t n, const uint8_t* scid, size_t scidLen) {
  // Long header, version 0, then the connection IDs: theirs (our source ID) first.
  if (n < 7 || !(data[0] & 0x80)) return false;
  // Bytes 1..4 are the version field, and a Version Negotiation packet carries version zero there.
  if (data[1] || data[2] || data[3] || data[4]) return false;
  const size_t dcidLen = data[5];
  // The answer's destination ID must be exactly our source ID, so a different length alone rejects
  // it before any byte is compared.
  if (dcidLen != scidLen || n < 6 + dcidLen) return false;
  return std::memcmp(data + 6, scid, scidLen) == 0;
}

ngtcp2_cc_algo ControllerFor(int64_t probeRtt) {
  // An RTT of 0 (no answer) or anything from 1 ms up gives BBR; 400000 ns gives CUBIC.
  return probeRtt > 0 && probeRtt < kShortPath ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR;
}

const char* ControllerName(ngtcp2_cc_algo cc) {
  switch (cc) {
    case NGTCP2_CC_ALGO_RENO:
      return "reno";
    case NGTCP2_CC_ALGO_CUBIC:
      return "cubic";
    case NGTCP2_CC_ALGO_BBR:
      return "bbr";
    case NGTCP2_CC_ALGO_BBR2:
      return "bbr2";
  }
  return "?";
}

}  // namespace tq
