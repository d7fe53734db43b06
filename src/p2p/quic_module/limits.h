#pragma once
// Sizes, windows and limits the engine's parts share.
#include <cstddef>
#include <cstdint>

#include <ngtcp2/ngtcp2.h>

namespace tq {

constexpr size_t kCidLen = 16;
constexpr size_t kMaxPacket = 1500;
// Windows and limits as the box's QUIC stack has them by default; the
// windows grow on their own up to the maxima.
constexpr uint64_t kStreamWindow = 512 * 1024;
constexpr uint64_t kConnWindow = 768 * 1024;
constexpr uint64_t kMaxStreamWindow = 6 * 1024 * 1024;
constexpr uint64_t kMaxConnWindow = 15 * 1024 * 1024;
constexpr uint64_t kIdleTimeout = 30 * NGTCP2_SECONDS;
// Half the idle limit, so a quiet but healthy link stays up.
constexpr uint64_t kKeepAlive = 15 * NGTCP2_SECONDS;
constexpr uint64_t kMaxStreams = 100;
// A writer waits while this much is queued and not yet acknowledged.
constexpr uint64_t kSendBufferLimit = 4 * 1024 * 1024;
constexpr size_t kRawQueueLimit = 64;
// Window given back by reads that wakes the I/O thread (see Stream::read).
constexpr uint64_t kCreditWake = 64 * 1024;
static_assert(kCreditWake * 4 <= kStreamWindow);
// Batching: packets per flush (and per GSO send), datagrams per receive call.
constexpr size_t kMaxBurst = 64;
constexpr size_t kRxSlots = 16;
constexpr size_t kRxSlotSize = 65536;
constexpr size_t kMaxGsoBytes = 65000;

}  // namespace tq
