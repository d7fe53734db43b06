#include "support/tcp_transport.h"

namespace testsupport {

using tessaly::Error;
using tessaly::Result;
using tessaly::net::ConnPtr;

Result<ConnPtr> TcpTransport::Accept() {
  tessaly::net::TcpListenerPtr l;
  {
    std::lock_guard lock(mu_);
    l = listener_;
  }
  if (!l) return Error("not listening");
  auto c = l->accept();
  if (!c.ok()) return c.err;
  char first = 0;
  auto r = c.value->read(&first, 1);
  if (!r.ok()) {
    c.value->close();
    std::lock_guard lock(mu_);
    reason_ = tessaly::p2p::kReasonFailOpenStream;
    return r.err;
  }
  if (static_cast<unsigned char>(first) != tessaly::p2p::kTunnelMagic) {
    c.value->close();
    std::lock_guard lock(mu_);
    reason_ = tessaly::p2p::kReasonBadAnswer;
    return Error(tessaly::p2p::kReasonBadAnswer);
  }
  std::lock_guard lock(mu_);
  stream_ = c.value;
  return c.value;
}

Error TcpTransport::Close() { return CloseWithReason(Error()); }

Error TcpTransport::CloseWithReason(const Error&) {
  std::lock_guard lock(mu_);
  if (stream_ || listener_) reason_ = tessaly::p2p::kReasonProxyClosed;
  if (stream_) stream_->close();
  if (listener_) listener_->close();
  stream_ = nullptr;
  listener_ = nullptr;
  return {};
}

Result<ConnPtr> TcpTransport::DialRemote() {
  auto c = tessaly::net::DialTcp(remoteAddr_, std::chrono::seconds(5));
  if (!c.ok()) return c.err;
  const char magic = static_cast<char>(tessaly::p2p::kTunnelMagic);
  if (auto w = c.value->write(std::string_view(&magic, 1)); w.err) {
    c.value->close();
    return w.err;
  }
  std::lock_guard lock(mu_);
  stream_ = c.value;
  return c.value;
}

Result<size_t> TcpTransport::RawRead(char*, size_t) { return Error("no datagrams on a TCP transport"); }

Error TcpTransport::StartListen() {
  auto l = tessaly::net::TcpListener::Listen(localAddr_);
  if (!l.ok()) return l.err;
  std::lock_guard lock(mu_);
  listener_ = l.value;
  return {};
}

int TcpTransport::listenPort() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->port() : 0;
}

std::string TcpTransport::lastReason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

}  // namespace testsupport
