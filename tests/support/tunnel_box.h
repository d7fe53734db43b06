#pragma once
// The box's end of a P2P tunnel: a yamux session in the client role over
// the tunnel's stream, answering each stream's request (tcp, ping,
// speedTestDown, speedTestUp, echoTest, terminate) as the box does.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/conn.h"
#include "p2p/yamux.h"

namespace testsupport {

class TunnelBox {
 public:
  // `say` gets one line per request ("REQUEST act addr") and per ending.
  using Say = std::function<void(const std::string&)>;
  TunnelBox(tessaly::net::ConnPtr stream, Say say);
  ~TunnelBox();
  TunnelBox(const TunnelBox&) = delete;
  TunnelBox& operator=(const TunnelBox&) = delete;

  // A "tcp" request waits this long before the box dials its target, as a
  // slow device behind the box would make it.
  void setDialDelay(std::chrono::milliseconds d) { dialDelay_ = d; }
  // Accepts and serves streams until the session ends (terminate, close, a dead stream).
  void serve();
  void close();
  bool closed() const;

 private:
  std::shared_ptr<tessaly::p2p::yamux::Session> mux_;
  Say say_;
  std::chrono::milliseconds dialDelay_{0};
};

}  // namespace testsupport
