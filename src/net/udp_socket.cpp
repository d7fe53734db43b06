/*
 * An IPv4 UDP socket made of a nonblocking datagram descriptor plus an eventfd whose only use is
 * to wake readers when close() is called. Bind parses and binds the address and reads back the
 * bound address, which names the socket in every error text. readFrom polls both descriptors
 * against the current read deadline, and sendTo waits out a full send buffer. close() only sets a
 * flag and signals the eventfd; both descriptors are closed by the destructor.
 */
#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/ipv4.h"

namespace tessaly::net {

namespace {

// The bytes are copied as they are, so the first byte of the Ipv4 is the first address byte on the
// wire.
sockaddr_in toSockaddr(const Ipv4& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, ip.data(), 4);
  return sa;
}

UdpAddr fromSockaddr(const sockaddr_in& sa) {
  Ipv4 ip;
  std::memcpy(ip.data(), &sa.sin_addr.s_addr, 4);
  return {FormatIpv4(ip), ntohs(sa.sin_port)};
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(const std::string& ip, uint16_t port, const UdpOptions& opt) {
  // An empty ip binds every interface and is shown as 0.0.0.0.
  std::string shown = (ip.empty() ? std::string("0.0.0.0") : ip) + ":" + std::to_string(port);
  Ipv4 addr{0, 0, 0, 0};
  if (!ip.empty()) {
    auto parsed = ParseIpv4(ip);
    if (!parsed) return Error("listen udp " + shown + ": invalid IPv4 address");
    addr = *parsed;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno("listen udp " + shown + ": socket", errno);
  // errno is saved before close, which may overwrite it.
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    return Error::fromErrno("listen udp " + shown + ": " + what, err);
  };
  int one = 1;
  if (opt.broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail("setsockopt");
  if (opt.reuseAddr && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  // A failed buffer-size request is ignored, unlike the two options above.
  if (opt.receiveBufferBytes > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opt.receiveBufferBytes, sizeof opt.receiveBufferBytes);
  sockaddr_in sa = toSockaddr(addr, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  socklen_t len = sizeof sa;
  // Read back so that port 0 is replaced by the port the system chose.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("getsockname");
  // Created nonblocking with its counter at 0; close() makes it readable.
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return fail("eventfd");
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, wake, fromSockaddr(sa)));
}

UdpSocket::~UdpSocket() {
  ::close(fd_);
  ::close(wakeFd_);
}

Error UdpSocket::opError(const char* op, int err) const {
  return Error::fromErrno(std::string(op) + " udp " + local_.toString(), err);
}

Error UdpSocket::sendTo(std::string_view bytes, const std::string& ip, uint16_t port) {
  std::string target = ip + ":" + std::to_string(port);
  // Checked before parsing, so a closed socket reports Closed even for a bad address.
  if (closed_) return Error::closed("write udp " + local_.toString() + "->" + target + ": use of closed network connection");
  auto dst = ParseIpv4(ip);
  if (!dst) return Error("write udp " + local_.toString() + "->" + target + ": invalid IPv4 address");
  sockaddr_in sa = toSockaddr(*dst, port);
  for (;;) {
    // A datagram goes out whole or not at all, so any n >= 0 means it was sent.
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The send buffer is full for a moment; wait for room like a blocking socket.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    return Error::fromErrno("write udp " + local_.toString() + "->" + target, errno);
  }
}

void UdpSocket::setReadDeadline(std::optional<Clock::time_point> deadline) {
  // Guarded by mu_ because readFrom copies the deadline from another thread.
  std::lock_guard lock(mu_);
  readDeadline_ = deadline;
}

void UdpSocket::close() {
  // exchange ensures only the first call signals.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // The counter is never read back, so the eventfd stays readable and wakes every current and
  // later poll.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

Result<Datagram> UdpSocket::readFrom(size_t maxBytes) {
  const std::string prefix = "read udp " + local_.toString() + ": ";
  // The buffer holds at least one byte, so a maxBytes of zero still receives a datagram, which is
  // then marked truncated if it is longer.
  std::vector<char> buf(maxBytes == 0 ? 1 : maxBytes);
  for (;;) {
    if (closed_) return Error::closed(prefix + "use of closed network connection");
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard lock(mu_);
      // Copied on each pass, so a new deadline applies once the current poll returns.
      deadline = readDeadline_;
    }
    // -1 means that without a deadline, poll waits for a datagram or for close().
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        // A datagram already waiting still counts, as it would for a blocking read.
        waitMs = 0;
      } else {
        // Round up so the wait never ends before the deadline.
        waitMs = static_cast<int>(left.count()) + 1;
      }
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return opError("read", errno);
    }
    // Checked after poll, so a wake from close() wins over a datagram that arrives at the same
    // time.
    if (closed_) return Error::closed(prefix + "use of closed network connection");
    // POLLERR also goes on to recvmsg, which returns the pending error.
    if (r == 0 || !(p[0].revents & (POLLIN | POLLERR))) {
      // With no deadline, a wake without data just loops.
      if (deadline && Clock::now() >= *deadline) return Error::timeout(prefix + "i/o timeout");
      continue;
    }
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) {
      // EAGAIN after readiness means the datagram is no longer there, so the loop waits again.
      if (errno == EAGAIN || errno == EINTR) continue;
      return opError("read", errno);
    }
    Datagram d;
    d.bytes.assign(buf.data(), static_cast<size_t>(n));
    d.from = fromSockaddr(from);
    // MSG_TRUNC means the datagram was longer than the buffer, and bytes holds only its first
    // buf.size() bytes.
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    return d;
  }
}

}  // namespace tessaly::net
