#include "lan/discovery.h"

#include <memory>
#include <thread>
#include <vector>

#include "core/blocking_queue.h"
#include "core/digest.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/task.h"
#include "lan/wire.h"
#include "net/udp_socket.h"

namespace tessaly::lan {

namespace {

// Answers bunch up when many boxes reply to one ping; room for a few hundred
// keeps the burst in the socket until the reader catches up (the kernel caps it).
constexpr int kDiscoveryReceiveBuffer = 1 << 20;
constexpr size_t kFoundQueueCapacity = 10;

// Readers offer records until the run is closed; the caller still takes the
// records queued before the close, then stops.
using DiscoveryRun = BlockingQueue<UDPDevice>;

void readAnswers(const std::shared_ptr<net::UdpSocket>& sock, const std::shared_ptr<DiscoveryRun>& run) {
  const std::string localIp = sock->localAddr().ip;
  for (;;) {
    auto got = sock->readFrom(kUdpReadBufferBytes);
    if (got.err) {
      if (!got.err.is(ErrorKind::Closed)) logLine("udpDiscover ReadFromUDP ERR", sock->localAddr().toString(), got.err);
      return;
    }
    // A datagram that does not fit the buffer is not an answer.
    if (got.value.truncated) continue;
    UDPDevice d;
    d.RawData = DecodeBase64Prefix(got.value.bytes).value;
    d.LocalIP = localIp;
    d.RemoteIP = got.value.from.ip;
    d.password = Settings::get().text("devicePassword");
    d.token = TokenOfAnswer(d.RawData);
    if (!run->push(std::move(d))) return;
  }
}

// The sender task: one socket per network, bound to our own address there so
// that each ping (and each answer) uses that network's interface.
void udpDiscover(const ContextPtr& ctx, const std::vector<Iface>& ifaces, const std::shared_ptr<DiscoveryRun>& run) {
  const std::string ping = Base64Encode(kDiscoveryRequest);
  std::vector<std::shared_ptr<net::UdpSocket>> sockets;
  for (const auto& iface : ifaces) {
    net::UdpOptions opt;
    opt.broadcast = true;
    opt.receiveBufferBytes = kDiscoveryReceiveBuffer;
    auto sock = net::UdpSocket::Bind(iface.ownIp(), 0, opt);
    if (sock.err) continue;
    sockets.push_back(sock.value);
    goTask("udp-discover-rd", [s = sock.value, run] { readAnswers(s, run); });
    std::string bcast = net::FormatIpv4(iface.boardcastIpv4);
    if (Error e = sock.value->sendTo(ping, bcast, kBoxUdpPort)) logLine("udpDiscover write ERR", bcast, e);
  }
  ctx->wait();
  run->close();
  for (auto& s : sockets) s->close();
}

}  // namespace

void StartUdpDiscover(const ContextPtr& parent, const DiscoverCallback& callback) {
  ContextPtr ctx = BeginDiscovery(parent ? parent : Context::background());
  if (!ctx) return;

  auto run = std::make_shared<DiscoveryRun>(kFoundQueueCapacity);
  std::vector<Iface> ifaces = GetIfaceList();
  SetCurrentIfaceList(ifaces);

  std::thread sender = startJoinableTask("udp-discover", [ctx, ifaces, run] { udpDiscover(ctx, ifaces, run); });
  ClearUdpDevices();

  while (auto d = run->pop()) {
    PutUdpDevice(*d);
    if (callback && !callback(d->LocalIP, d->RemoteIP, d->RawData, d->password, d->token)) ctx->cancel();
  }
  // The sender closes its sockets right after closing the run; waiting for it
  // means no discovery socket outlives the call.
  sender.join();
  EndDiscovery(ctx);
}

Json GetUdpDiscoverMap() {
  Json out = Json::object();
  for (const auto& d : UdpDevices()) {
    auto parsed = parseJson(d.RawData);
    out[d.RemoteIP] = parsed.ok() && parsed.value.is_object() ? parsed.value : Json::object();
  }
  return out;
}

}  // namespace tessaly::lan
