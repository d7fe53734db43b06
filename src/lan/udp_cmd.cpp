/*
 * Builds signed commands for discovered boxes, sends each as one broadcast datagram, and waits on
 * the same socket for the reply. encodeCmd takes the token and password from the discovery table's
 * record. getLocalIp chooses the local address to bind, and that address decides the outgoing
 * interface. SendUdpCmdRaw starts the reader as a joinable task before sending and joins it
 * afterwards. SendUdpCmd then strips the Base64 layer from the reply.
 */
#include "lan/udp_cmd.h"

#include <memory>
#include <random>
#include <thread>

#include "core/digest.h"
#include "core/logger.h"
#include "core/task.h"
#include "lan/discovery_table.h"
#include "lan/wire.h"

namespace tessaly::lan {

namespace {
constexpr const char* kLimitedBroadcast = "255.255.255.255";
}  // namespace

std::optional<std::string> encodeCmd(const std::string& ip, const std::string& cmd, const std::optional<Json>& params) {
  auto dev = FindUdpDevice(ip);
  if (!dev) return std::nullopt;
  // The params members are copied first, so cmd, token and passwd overwrite any members of the
  // same name.
  Json packet = params && params->is_object() ? *params : Json::object();
  packet["cmd"] = cmd;
  packet["token"] = dev->token;
  packet["passwd"] = CommandPasswd(dev->password, dev->token);
  return Base64Encode(dumpJson(packet, DumpOptions{.escapeHtml = true}));
}

std::string getLocalIp(const std::string& ip) {
  if (auto dev = FindUdpDevice(ip)) return dev->LocalIP;
  // The fallback needs ip to parse as dotted IPv4; any other text ends with an empty result.
  if (auto target = net::ParseIpv4(ip)) {
    for (const auto& iface : CurrentIfaceList())
      if (iface.contains(*target)) return iface.ownIp();
  }
  return "";
}

Result<std::string> handleCmdRawResp(const std::shared_ptr<net::UdpSocket>& sock, const std::string& ip,
                                     std::chrono::milliseconds timeout) {
  const net::UdpAddr own = sock->localAddr();
  // One deadline covers the whole wait, so skipped datagrams do not extend it.
  sock->setReadDeadline(net::UdpSocket::Clock::now() + timeout);
  for (;;) {
    auto got = sock->readFrom(kUdpReadBufferBytes);
    if (got.err) {
      // Closed comes from the sender closing the socket after a failed send, and Timeout from the
      // deadline. Both give an empty answer, which callers treat as no reply.
      if (got.err.is(ErrorKind::Closed) || got.err.is(ErrorKind::Timeout)) return std::string();
      logLine("handleCmdRawResp ERR", own.toString(), got.err);
      return got.err;
    }
    // Skips our own broadcast when the socket receives it.
    if (got.value.from == own) continue;
    if (got.value.truncated) continue;
    // The match is on the IP alone, so a reply from any port of the box is taken.
    if (ip.empty() || got.value.from.ip == ip) return std::move(got.value.bytes);
  }
}

Result<std::string> SendUdpCmdRaw(const std::string& ip, const std::string& payload, std::chrono::milliseconds timeout) {
  std::string localIp = getLocalIp(ip);
  if (localIp.empty()) {
    // Only the log line names an interface; the datagram leaves by the
    // route the system picks for an unbound socket.
    auto ifaces = CurrentIfaceList();
    std::string via = kLimitedBroadcast;
    if (!ifaces.empty()) {
      // On the heap: a thread_local engine would sit in every thread's static TLS.
      static thread_local std::unique_ptr<std::mt19937> rng;
      if (!rng) rng = std::make_unique<std::mt19937>(std::random_device{}());
      via = net::FormatIpv4(ifaces[std::uniform_int_distribution<size_t>(0, ifaces.size() - 1)(*rng)].boardcastIpv4);
    }
    logLine("dont know which interface to send, use random broadcast, send", ip, "via", via);
  }

  net::UdpOptions opt;
  opt.broadcast = true;
  auto sock = net::UdpSocket::Bind(localIp, 0, opt);
  if (sock.err) return sock.err;

  // The waiter is reading before the command leaves, so a fast box is not missed.
  Result<std::string> answer;
  std::thread waiter =
      startJoinableTask("udp-cmd-wait", [&, s = sock.value] { answer = handleCmdRawResp(s, ip, timeout); });
  Error sendErr = sock.value->sendTo(payload, kLimitedBroadcast, kBoxUdpPort);
  // Closing at once on a failed send wakes the waiter with Closed, so it does not wait out the
  // full timeout.
  if (sendErr) sock.value->close();
  waiter.join();
  sock.value->close();
  // A send error takes precedence over whatever the waiter returned.
  if (sendErr) return sendErr;
  return answer;
}

Result<std::string> SendUdpCmd(const std::string& ip, const std::string& cmd, const std::optional<Json>& params,
                               std::chrono::milliseconds timeout) {
  auto packet = encodeCmd(ip, cmd, params);
  // A box that no discovery recorded fails here, before any socket is opened.
  if (!packet) return Error(kErrDeviceTokenNotExist);
  auto raw = SendUdpCmdRaw(ip, *packet, timeout);
  if (raw.err) return raw.err;
  // An empty raw answer means no reply and is passed on without decoding.
  if (raw.value.empty()) return std::string();
  // On a Base64 fault, the decoded prefix comes back together with the error.
  return DecodeBase64Prefix(raw.value);
}

}  // namespace tessaly::lan
