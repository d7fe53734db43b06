#pragma once
// A net::Conn over a connected stream socket, for tests: a socketpair
// between two ends in one process, or a TCP connection to a test peer.
#include <atomic>
#include <mutex>
#include <utility>

#include "net/conn.h"

namespace testsupport {

class SocketConn : public tessaly::net::Conn {
 public:
  explicit SocketConn(int fd);  // takes the descriptor
  ~SocketConn() override;

  tessaly::Result<size_t> read(char* buf, size_t n) override;
  tessaly::Result<size_t> write(std::string_view data) override;
  tessaly::Error close() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;
  void setReadDeadline(tessaly::net::Deadline d) override;
  void setWriteDeadline(tessaly::net::Deadline d) override;

  // Half-close of the sending side (shutdown SHUT_WR).
  tessaly::Error closeWrite() override;

 private:
  // Deadlines are read when a call starts. Waits until fd is ready for `events`; an error of the timeout or closed kind otherwise.
  tessaly::Error waitReady(short events, const tessaly::net::Deadline& d);
  tessaly::net::Deadline deadline(bool forRead) const;

  int fd_;
  int wakeFd_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  tessaly::net::Deadline readDeadline_, writeDeadline_;
};

// Two connected ends.
std::pair<tessaly::net::ConnPtr, tessaly::net::ConnPtr> SocketPair();
// A TCP connection to 127.0.0.1:port, or nothing.
tessaly::net::ConnPtr DialLoopback(uint16_t port);

}  // namespace testsupport
