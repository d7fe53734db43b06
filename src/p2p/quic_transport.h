#pragma once
// The P2P tunnel over QUIC, on the UDP port the hole punch used. The QUIC
// stack lives in a module of its own (quic_module_loader.h); this class
// drives it through the module's C table.
#include <memory>
#include <mutex>
#include <string>

#include "p2p/quic_module_api.h"
#include "p2p/transport.h"

namespace tessaly::p2p {

// The process-wide TLS configuration: a P-256 key and a self-signed
// certificate made on first use, and the one ALPN protocol of the
// "p2pAlpn" setting. Gives the module's table when it is ready.
Result<const tq_api*> getTLSConfig();

// A QUIC stream as a connection. closeWrite() ends our sending only.
class QuicStreamConn : public net::Conn {
 public:
  QuicStreamConn(const tq_api* api, tq_stream* s, std::shared_ptr<tq_conn> conn, std::string local, std::string remote);
  ~QuicStreamConn() override;

  Result<size_t> read(char* buf, size_t n) override;
  Result<size_t> write(std::string_view data) override;
  Error close() override;
  Error closeWrite() override;
  void setReadDeadline(net::Deadline d) override;
  void setWriteDeadline(net::Deadline d) override;
  bool deliverTo(Receiver fn) override;
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }

 private:
  const tq_api* api_;
  tq_stream* s_;
  std::shared_ptr<tq_conn> conn_;  // the stream's connection outlives it
  std::string local_, remote_;
};

class QuicTransport : public Transport {
 public:
  QuicTransport(std::string localAddr, std::string remoteAddr);
  ~QuicTransport() override;

  Result<net::ConnPtr> Accept() override;
  Error Close() override;
  Error CloseWithReason(const Error& reason) override;
  Result<net::ConnPtr> DialRemote() override;
  Result<size_t> RawRead(char* buf, size_t n) override;
  Error StartListen() override;

  // "ip:port" the UDP socket is bound to (after DialRemote or StartListen).
  std::string boundAddr() const;
  // After DialRemote: the congestion controller, the probed round trip and
  // whether segmentation offload was refused (as of now while connected).
  std::string pathInfo() const;

 private:
  Result<std::shared_ptr<tq_endpoint>> openSocket(const tq_api* api);

  const std::string localAddr_, remoteAddr_;
  mutable std::mutex mu_;
  const tq_api* api_ = nullptr;
  std::shared_ptr<tq_endpoint> udpConn_;
  std::shared_ptr<tq_conn> quicConn_;
  std::shared_ptr<QuicStreamConn> quicStream_;
  bool listening_ = false;
  std::string pathInfo_;
};

}  // namespace tessaly::p2p
