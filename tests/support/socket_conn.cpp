#include "support/socket_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using tessaly::Error;
using tessaly::Result;

namespace testsupport {

SocketConn::SocketConn(int fd) : fd_(fd), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SocketConn::~SocketConn() {
  ::close(fd_);
  ::close(wakeFd_);
}

tessaly::net::Deadline SocketConn::deadline(bool forRead) const {
  std::lock_guard lk(mu_);
  return forRead ? readDeadline_ : writeDeadline_;
}

Error SocketConn::waitReady(short events, const tessaly::net::Deadline& d) {
  for (;;) {
    if (closed_) return Error::closed();
    int waitMs = -1;
    if (d) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - tessaly::net::Clock::now()).count();
      if (left <= 0) return Error::timeout();
      waitMs = static_cast<int>(left) + 1;
    }
    pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, waitMs);
    if (r < 0 && errno != EINTR) return Error::fromErrno("poll", errno);
    if (closed_) return Error::closed();
    if (r > 0 && p[0].revents) return {};
  }
}

Result<size_t> SocketConn::read(char* buf, size_t n) {
  for (;;) {
    if (Error e = waitReady(POLLIN, deadline(true))) return e;
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Error::eof();
    if (errno == EAGAIN || errno == EINTR) continue;
    return Error::fromErrno("read", errno);
  }
}

Result<size_t> SocketConn::write(std::string_view data) {
  const size_t n = data.size();
  size_t sent = 0;
  while (sent < n) {
    if (Error e = waitReady(POLLOUT, deadline(false))) return {sent, e};
    ssize_t put = ::send(fd_, data.data() + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) {
      sent += static_cast<size_t>(put);
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    return {sent, Error::fromErrno("write", errno)};
  }
  return sent;
}

Error SocketConn::close() {
  if (closed_.exchange(true)) return {};
  ::shutdown(fd_, SHUT_RDWR);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  return {};
}

tessaly::Error SocketConn::closeWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return tessaly::Error::fromErrno("shutdown", errno);
  return {};
}

static std::string sockName(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0 || sa.sin_family != AF_INET) return "";
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

std::string SocketConn::localAddr() const { return sockName(fd_, false); }
std::string SocketConn::remoteAddr() const { return sockName(fd_, true); }

void SocketConn::setReadDeadline(tessaly::net::Deadline d) {
  std::lock_guard lk(mu_);
  readDeadline_ = d;
}

void SocketConn::setWriteDeadline(tessaly::net::Deadline d) {
  std::lock_guard lk(mu_);
  writeDeadline_ = d;
}

std::pair<tessaly::net::ConnPtr, tessaly::net::ConnPtr> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {std::make_shared<SocketConn>(fds[0]), std::make_shared<SocketConn>(fds[1])};
}

tessaly::net::ConnPtr DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return nullptr;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<SocketConn>(fd);
}

}  // namespace testsupport
