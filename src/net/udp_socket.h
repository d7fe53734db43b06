#pragma once
// A UDP/IPv4 socket with a read deadline and a close() that wakes a reader
// blocked on another task. Shared between the task that owns it and the
// tasks that read from it, hence handed out as a shared_ptr.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace tessaly::net {

struct UdpAddr {
  std::string ip;  // dotted form
  uint16_t port = 0;
  std::string toString() const { return ip + ":" + std::to_string(port); }
  bool operator==(const UdpAddr&) const = default;
};

struct Datagram {
  std::string bytes;
  UdpAddr from;
  // The datagram was longer than the buffer; `bytes` holds its start only.
  bool truncated = false;
};

struct UdpOptions {
  bool broadcast = false;    // SO_BROADCAST
  bool reuseAddr = false;    // SO_REUSEADDR: share a port with a wildcard socket
  int receiveBufferBytes = 0;  // SO_RCVBUF when > 0 (the kernel caps it)
};

class UdpSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds to ip:port; an empty ip (or "0.0.0.0") is any local address, port
  // 0 lets the system choose. Errors read "listen udp IP:PORT: bind: ...".
  static Result<std::shared_ptr<UdpSocket>> Bind(const std::string& ip, uint16_t port, const UdpOptions& opt = {});

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The address the socket is bound to, with the port the system chose.
  const UdpAddr& localAddr() const { return local_; }

  Error sendTo(std::string_view bytes, const std::string& ip, uint16_t port);

  // Reads one datagram into a buffer of maxBytes. Fails with the timeout
  // kind ("... i/o timeout") once the read deadline has passed and with the
  // closed kind ("... use of closed network connection") after close().
  Result<Datagram> readFrom(size_t maxBytes);

  // One deadline for every later read; nothing means no deadline.
  void setReadDeadline(std::optional<Clock::time_point> deadline);

  // Safe from any task; wakes a blocked readFrom. The descriptor itself is
  // released when the last owner lets go.
  void close();
  bool closed() const { return closed_; }

 private:
  UdpSocket(int fd, int wakeFd, UdpAddr local) : fd_(fd), wakeFd_(wakeFd), local_(std::move(local)) {}
  Error opError(const char* op, int err) const;

  int fd_;
  int wakeFd_;
  UdpAddr local_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::optional<Clock::time_point> readDeadline_;
};

}  // namespace tessaly::net
