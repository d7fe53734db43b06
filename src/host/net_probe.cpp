/*
 * Answers whether IPv4 TCP endpoints can be reached or bound. IsReachable resolves the name on a
 * separate task, then tries each address with a non-blocking connect, all against one shared
 * deadline. IsAddrAvailable opens a listener and releases it at once; the pickers call it over a
 * range of loopback addresses or ports and answer the first that fits.
 */
#include "host/net_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/task.h"

namespace tessaly::host {

namespace {

// Owns one descriptor and closes it on leaving scope, so every early return in the probes releases
// its socket; a negative value is held but never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool splitHostPort(const std::string& hp, std::string& host, std::string& port) {
  // Splits at the last colon: "db:5432" gives host "db" and port "5432", and ":8080" gives an
  // empty host; text without a colon, or ending in one, is refused.
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return !port.empty();
}

bool parsePort(const std::string& s, uint16_t& out) {
  // At most five digits keeps stoi from overflowing; "65536" passes the length test and is refused
  // below, while "0" is accepted.
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
  int v = std::stoi(s);
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

using Clock = std::chrono::steady_clock;

// Connects to addr, giving up at `deadline`.
bool connectBefore(const sockaddr_in& addr, Clock::time_point deadline) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  for (;;) {
    // Rounded up, so 0.4 ms left becomes a 1 ms wait instead of 0; it is recomputed after each
    // EINTR, so interruptions do not stretch the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return false;
  }
  // Writability only says the attempt ended; SO_ERROR tells whether it succeeded.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
}

// The IPv4 addresses of host:service, or none when the lookup has not
// answered by `deadline`. A lookup cannot be interrupted, so it runs on a
// task of its own that finishes alone when nobody waits for it any more.
std::vector<sockaddr_in> resolveBefore(const std::string& host, const std::string& service,
                                       Clock::time_point deadline) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<sockaddr_in> addrs;
  };
  // Shared ownership lets the task store its answer even after the caller has returned on timeout;
  // host and service are captured by copy for the same reason.
  auto lookup = std::make_shared<Lookup>();
  goTask("resolve", [lookup, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<sockaddr_in> found;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) found.push_back(*reinterpret_cast<const sockaddr_in*>(a->ai_addr));
      ::freeaddrinfo(res);
    }
    std::lock_guard lock(lookup->mu);
    lookup->addrs = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) return {};
  return lookup->addrs;
}

}  // namespace

bool IsReachable(const std::string& hostPort, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return false;
  // One deadline covers the lookup and every connect attempt, so later addresses get only the time
  // that is left.
  const auto deadline = Clock::now() + timeout;
  std::string host, portText;
  if (!splitHostPort(hostPort, host, portText)) return false;
  if (host.empty()) host = "127.0.0.1";
  // The port text goes to getaddrinfo unchecked, as the service.
  for (const sockaddr_in& addr : resolveBefore(host, portText, deadline))
    if (connectBefore(addr, deadline)) return true;
  return false;
}

bool IsAddrAvailable(const std::string& ipPort) {
  std::string host, portText;
  uint16_t port = 0;
  if (!splitHostPort(ipPort, host, portText) || !parsePort(portText, port)) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only numeric addresses pass inet_pton; an empty host binds every local address.
  if (host.empty())
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  else if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return false;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // Listeners of ours reuse addresses, so a port that only has connections
  // waiting out TIME_WAIT still counts as free.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0;
}

bool isAllPortAvailable(const std::string& ip, const std::vector<int>& ports) {
  for (int p : ports)
    if (!IsAddrAvailable(ip + ":" + std::to_string(p))) return false;
  return true;
}

std::string PickOneValidIP(const std::vector<int>& ports, const std::vector<std::string>& skip) {
  const uint32_t first = (127u << 24) | (8u << 16) | (8u << 8) | 1u;
  const uint32_t end = (127u << 24) | (8u << 16) | (9u << 8) | 254u;
  for (uint32_t a = first; a < end; ++a) {
    char ip[INET_ADDRSTRLEN];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    if (std::find(skip.begin(), skip.end(), ip) != skip.end()) continue;
    if (isAllPortAvailable(ip, ports)) return ip;
  }
  return "";
}

int PickOneValidPort(int start, int end) {
  // end is exclusive, and start >= end yields 0; each port is probed on 0.0.0.0.
  for (int p = start; p < end; ++p)
    if (isAllPortAvailable("0.0.0.0", {p})) return p;
  return 0;
}

}  // namespace tessaly::host
