#include "ipc/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

namespace tessaly::ipc {

namespace {

using Clock = std::chrono::steady_clock;

// Abstract address: a leading NUL, then the name without a terminator.
Result<socklen_t> abstractAddr(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) return Error("invalid pipe name: " + name);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::string display(const std::string& name) { return "@" + name; }

}  // namespace

// ---- PipeConn ----

PipeConn::PipeConn(int fd, std::string remoteAddr) : fd_(fd), remoteAddr_(std::move(remoteAddr)) {}

PipeConn::~PipeConn() { ::close(fd_); }

Result<size_t> PipeConn::read(char* buf, size_t n) {
  for (;;) {
    if (closed_) return Error::closed();
    int waitMs = -1;
    {
      std::lock_guard lock(deadlineMu_);
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return Error::timeout("read " + remoteAddr_ + ": i/o timeout");
        waitMs = static_cast<int>(std::min<long long>(left, 1000));
      }
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read " + remoteAddr_, errno);
    }
    if (r == 0) continue;  // re-check the deadline (it may have moved)
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return closed_ ? Error::closed() : Error::eof();
    if (errno == EINTR || errno == EAGAIN) continue;
    if (closed_) return Error::closed();
    return Error::fromErrno("read " + remoteAddr_, errno);
  }
}

Error PipeConn::write(std::string_view data) {
  std::lock_guard lock(writeMu_);
  while (!data.empty()) {
    if (closed_) return Error::closed();
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write " + remoteAddr_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void PipeConn::setReadDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(deadlineMu_);
  deadline_ = deadline;
}

void PipeConn::close() {
  if (closed_.exchange(true)) return;
  // The descriptor stays open until the object goes, so a concurrent reader
  // never touches a reused number; shutdown wakes it.
  ::shutdown(fd_, SHUT_RDWR);
}

Result<PeerCred> PipeConn::peerCred() const {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return Error::fromErrno("SO_PEERCRED", errno);
  return PeerCred{c.pid, c.uid, c.gid};
}

// ---- PipeListener ----

PipeListener::PipeListener(int fd, int wakeFd, std::string name) : fd_(fd), wakeFd_(wakeFd), name_(std::move(name)) {}

PipeListener::~PipeListener() {
  close();
  ::close(wakeFd_);
}

Result<std::shared_ptr<PipeListener>> PipeListener::listen(const std::string& name, int backlog) {
  sockaddr_un addr{};
  auto len = abstractAddr(name, addr);
  if (len.err) return len.err;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno("listen " + display(name), errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len.value) != 0 || ::listen(fd, backlog) != 0) {
    Error e = Error::fromErrno("listen " + display(name), errno);
    ::close(fd);
    return e;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = Error::fromErrno("eventfd", errno);
    ::close(fd);
    return e;
  }
  return std::shared_ptr<PipeListener>(new PipeListener(fd, wake, name));
}

Result<PipeConnPtr> PipeListener::accept() {
  for (;;) {
    if (closed_) return Error::closed("accept " + display(name_) + ": use of closed network connection");
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("accept " + display(name_), errno);
    }
    if (p[1].revents != 0 || closed_) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Error::fromErrno("accept " + display(name_), errno);
    }
    return std::make_shared<PipeConn>(c, display(name_));
  }
}

void PipeListener::close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // Releasing the name at once lets a successor take it.
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

// ---- dialling ----

Result<PipeConnPtr> DialPipe(const std::string& name, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  auto len = abstractAddr(name, addr);
  if (len.err) return len.err;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error::fromErrno("dial " + display(name), errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len.value) == 0) {
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return std::make_shared<PipeConn>(fd, display(name));
    }
    int err = errno;
    ::close(fd);
    // A full accept queue is the busy pipe: wait for room until the time is up.
    if (err != EAGAIN && err != EINTR) return Error::fromErrno("dial " + display(name), err);
    if (Clock::now() >= deadline) return Error::timeout("dial " + display(name) + ": connection timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string UserPipeName(const std::string& base, uid_t uid) { return base + "-" + std::to_string(uid); }

Error CheckPeerUid(const PipeConn& conn, uid_t uid) {
  auto cred = conn.peerCred();
  if (cred.err) return cred.err;
  if (cred.value.uid == uid) return {};
  return Error(conn.remoteAddr() + " peer pid " + std::to_string(cred.value.pid) + " runs as uid " +
               std::to_string(cred.value.uid) + ", not uid " + std::to_string(uid));
}

}  // namespace tessaly::ipc
