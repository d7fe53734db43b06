#pragma once
// A tunnel transport over plain TCP, for tests that need the tunnel's
// behaviour without QUIC: the dialing side connects to the remote address and
// writes byte 42; the listening side listens on the local address (the TCP
// port of the same number as the punched UDP port) and checks that byte.
#include <memory>
#include <mutex>
#include <string>

#include "net/tcp.h"
#include "p2p/transport.h"

namespace testsupport {

class TcpTransport : public tessaly::p2p::Transport {
 public:
  TcpTransport(std::string localAddr, std::string remoteAddr)
      : localAddr_(std::move(localAddr)), remoteAddr_(std::move(remoteAddr)) {}
  ~TcpTransport() override { Close(); }

  tessaly::Result<tessaly::net::ConnPtr> Accept() override;
  tessaly::Error Close() override;
  tessaly::Error CloseWithReason(const tessaly::Error& reason) override;
  tessaly::Result<tessaly::net::ConnPtr> DialRemote() override;
  tessaly::Result<size_t> RawRead(char* buf, size_t n) override;
  tessaly::Error StartListen() override;

  // The listening port after StartListen (0 before).
  int listenPort() const;
  // The close reason last given, for tests.
  std::string lastReason() const;

 private:
  std::string localAddr_, remoteAddr_;
  mutable std::mutex mu_;
  tessaly::net::TcpListenerPtr listener_;
  tessaly::net::ConnPtr stream_;
  std::string reason_;
};

}  // namespace testsupport
