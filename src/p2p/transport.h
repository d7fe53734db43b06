#pragma once
// The tunnel under a P2P proxy client: one QUIC connection carrying one
// bidirectional stream, on the UDP socket the hole punch opened. The proxy
// client runs its multiplexer on the stream it gets from DialRemote (dialing
// side) or Accept (listening side, the box and tests).
#include <memory>
#include <string>

#include "core/error.h"
#include "net/conn.h"

namespace tessaly::p2p {

// Close reasons that reach the peer, all with application error code 0.
inline constexpr const char* kReasonProxyClosed = "proxy closed";
inline constexpr const char* kReasonFailOpenStream = "fail to open stream";
inline constexpr const char* kReasonBadAnswer = "bad ultimate answer";
// The first byte the dialing side writes on the stream.
inline constexpr unsigned char kTunnelMagic = 42;

class Transport {
 public:
  virtual ~Transport() = default;
  // Listening side: waits for a connection and its first stream, checks the
  // first byte, and gives the stream.
  virtual Result<net::ConnPtr> Accept() = 0;
  virtual Error Close() = 0;
  virtual Error CloseWithReason(const Error& reason) = 0;
  // Dialing side: connects, opens the stream and writes the first byte.
  virtual Result<net::ConnPtr> DialRemote() = 0;
  // One datagram straight from the UDP socket.
  virtual Result<size_t> RawRead(char* buf, size_t n) = 0;
  virtual Error StartListen() = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace tessaly::p2p
