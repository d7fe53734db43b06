#pragma once
// The path's round trip, taken before the handshake: one datagram with a
// version no server speaks, which a QUIC server answers at once with
// Version Negotiation. It decides the congestion controller: ngtcp2's BBR
// sizes its window at twice bandwidth × minimum round trip plus three send
// quanta and has no room for acknowledgements that arrive in bunches, so on
// sub-millisecond paths (loopback, a LAN) that window caps the sender at
// about 60 KB in flight; CUBIC has no such cap and loses little to random
// drops on a path that short. Everything longer, or silent, gets BBR.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tq {

// A version of the reserved 0x?a?a?a?a pattern (RFC 9000, 15): never spoken.
constexpr uint32_t kProbeVersion = 0x1a2a3a4a;
// Servers answer unknown versions only in datagrams of this size or more.
constexpr size_t kProbeSize = 1200;
// How long a dial waits for the answer; a path that answers later is long.
constexpr int64_t kProbeWait = 1'000'000;  // ns
constexpr int64_t kShortPath = 1'000'000;  // ns

// The probe datagram with the given connection IDs (each 8..20 bytes).
std::vector<uint8_t> BuildProbe(const uint8_t* dcid, size_t dcidLen, const uint8_t* scid, size_t scidLen,
                                uint8_t firstByteRandom);
// True when `data` is a Version Negotiation packet answering the probe whose
// source connection ID was `scid`.
bool AnswersProbe(const uint8_t* data, size_t n, const uint8_t* scid, size_t scidLen);
// 0 ns: no answer.
ngtcp2_cc_algo ControllerFor(int64_t probeRtt);
const char* ControllerName(ngtcp2_cc_algo cc);

}  // namespace tq
