/*
 * TCP dialing, listening and connections built on nonblocking sockets. Each blocking call loops:
 * it tries the system call, and on EAGAIN polls for readiness no longer than the caller's deadline
 * or kMaxWaitMs, then rechecks the closed flag and the deadline before trying again. Each
 * descriptor lives in a SharedFd. Operations pin it with FdUse, and close() shuts the socket down
 * so pollers wake, while the number stays reserved until the last FdUse ends. DialTcp and
 * TcpListener::accept hand out TcpConn objects, whose errors carry prefixes such as "read tcp
 * L->R" built from the addresses saved at construction.
 */
#include "net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaly::net {

namespace {

// Waiting callers look at the clock and their deadline at least this often,
// so a deadline set from another task takes effect while they wait.
constexpr int kMaxWaitMs = 1000;

// A socket descriptor shared by the tasks that use it. close() shuts the
// socket down, which wakes every waiter, and the descriptor is released once
// no operation holds it any more, so a number the system hands out again is
// never waited on by mistake.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  // Closes only if neither close() nor the last release() already did, since both set fd_ to -1.
  ~SharedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // The descriptor for one operation, or -1 once closed.
  int acquire() {
    // Once closed, no new user is counted, so users_ can only fall and the descriptor is closed
    // once.
    std::lock_guard lock(mu_);
    if (closed_) return -1;
    ++users_;
    return fd_;
  }
  void release() {
    std::lock_guard lock(mu_);
    // The last user out after close() closes the descriptor; before close() the count just falls.
    if (--users_ == 0 && closed_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // False when it was closed already.
  bool close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    closedFlag_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // With operations in flight, the number stays open for them and the last release() closes it
    // instead.
    if (users_ == 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return true;
  }
  bool closed() const { return closedFlag_; }

 private:
  std::mutex mu_;
  int fd_;
  int users_ = 0;
  bool closed_ = false;
  // A copy of closed_ that can be read without mu_, so loops can check it on each pass without
  // locking.
  std::atomic<bool> closedFlag_{false};
};

// Pins the descriptor for one scope. When acquire() returned -1 nothing was counted, so the
// destructor skips release() and users_ stays balanced.
class FdUse {
 public:
  explicit FdUse(SharedFd& s) : s_(s), fd_(s.acquire()) {}
  ~FdUse() {
    if (fd_ >= 0) s_.release();
  }
  int fd() const { return fd_; }

 private:
  SharedFd& s_;
  int fd_;
};

// Builds the text form with JoinHostPort, so an IPv6 address ::1 on port 443 gives "[::1]:443";
// any other family gives an empty string.
std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(sa->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(sa->sin6_port));
  }
  return "";
}

// This helper and peerText give an empty string when the system call fails, so addresses in error
// texts may be blank.
std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

// Milliseconds to wait for readiness: -2 when the deadline has passed.
int waitMs(const Deadline& d) {
  // Without a deadline, waits are capped at kMaxWaitMs so the loop still rechecks the closed flag
  // and any newly set deadline.
  if (!d) return kMaxWaitMs;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
  // Returns -2 rather than -1, since poll treats -1 as waiting forever.
  if (left <= 0) return -2;
  // duration_cast truncates, so one is added to avoid waking just before the deadline: 250.4 ms
  // left gives 251, while 5000 ms left is capped to 1000.
  return static_cast<int>(std::min<long long>(left + 1, kMaxWaitMs));
}

// Errors of an established connection in the forms callers test for.
Error ioError(const std::string& prefix, int err) {
  // Reset and broken pipe become the Reset kind with kResetText; every other errno keeps its own
  // message.
  if (err == ECONNRESET || err == EPIPE) return Error(prefix + ": " + kResetText, ErrorKind::Reset);
  return Error::fromErrno(prefix, err);
}

void tuneStream(int fd) {
  int one = 1;
  // TCP_NODELAY sends small writes at once; every option failure here is ignored.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Keep-alive probes notice a peer that vanished without a word.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // 15 seconds, used both as the idle time before the first probe and as the gap between probes.
  int idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// A server may hold many connections at once; like most servers, use the
// hard limit of open files rather than the small soft default.
void raiseOpenFileLimit() {
  // call_once makes every Listen after the first skip this; a failed getrlimit or setrlimit leaves
  // the limit as it was.
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
}

class TcpConn final : public Conn {
 public:
  // Addresses are read once here, so error texts still name both ends after the socket is closed.
  explicit TcpConn(int fd) : fd_(fd), local_(localText(fd)), remote_(peerText(fd)) {}

  Result<size_t> read(char* buf, size_t n) override {
    const Prefix prefix{"read", *this};
    FdUse use(fd_);
    // A failed acquire means close() happened before this call.
    if (use.fd() < 0) return Error::closed(prefix + ": " + kClosedText);
    for (;;) {
      if (fd_.closed()) return Error::closed(prefix + ": " + kClosedText);
      // The deadline is reread on each pass, so one set from another task applies after at most
      // kMaxWaitMs.
      int ms = waitMs(deadlines_.read());
      // A passed deadline returns before recv is tried, even if data is waiting.
      if (ms == -2) return Error::timeout(prefix + ": i/o timeout");
      ssize_t r = ::recv(use.fd(), buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        // The shutdown from close() makes recv return 0, so with the closed flag set, that end of
        // stream is reported as Closed.
        if (fd_.closed()) return Error::closed(prefix + ": " + kClosedText);
        return Error::eof();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        // Errors that follow this connection's own close() are reported as Closed, not by their
        // errno.
        if (fd_.closed()) return Error::closed(prefix + ": " + kClosedText);
        return ioError(prefix.text(), errno);
      }
      // The result of poll is not needed: the loop tries recv again and the checks above decide
      // what happens.
      pollfd p{use.fd(), POLLIN, 0};
      ::poll(&p, 1, ms);
    }
  }

  Result<size_t> write(std::string_view data) override {
    const Prefix prefix{"write", *this};
    // Serialises whole writes so the bytes of two concurrent calls never interleave, and makes
    // closeWrite wait for a write in progress.
    std::lock_guard wlock(writeMu_);
    FdUse use(fd_);
    if (use.fd() < 0) return Error::closed(prefix + ": " + kClosedText);
    size_t done = 0;
    while (done < data.size()) {
      // Failures return the count already sent along with the error; for example, 4096 of 10000
      // bytes and then a timeout gives 4096 plus Timeout.
      if (fd_.closed() || writeShut_) return Result<size_t>(done, Error::closed(prefix + ": " + kClosedText));
      int ms = waitMs(deadlines_.write());
      if (ms == -2) return Result<size_t>(done, Error::timeout(prefix + ": i/o timeout"));
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the call fails with EPIPE instead,
      // which ioError maps to Reset.
      ssize_t r = ::send(use.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      // A result of r == 0 matches neither check below and falls through to poll before another
      // try.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) {
        if (fd_.closed()) return Result<size_t>(done, Error::closed(prefix + ": " + kClosedText));
        return Result<size_t>(done, ioError(prefix.text(), errno));
      }
      pollfd p{use.fd(), POLLOUT, 0};
      ::poll(&p, 1, ms);
    }
    return done;
  }

  Error close() override {
    // Closing twice is not an error; the result of SharedFd::close is dropped.
    fd_.close();
    return {};
  }

  // After the last write, so the peer's end of stream follows every byte.
  Error closeWrite() override {
    // Taken under writeMu_, so the shutdown waits for a write in progress and writeShut_ is set
    // before the next write checks it.
    std::lock_guard wlock(writeMu_);
    if (writeShut_) return {};
    FdUse use(fd_);
    if (use.fd() < 0) return {};
    writeShut_ = true;
    // ENOTCONN, a socket whose connection is already gone, counts as success.
    if (::shutdown(use.fd(), SHUT_WR) != 0 && errno != ENOTCONN) {
      if (fd_.closed()) return {};
      return ioError("shutdown tcp " + local_ + "->" + remote_, errno);
    }
    return {};
  }

  bool gone() const override {
    if (fd_.closed()) return true;
    // const_cast is needed because acquire and release update the use count.
    FdUse use(const_cast<SharedFd&>(fd_));
    if (use.fd() < 0) return true;
    pollfd p{use.fd(), POLLIN, 0};
    // A zero timeout makes this a check, not a wait. Plain readable data does not mean gone; only
    // an error or a hang-up does.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }

  void setReadDeadline(Deadline d) override {
    deadlines_.setRead(d);
  }
  void setWriteDeadline(Deadline d) override {
    deadlines_.setWrite(d);
  }
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }

 private:
  // "read tcp L->R", put together only when an error needs it.
  struct Prefix {
    const char* op;
    const TcpConn& c;
    std::string text() const { return std::string(op) + " tcp " + c.local_ + "->" + c.remote_; }
    // Lets call sites write prefix + ": ..." as they would with a string.
    friend std::string operator+(const Prefix& p, const char* rest) { return p.text() + rest; }
  };

  SharedFd fd_;
  const std::string local_;
  const std::string remote_;
  std::mutex writeMu_;
  std::atomic<bool> writeShut_{false};
  Deadlines deadlines_;
};

// Resolves host (an address or a name) for a stream socket.
Result<std::vector<sockaddr_storage>> resolve(const std::string& host, int port, bool passive, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // An empty host passes null, which with AI_PASSIVE yields the wildcard address and without it
  // the loopback address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Error("lookup " + host + ": " + gai_strerror(rc));
  std::vector<sockaddr_storage> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    // Each result is copied out, since freeaddrinfo below frees the list its addresses point into.
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(ss);
  }
  freeaddrinfo(res);
  if (out.empty()) return Error("lookup " + host + ": no such host");
  return out;
}

socklen_t sockLen(const sockaddr_storage& ss) {
  // Any family other than AF_INET6 gets the IPv4 length.
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

// Traced: for "[::1]:8080", ']' is found at 4 and ':' at 5, giving host "::1" and port text
// "8080". An unbracketed form splits at the last colon, so ":80" gives an empty host and port 80.
bool SplitHostPort(const std::string& addr, std::string& host, int& port) {
  std::string portText;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    portText = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;  // an IPv6 address needs brackets
    portText = addr.substr(colon + 1);
  }
  // At most five digits keeps the sum far from int overflow before the range check; "080" passes
  // as 80, and "70000" fails only at the end.
  if (portText.empty() || portText.size() > 5) return false;
  port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

std::string JoinHostPort(const std::string& host, int port) {
  // Any colon in the host counts as IPv6 and gets brackets.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<ConnPtr> DialTcp(const std::string& addr, std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + addr;
  std::string host;
  int port = 0;
  if (!SplitHostPort(addr, host, port)) return Error(prefix + ": missing port in address");
  // One deadline for the whole dial, shared by every resolved address rather than restarted for
  // each.
  auto deadline = Clock::now() + timeout;
  // An empty host, as in ":80", dials the IPv4 loopback.
  auto addrs = resolve(host.empty() ? "127.0.0.1" : host, port, false, AF_UNSPEC);
  if (!addrs.ok()) return Error(prefix + ": " + addrs.err.text());
  Error last;
  for (const auto& ss : addrs.value) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A socket that cannot be created ends the dial at once, without trying the remaining
    // addresses.
    if (fd < 0) return Error::fromErrno(prefix + ": socket", errno);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), sockLen(ss));
    int err = rc == 0 ? 0 : errno;
    // Nonblocking connect: wait until the socket is writable, then SO_ERROR holds the outcome,
    // which is 0 on success.
    if (err == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // One is added so truncated milliseconds do not end the wait early; poll timeouts and
        // interruptions loop back to the time check.
        int pr = ::poll(&p, 1, static_cast<int>(left) + 1);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        break;
      }
    }
    if (err == 0) {
      tuneStream(fd);
      return ConnPtr(std::make_shared<TcpConn>(fd));
    }
    ::close(fd);
    if (err == ETIMEDOUT) {
      last = Error::timeout(prefix + ": i/o timeout");
    } else if (err == ECONNREFUSED) {
      last = Error(prefix + ": " + kRefusedText, ErrorKind::Refused);
    } else {
      last = Error::fromErrno(prefix, err);
    }
    // Addresses left when the deadline passes are skipped, and the error of the last one tried is
    // returned; for example, refused on IPv6 and then timed out on IPv4 returns the timeout.
    if (Clock::now() >= deadline) break;
  }
  return last;
}

bool OutOfDescriptors() {
  // Probes by opening and closing a throwaway socket; any other failure, such as ENOBUFS, counts
  // as no shortage.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

// Matches by message text: the system's strerror strings for EMFILE and ENFILE anywhere in the
// error text.
bool IsDescriptorShortage(const Error& err) {
  const std::string& t = err.text();
  return t.find(std::strerror(EMFILE)) != std::string::npos || t.find(std::strerror(ENFILE)) != std::string::npos;
}

// Keeps the listener descriptor in a SharedFd, so a close() from another thread wakes accept while
// accept still holds the number.
struct TcpListener::State {
  explicit State(int fd) : fd(fd) {}
  SharedFd fd;
};

TcpListener::TcpListener(std::shared_ptr<State> s, std::string addr, int port)
    : s_(std::move(s)), addr_(std::move(addr)), port_(port) {}

// close() shuts the socket down; the number itself is closed there, or when a running accept
// releases it.
TcpListener::~TcpListener() { close(); }

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(const std::string& addr, bool ipv4Only) {
  // Raised before the socket is made, and only once per process.
  raiseOpenFileLimit();
  const std::string prefix = "listen tcp " + addr;
  std::string host;
  int port = 0;
  if (!SplitHostPort(addr, host, port)) return Error(prefix + ": missing port in address");
  // ipv4Only limits the lookup to AF_INET, so an IPv6 literal fails to resolve.
  auto addrs = resolve(host, port, true, ipv4Only ? AF_INET : AF_UNSPEC);
  if (!addrs.ok()) return Error(prefix + ": " + addrs.err.text());
  // Only the first resolved address is bound.
  const sockaddr_storage& ss = addrs.value.front();
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno(prefix + ": socket", errno);
  int one = 1;
  // SO_REUSEADDR lets a restarted server bind a port whose old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A failed listen is also reported under "bind", with its own errno.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), sockLen(ss)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Error::fromErrno(prefix + ": bind", err);
  }
  // Read back so that port 0 is replaced by the port the system chose.
  std::string bound = localText(fd);
  std::string h;
  int p = 0;
  // The result is not checked; if the text cannot be split, the port stays 0.
  SplitHostPort(bound, h, p);
  return std::shared_ptr<TcpListener>(new TcpListener(std::make_shared<State>(fd), bound, p));
}

Result<ConnPtr> TcpListener::accept() {
  const std::string closedErr = "accept tcp " + addr_ + ": " + kClosedText;
  // Pinned for the whole wait, so close() only shuts the socket down and the number cannot be
  // reused under this loop.
  FdUse use(s_->fd);
  if (use.fd() < 0) return Error::closed(closedErr);
  for (;;) {
    if (s_->fd.closed()) return Error::closed(closedErr);
    // Accepted sockets are nonblocking too, as TcpConn's loops expect.
    int fd = ::accept4(use.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      tuneStream(fd);
      return ConnPtr(std::make_shared<TcpConn>(fd));
    }
    int err = errno;
    // An error after close() comes from the shutdown and is reported as Closed.
    if (s_->fd.closed()) return Error::closed(closedErr);
    // ECONNABORTED is a client that left while queued, so accept is retried. The poll is capped so
    // the closed flag is rechecked at least every second.
    if (err == EAGAIN || err == EINTR || err == ECONNABORTED) {
      pollfd p{use.fd(), POLLIN, 0};
      ::poll(&p, 1, kMaxWaitMs);
      continue;
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors for a moment: the client waits in the queue until some are freed.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return Error::fromErrno("accept tcp " + addr_, err);
  }
}

Error TcpListener::close() {
  // Wakes accept through the shutdown; a second call does nothing.
  s_->fd.close();
  return {};
}

}  // namespace tessaly::net
