#pragma once
// A QUIC round trip on loopback through our own listener and dialer: loads
// the QUIC module, makes the TLS configuration and echoes `bytes` through
// one tunnel stream. For `tessaly call --quic-self-check` (not a bridge row).
#include <cstddef>

#include "core/error.h"

namespace tessaly::p2p {

Error QuicSelfCheck(size_t bytes);

}  // namespace tessaly::p2p
