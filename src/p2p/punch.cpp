/*
 * Punches a UDP hole to a peer through a PUNCH/ACK/OK exchange. UDPPunch parses both addresses,
 * binds the local one, sends a first PUNCH and hands the socket to a receiver thread running
 * receive. That thread resends PUNCH after every 500 ms of silence, answers each word and stops on
 * OK. The calling thread waits on a shared event, which either the receiver or the cancellation of
 * ctx sets, then closes the socket, joins the thread and picks the result. Both threads stop at
 * the earlier of the timeout and ctx's deadline.
 */
#include "p2p/punch.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "core/event.h"
#include "core/logger.h"
#include "core/task.h"
#include "net/ipv4.h"
#include "net/udp_socket.h"
#include "p2p/punch_msg.h"

namespace tessaly::p2p {

namespace {

using namespace std::chrono_literals;
constexpr auto kResendEvery = 500ms;

Result<net::UdpAddr> parseUdp4(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Error("address " + text + ": missing port in address");
  auto ip = net::ParseIpv4(text.substr(0, colon));
  if (!ip) return Error("address " + text + ": not an IPv4 address");
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    return Error("address " + text + ": invalid port");
  // The IP is reformatted from its parsed value, not copied from the text.
  return net::UdpAddr{net::FormatIpv4(*ip), static_cast<uint16_t>(std::stoi(port))};
}

// Runs the exchange until OK arrives; the socket's close ends it early.
// Nothing is sent once `deadline` has passed.
Error receive(net::UdpSocket& sock, const net::UdpAddr& remote, const std::string& remoteText,
              net::UdpSocket::Clock::time_point deadline) {
  using Clock = net::UdpSocket::Clock;
  for (;;) {
    // Checked before every read so no wait starts after the deadline.
    if (Clock::now() >= deadline) return Error("timeout");
    sock.setReadDeadline(std::min(Clock::now() + kResendEvery, deadline));
    auto d = sock.readFrom(65536);
    // Checked again after the read so nothing is sent once the deadline has passed, even when a
    // datagram arrived.
    if (Clock::now() >= deadline) return Error("timeout");
    if (d.err) {
      if (!d.err.is(ErrorKind::Timeout)) return d.err;
      // Silence for one resend interval sends PUNCH again; a send error is only logged and the
      // loop goes on.
      Error e = sock.sendTo(EncodePunchWord(PunchWord::kPunch), remote.ip, remote.port);
      logLine("resent punch:", e ? 0 : 5, e);
      continue;
    }
    // The sender's formatted address is compared with the text the caller passed.
    if (d.value.from.toString() != remoteText) {
      logLine("ignore other addr", remoteText, d.value.from.toString());
      continue;
    }
    const auto word = DecodePunchWord(d.value.bytes);
    if (!word) continue;
    // PUNCH is answered with ACK and ACK with OK, and the loop keeps listening; only a received OK
    // falls through to the break.
    if (auto answer = PunchAnswer(*word)) {
      if (Error e = sock.sendTo(EncodePunchWord(*answer), remote.ip, remote.port)) {
        logLine("WriteToUDP ACK err:", 0, e);
        return e;
      }
      continue;
    }
    break;  // OK
  }
  // Answers the peer's OK with one of our own before ending.
  if (Error e = sock.sendTo(EncodePunchWord(PunchWord::kOk), remote.ip, remote.port)) {
    logLine("WriteToUDP ACK err:", 0, e);
    return e;
  }
  return {};
}

}  // namespace

Error UDPPunch(const ContextPtr& ctx, const std::string& localAddr, const std::string& remoteAddr,
               std::chrono::milliseconds timeout) {
  // Past its deadline the attempt sends nothing more.
  if (ctx->done()) return ctx->err();
  logLine("PUNCHING", localAddr, "=>", remoteAddr);
  auto deadline = net::UdpSocket::Clock::now() + timeout;
  // The effective deadline is the earlier of now plus timeout and ctx's deadline: with a 5 s
  // timeout and ctx ending in 3 s, the punch ends at 3 s.
  if (auto d = ctx->deadline(); d && *d < deadline) deadline = *d;
  auto remote = parseUdp4(remoteAddr);
  if (remote.err) return remote.err;
  auto local = parseUdp4(localAddr);
  if (local.err) return local.err;
  auto bound = net::UdpSocket::Bind(local.value.ip, local.value.port);
  if (bound.err) return bound.err;
  auto sock = bound.value;

  if (Error e = sock->sendTo(EncodePunchWord(PunchWord::kPunch), remote.value.ip, remote.value.port)) {
    logLine("WriteToUDP err:", 0, e);
    sock->close();
    return e;
  }

  // Held through a shared_ptr because the cancel callback and the receiver thread each keep a
  // copy.
  struct Shared {
    Event done;
    std::atomic<bool> reported{false};
    Error result;
  };
  auto shared = std::make_shared<Shared>();
  ctx->onCancel([shared] { shared->done.set(); });
  // The lambda holds its own copies of the socket pointer, the remote address and its text.
  std::thread receiver = startJoinableTask("udp punch", [shared, sock, r = remote.value, remoteAddr, deadline] {
    shared->result = receive(*sock, r, remoteAddr, deadline);
    shared->reported = true;
    shared->done.set();
  });

  // The context's deadline is noticed here; its cancellation sets `done`.
  const auto ctxDeadline = ctx->deadline();
  // Without a ctx deadline, this waits until the receiver finishes at its own deadline or ctx is
  // cancelled.
  if (ctxDeadline)
    shared->done.waitUntil(*ctxDeadline);
  else
    shared->done.wait();

  // Read before the socket is closed; a result the receiver reports after this point is not used.
  const bool reported = shared->reported;
  Error ended = ctx->err();
  // Closing the socket ends a read that is still pending, so join cannot hang for the rest of the
  // receiver's wait.
  sock->close();
  receiver.join();
  // A punch that completed counts; otherwise the end of ctx names the cause
  // (the receiver stops at the same deadline).
  if (reported && (shared->result.ok() || ended.ok())) return shared->result;
  return ended;
}

// The kernel picks the port for a bind to port 0; the socket is closed right after, so another
// process may take the port before it is used.
uint16_t PickValidUDPPort() {
  auto s = net::UdpSocket::Bind("0.0.0.0", 0);
  if (s.err) return 0;
  uint16_t port = s.value->localAddr().port;
  s.value->close();
  return port;
}

}  // namespace tessaly::p2p
