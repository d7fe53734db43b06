/*
 * Finds this host's public UDP address by sending STUN binding requests from one bound socket.
 * GetPublicIP binds the port, walks the server list in order and calls StunDiscover on each server
 * over that same socket until one returns a mapped address. StunDiscover resolves the server,
 * resends a single request on the wait schedule and accepts only answers that match both the
 * sender and the transaction ID. A deadline, when given, clips every wait and stops any further
 * server from being asked. Once bound, the socket is closed on every return from GetPublicIP.
 */
#include "p2p/public_ip.h"

#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "core/logger.h"
#include "core/settings.h"
#include "p2p/stun_msg.h"

namespace tessaly::p2p {

namespace {

using namespace std::chrono_literals;

// "host:port" to an IPv4 UDP address; host names go through the resolver.
Result<net::UdpAddr> resolveUdp4(const std::string& hostPort) {
  // The split is at the last colon, so "host:3478" gives host "host" and port "3478"; text without
  // a colon fails before any lookup.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return Error("address " + hostPort + ": missing port in address");
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error("lookup " + host + ": " + gai_strerror(rc));
  // Only the first result is used; the AF_INET hint makes ai_addr a sockaddr_in.
  auto* sa = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
  net::UdpAddr out{ip, ntohs(sa->sin_port)};
  freeaddrinfo(res);
  return out;
}

}  // namespace

const std::vector<std::chrono::milliseconds>& DefaultStunWaits() {
  // The worst case per server, when no answer comes, is 100+200+400+800+1600×5 = 9500 ms spread
  // over nine requests.
  static const std::vector<std::chrono::milliseconds> waits = {100ms,  200ms,  400ms,  800ms, 1600ms,
                                                               1600ms, 1600ms, 1600ms, 1600ms};
  return waits;
}

StunOutcome StunDiscover(net::UdpSocket& sock, const std::string& server,
                         const std::vector<std::chrono::milliseconds>& waits, net::Deadline deadline) {
  StunOutcome out;
  auto addr = resolveUdp4(server);
  if (addr.err) {
    out.err = addr.err;
    return out;
  }
  // One transaction ID serves every resend, so an answer to any earlier copy of the request is
  // still accepted.
  const auto id = stun::NewTransactionId();
  const std::string request = stun::EncodeBindingRequest(id);
  for (auto wait : waits) {
    const auto now = net::UdpSocket::Clock::now();
    // The deadline is checked before each send, so no request leaves after it.
    if (deadline && now >= *deadline) break;
    if (Error e = sock.sendTo(request, addr.value.ip, addr.value.port)) {
      out.err = e;
      return out;
    }
    auto until = now + wait;
    // Each wait is clipped to the deadline: with the deadline 250 ms away and a 400 ms wait, the
    // read ends after 250 ms.
    if (deadline && *deadline < until) until = *deadline;
    sock.setReadDeadline(until);
    for (;;) {
      // Datagrams from another sender, or with another transaction ID, loop back here without
      // resetting the read deadline, so they cannot lengthen the wait.
      auto d = sock.readFrom(2048);
      if (d.err) {
        if (d.err.is(ErrorKind::Timeout)) break;
        out.err = d.err;
        return out;
      }
      if (!(d.value.from == addr.value)) continue;
      auto msg = stun::Parse(d.value.bytes);
      if (!msg || msg->id != id) continue;
      auto mapped = stun::MappedAddress(*msg);
      // An answer that carries no usable address ends the test at once with kNatUnknown; no
      // further request is sent.
      if (mapped.err) {
        out.natType = kNatUnknown;
        out.err = mapped.err;
        return out;
      }
      out.mapped = mapped.value;
      return out;
    }
  }
  // Reached when every wait expires without an answer, or when the deadline cuts the schedule
  // short; this is not an error.
  out.natType = kNatBlocked;
  return out;
}

PublicIp GetPublicIP(uint16_t port, bool getNatType, net::Deadline deadline) {
  return GetPublicIP(port, getNatType, Settings::get().list("stunServers"), DefaultStunWaits(), deadline);
}

PublicIp GetPublicIP(uint16_t port, bool getNatType, const std::vector<std::string>& servers,
                     const std::vector<std::chrono::milliseconds>& waits, net::Deadline deadline) {
  // Without a deadline this is always false.
  auto passed = [&] { return deadline && net::UdpSocket::Clock::now() >= *deadline; };
  PublicIp out;
  auto bound = net::UdpSocket::Bind("0.0.0.0", port);
  if (bound.err) {
    out.err = bound.err;
    return out;
  }
  auto sock = bound.value;
  // The guard closes the socket on every return below, including the empty-list and no-answer
  // paths.
  struct Closer {
    net::UdpSocket& s;
    ~Closer() {
      s.close();
      logLine("UDP close");
    }
  } closer{*sock};

  if (servers.empty()) {
    out.err = Error("no STUN server configured");
    return out;
  }
  if (getNatType) logLine("stun: NAT classification is not supported, asking for the mapped address only");
  std::optional<net::UdpAddr> found;
  for (const auto& server : servers) {
    if (passed()) {
      out.err = Error::timeout("stun: deadline reached");
      break;
    }
    logLine("using stun server:", server);
    auto r = StunDiscover(*sock, server, waits, deadline);
    // natType follows the last server asked, whatever its result.
    out.natType = r.natType;
    if (r.err) {
      logLine("stun error:", r.err);
      out.err = r.err;
      continue;
    }
    if (r.mapped) {
      found = r.mapped;
      // Clears any error left by earlier servers, so a later success is reported as a plain
      // success.
      out.err = Error();
      break;
    }
    // No answer at all: this server may be down while the next one is up.
    out.err = Error(r.natType == kNatBlocked ? "blocked" : "invalid host");
    logLine("stun error:", out.err);
  }
  if (!found) return out;

  out.localAddr = sock->localAddr().toString();
  out.publicAddr = found->toString();
  // Reads and discards further datagrams, such as answers to earlier resends, until 500 ms pass or
  // the deadline comes, whichever is sooner; the first read error or timeout ends the loop.
  auto drainUntil = net::UdpSocket::Clock::now() + 500ms;
  if (deadline && *deadline < drainUntil) drainUntil = *deadline;
  sock->setReadDeadline(drainUntil);
  for (;;) {
    auto d = sock->readFrom(1024);
    if (d.err) break;
    logLine("STUN flushing read:", d.value.bytes.size());
  }
  return out;
}

}  // namespace tessaly::p2p
