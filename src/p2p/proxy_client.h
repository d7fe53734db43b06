#pragma once
// The client of a route to a box that skips the relay broker. Two modes,
// fixed when it is made:
//   LAN:    only the box's LAN address; every connection is a direct TCP
//           connection to it and the checks are plain TCP connects.
//   tunnel: a Transport (the hole-punched QUIC connection) carrying one
//           stream, on which runs a yamux multiplexer (our side takes the
//           server role although it opens every stream). Each forwarded
//           connection, ping and speed test is a multiplexer stream that
//           starts with one ConnReq and one ConnResp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "p2p/control_msg.h"
#include "p2p/route_client.h"
#include "p2p/transport.h"
#include "p2p/yamux.h"

namespace tessaly::p2p {

// Test and echo traffic moves in blocks of this size.
inline constexpr size_t kTestBlock = 1024;
// Bytes per read in IoCopy.
inline constexpr size_t kIoCopyChunk = 10240;
// The echo check's volume.
inline constexpr int64_t kEchoBytes = 5 * 1024 * 1024;
inline constexpr const char* kMuxClosedText = "mux session already closed";

struct SpeedResult {
  double up = 0;    // MiB/s
  double down = 0;  // MiB/s
  Error err;
};

class ProxyClient : public RouteClient {
 public:
  // Tunnel mode: dials the transport and starts the multiplexer on its stream.
  static Result<std::shared_ptr<ProxyClient>> NewProxyClient(TransportPtr transport);
  // LAN mode: connections go straight to remoteIp (IPv4 or IPv6 text).
  static std::shared_ptr<ProxyClient> NewLanClient(std::string remoteIp);

  ProxyClient(const ProxyClient&) = delete;
  ProxyClient& operator=(const ProxyClient&) = delete;
  ~ProxyClient() override;

  void Close() override;
  bool IsClose() const { return closed_; }
  bool lanMode() const { return !remoteIp_.empty(); }
  const std::string& remoteIp() const { return remoteIp_; }

  // LAN: one TCP connect to port 80 within 2 s. Tunnel: one "ping" exchange
  // within 5 s.
  Result<std::chrono::nanoseconds> Ping() override;
  // Download and upload at once on two streams; LAN mode gives 0, 0.
  SpeedResult SpeedTest(int64_t size, std::chrono::milliseconds limit);
  Result<double> SpeedTestDownload(int64_t size, std::chrono::milliseconds limit);
  Result<double> SpeedTestUpload(int64_t size, std::chrono::milliseconds limit);
  // 5 MiB of random bytes through the box's echo, compared by MD5 in the log.
  Error EchoDataCheck();

  // A connection to "host:port" as the box sees it; in LAN mode the host
  // becomes the box's LAN address. A refusal by the box carries its text.
  // In tunnel mode the box must take the stream up within 5 s; its answer,
  // which follows its own dial of the target, is awaited for as long as the
  // session answers pings.
  Result<net::ConnPtr> OpenTCPProxy(const std::string& target) override;
  // Listens on listenAddr and carries each connection to target until ctx
  // ends or accepting fails.
  Error StartTCPProxy(const ContextPtr& ctx, const std::string& listenAddr, const std::string& target);
  // Asks the box to stop its side of the tunnel.
  Error TerminateRemoteProxy();

 private:
  ProxyClient() = default;
  // A new stream that has sent `req` and read the box's answer. The tunnel
  // must show itself alive within a few seconds at every step; the box's
  // answer to "tcp", which follows its own dial, has no limit while the
  // session still answers pings.
  Result<yamux::StreamPtr> request(const std::string& act, const std::string& addr, ConnResp* resp = nullptr);
  // Until the box's answer begins to arrive (boxWorks), pinging the session meanwhile.
  Error awaitAnswer(yamux::Stream& s, bool boxWorks);

  std::string remoteIp_;
  TransportPtr transport_;
  net::ConnPtr stream_;
  std::shared_ptr<yamux::Session> muxSession_;
  std::atomic<bool> closed_{false};
  // steady_clock time at which the last answered liveness ping was sent.
  std::atomic<int64_t> lastAlive_{0};
};
using ProxyClientPtr = std::shared_ptr<ProxyClient>;

// "remoteIp:PORT" with the target's port (brackets around an IPv6 remoteIp).
Result<std::string> LanTarget(const std::string& remoteIp, const std::string& target);

// The multiplexer of a tunnel: server role, 256-stream backlog, keep-alive
// every 30 s, 10 s write time-out, 256 KiB stream window.
std::shared_ptr<yamux::Session> newYamuxServer(net::ConnPtr stream);

// Copies both ways until either side ends, then closes both.
void IoDualCopy(const net::ConnPtr& a, const net::ConnPtr& b);
// One direction; end of stream and a closed side are normal endings.
Error IoCopy(net::Conn& src, net::Conn& dst);
// The time of one TCP connect to host:port.
Result<std::chrono::nanoseconds> TCPing(const std::string& host, int port, std::chrono::milliseconds timeout);

// A duration as the log shows it: "1.5s", "12.345ms", "850µs".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tessaly::p2p
