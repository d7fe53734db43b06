// A mapping's local listener and the forwarding of each accepted connection.
#include <cstdio>

#include "agent/broker.h"
#include "agent/compress.h"
#include "agent/device.h"
#include "agent/io_copy.h"
#include "core/logger.h"
#include "core/task.h"

namespace tessaly::agent {

namespace {
constexpr auto kPortProbeTimeout = std::chrono::seconds(1);

bool isNormalEnd(const Error& e) { return e.is(ErrorKind::Reset) || e.text().find(net::kResetText) != std::string::npos; }
}  // namespace

Error ProxyInfoT::startLocalListener() {
  setState(kStatePending, "");
  const MappingAddr a = addr();
  const std::string listenAddr = a.localText();

  // Something already accepting there: the port is someone else's.
  if (auto probe = net::DialTcp(listenAddr, kPortProbeTimeout); probe.ok()) {
    probe.value->close();
    setState(kStatePortInUse, "");
    return Error(kStatePortInUse);
  }

  logLine("listening for proxy:", listenAddr);
  auto l = net::TcpListener::Listen(listenAddr, true);
  {
    std::lock_guard lock(poolMu_);
    listener_ = l.ok() ? l.value : nullptr;
  }
  if (!l.ok()) {
    setState(kStatePortInUse, "");
    return l.err;
  }
  // Listening now: a state read right after Start must not say "pending"
  // while the accept task is still on its way.
  setState(kStateOk, "");
  goTask("agent accept", [self = shared_from_this(), listener = l.value, a] { self->acceptLoop(listener, a); });
  return {};
}

void ProxyInfoT::acceptLoop(net::TcpListenerPtr listener, MappingAddr a) {
  setState(kStateOk, "");
  Error err;
  for (;;) {
    auto c = listener->accept();
    if (!c.ok()) {
      err = c.err;
      break;
    }
    net::ConnPtr local = c.value;
    logLine("local accept", local->localAddr());
    auto it = addToPool(listener, local);
    if (!it) continue;  // stopped meanwhile: already closed
    goForwardTask("agent conn", [self = shared_from_this(), local, a, it = *it] {
      self->handleConn(local, a);
      self->removeFromPool(it);
    });
  }
  // A listener closed by Stop ends the loop quietly.
  if (err.text().find(net::kClosedText) == std::string::npos)
    logLine("local accept err", a.RemotePort, "->", a.LocalIp, a.LocalPort, err);
  logLine("PROXY END:", a.RemotePort);
  setState(kStatePending, "");
}

std::optional<std::list<net::ConnPtr>::iterator> ProxyInfoT::addToPool(const net::TcpListenerPtr& from,
                                                                       const net::ConnPtr& c) {
  std::lock_guard lock(poolMu_);
  // Accepted just as Stop closed the listener: Stop has walked the pool
  // already, so the connection is closed here instead.
  if (listener_ != from) {
    c->close();
    return std::nullopt;
  }
  connPool_.push_back(c);
  return std::prev(connPool_.end());
}

void ProxyInfoT::removeFromPool(std::list<net::ConnPtr>::iterator it) {
  std::lock_guard lock(poolMu_);
  connPool_.erase(it);
}

bool ProxyInfoT::closeListener() {
  std::vector<net::ConnPtr> conns;
  {
    std::lock_guard lock(poolMu_);
    if (!listener_) return false;
    listener_->close();
    listener_ = nullptr;
    conns.assign(connPool_.begin(), connPool_.end());
  }
  for (const auto& c : conns) c->close();
  return true;
}

void ProxyInfoT::handleConn(net::ConnPtr local, MappingAddr a) {
  AgentDevice& dev = *device_;
  AgentDevice::Route route = dev.route();
  const bool useCompress = dev.UseCompress;
  logLine("use compress:", useCompress);
  logLine("proxyMode:", route.mode);
  const bool compress = useCompress && route.mode != "lan";

  net::ConnPtr remote;
  StateT failState;
  Error failErr;
  net::ConnPtr handedBack;

  if (route.client) {
    char target[32];
    std::snprintf(target, sizeof target, "127.0.0.1:%d", a.RemotePort);
    auto s = route.client->OpenTCPProxy(target);
    if (s.ok()) {
      logLine("* proxyClient.OpenTCPProxy", dev.DeviceId, a.RemotePort, route.mode);
      remote = s.value;
    } else {
      logLine("p2p or lan fail, switch to normal mode:", route.mode, s.err);
      // Dropped, not closed: streams already open on it finish on their own.
      dev.setRoute({});
      route = {};
    }
  }
  if (!remote) {
    const std::string mode = dev.ProxyMode();
    DialResult d = dialRemote(dev.DeviceId, dev.DeviceKey, a.RemotePort, compress, mode);
    logLine("* dialRemote", dev.DeviceId, a.RemotePort);
    logLine("m.device.ProxyMode", mode);
    if (d.err.ok()) {
      dev.DeviceInfo.Set(d.info);
      remote = d.conn;
    } else {
      failState = d.state;
      failErr = d.err;
      handedBack = d.conn;
    }
    goForwardTask("agent p2p", [&dev] { dev.tryP2P(); });
  }

  if (!remote) {
    logLine("dialRemote state, err:", failState, failErr);
    setState(failState, failErr.text());
    dev.setDeviceState(failState, failErr.text());
    local->close();
    if (handedBack) handedBack->close();
    return;
  }

  setState(kStateOk, "");
  dev.setDeviceState(kStateOk, "");
  auto wrapped = NewAutoCompress(remote, compress ? "br" : "", compress ? "flate" : "");
  FlowFn flow;
  if (!compress) flow = [&dev](int64_t tx, int64_t rx) { dev.DeviceInfo.AddFlow(tx, rx); };
  Error err = ioCopyDual(local, wrapped, nullptr, flow);

  if (compress) {
    const uint64_t txRaw = wrapped->txRawCnt, rxRaw = wrapped->rxRawCnt;
    const uint64_t txComp = wrapped->txCompressedCnt.Total, rxComp = wrapped->rxCompressedCnt.Total;
    auto ratio = [](uint64_t part, uint64_t whole) {
      return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100;
    };
    char line[160];
    std::snprintf(line, sizeof line, "Compress Rate: %.2f%%, %.2f%% (%s, %s)", ratio(txComp, txRaw),
                  ratio(rxComp, rxRaw), FormatBytes(txRaw).c_str(), FormatBytes(rxRaw).c_str());
    writeLogLine(line);
    dev.DeviceInfo.AddFlow(static_cast<int64_t>(txRaw), static_cast<int64_t>(rxRaw));
    dev.DeviceInfo.AddCompressedFlow(static_cast<int64_t>(txComp), static_cast<int64_t>(rxComp),
                                     static_cast<int64_t>(txRaw), static_cast<int64_t>(rxRaw));
  }

  if (err) {
    logLine("ioCopyDual err:", a.RemotePort, err);
    if (!isNormalEnd(err)) {
      setState(kStatePortCopyFail, err.text());
      dev.setDeviceState(kStatePortCopyFail, err.text());
    }
  }
}

}  // namespace tessaly::agent
