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
#include <cstdio>

namespace tessaly::host {

namespace {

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
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return !port.empty();
}

bool parsePort(const std::string& s, uint16_t& out) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
  int v = std::stoi(s);
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool connectWithin(const sockaddr_in& addr, std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (timeout.count() > 0 ? SOCK_NONBLOCK : 0), 0));
  if (fd.get() < 0) return false;
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0) return true;
  if (timeout.count() <= 0 || errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return false;
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
}

}  // namespace

bool IsReachable(const std::string& hostPort, std::chrono::milliseconds timeout) {
  std::string host, portText;
  if (!splitHostPort(hostPort, host, portText)) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), portText.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* a = res; a && !ok; a = a->ai_next)
    ok = connectWithin(*reinterpret_cast<const sockaddr_in*>(a->ai_addr), timeout);
  ::freeaddrinfo(res);
  return ok;
}

bool IsAddrAvailable(const std::string& ipPort) {
  std::string host, portText;
  uint16_t port = 0;
  if (!splitHostPort(ipPort, host, portText) || !parsePort(portText, port)) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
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
  for (int p = start; p < end; ++p)
    if (isAllPortAvailable("0.0.0.0", {p})) return p;
  return 0;
}

}  // namespace tessaly::host
