// A mapping's local listener and the forwarding of each accepted connection.
#include <cstdio>

#include "agent/broker.h"
#include "agent/compress.h"
#include "agent/device.h"
#include "agent/io_copy.h"
#include "agent/wire_msg.h"
#include "core/logger.h"
#include "core/task.h"

namespace tessaly::agent {

namespace {
constexpr auto kPortProbeTimeout = std::chrono::seconds(1);

bool isNormalEnd(const Error& e) { return e.is(ErrorKind::Reset) || e.text().find(net::kResetText) != std::string::npos; }
}  // namespace

Error ProxyInfoT::startLocalListener() { return startLocalListener(device_->latestClaim()); }

Error ProxyInfoT::startLocalListener(uint64_t claim) {
  setState(kStatePending, "");
  Run run;
  run.addr = addr();
  run.claim = claim;
  const std::string listenAddr = run.addr.localText();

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
  {
    std::unique_lock lock(stateLock_);
    run.listenGen = listenGen_;
    lastOpenGen_ = listenGen_;
  }
  // Listening now: a state read right after Start must not say "pending"
  // while the accept task is still on its way.
  setState(kStateOk, "");
  if (!goForwardTask("agent accept", [self = shared_from_this(), listener = l.value, run] {
        self->acceptLoop(listener, run);
      })) {
    // A listener nobody accepts on would only hold clients in its queue.
    closeListener();
    setState(kStatePending, "");
    return Error("cannot start the accept loop");
  }
  return {};
}

void ProxyInfoT::acceptLoop(net::TcpListenerPtr listener, Run run) {
  const MappingAddr& a = run.addr;
  setStateIf(run.listenGen, kStateOk, "");
  Error err;
  for (;;) {
    auto c = listener->accept();
    if (!c.ok()) {
      err = c.err;
      break;
    }
    auto f = std::make_shared<Forward>(c.value);
    logLine("local accept", f->local()->localAddr());
    auto it = addToPool(listener, f);
    if (!it) continue;  // stopped meanwhile: already closed
    if (!goForwardTask("agent conn", [self = shared_from_this(), f, run, it = *it] {
          self->handleConn(f, run);
          self->removeFromPool(it);
        })) {
      // No thread for it: the client sees its connection closed at once
      // and the listener goes on with the next one.
      f->local()->close();
      removeFromPool(*it);
    }
  }
  // A listener closed by Stop ends the loop quietly.
  if (err.text().find(net::kClosedText) == std::string::npos)
    logLine("local accept err", a.RemotePort, "->", a.LocalIp, a.LocalPort, err);
  logLine("PROXY END:", a.RemotePort);
  setEndedUnlessReopened(run.listenGen);
}

std::optional<std::list<ForwardPtr>::iterator> ProxyInfoT::addToPool(const net::TcpListenerPtr& from,
                                                                     const ForwardPtr& f) {
  std::lock_guard lock(poolMu_);
  // Accepted just as Stop closed the listener: Stop has walked the pool
  // already, so the connection is closed here instead.
  if (listener_ != from) {
    f->local()->close();
    return std::nullopt;
  }
  connPool_.push_back(f);
  return std::prev(connPool_.end());
}

void ProxyInfoT::removeFromPool(std::list<ForwardPtr>::iterator it) {
  std::lock_guard lock(poolMu_);
  connPool_.erase(it);
}

bool ProxyInfoT::closeListener() {
  // First, so that no handler of this listener writes a state from here on.
  {
    std::unique_lock lock(stateLock_);
    ++listenGen_;
  }
  std::vector<ForwardPtr> conns;
  {
    std::lock_guard lock(poolMu_);
    if (!listener_) return false;
    listener_->close();
    listener_ = nullptr;
    conns.assign(connPool_.begin(), connPool_.end());
  }
  for (const auto& f : conns) f->stop();
  return true;
}

// 1. the P2P route's stream when there is one (a failure drops that route
// and falls through); 2. else a broker dial, always in normal mode, which
// starts a P2P attempt; 3. the set-up's outcome into the states, unless Stop
// closed this connection meanwhile; 4. both ways copied until both end.
void ProxyInfoT::handleConn(const ForwardPtr& f, const Run& run) {
  AgentDevice& dev = *device_;
  const MappingAddr& a = run.addr;
  const net::ConnPtr& local = f->local();
  AgentDevice::Route route = dev.route();
  const bool useCompress = dev.UseCompress;
  logLine("use compress:", useCompress);
  logLine("proxyMode:", route.mode);
  const bool compress = useCompress && route.mode != "lan";

  net::ConnPtr remote;
  StateT failState;
  Error failErr;
  net::ConnPtr handedBack;
  bool dialled = false;

  if (route.client) {
    auto s = route.client->OpenTCPProxy(RouteTarget{a.RemotePort}.encode());
    if (s.ok()) {
      logLine("* proxyClient.OpenTCPProxy", dev.DeviceId, a.RemotePort, route.mode);
      remote = s.value;
    } else {
      logLine("p2p or lan fail, switch to normal mode:", route.mode, s.err);
      // Dropped, not closed: streams already open on it finish on their
      // own. Only this client: one an attempt adopted meanwhile stays.
      dev.clearRouteIf(route.client);
      route = {};
    }
  }
  if (!remote) {
    if (net::OutOfDescriptors()) {
      refuseForLocalFault(f, a, Error("no descriptor left"));
      return;
    }
    // The broker's stream target, whatever the route says now: the P2P
    // control target belongs to the attempt alone.
    DialResult d = dialRemote(dev.DeviceId, dev.DeviceKey, a.RemotePort, compress, "",
                              [f] { return f->stopped() || f->local()->gone(); });
    logLine("* dialRemote", dev.DeviceId, a.RemotePort);
    logLine("m.device.ProxyMode", dev.ProxyMode());
    if (d.err.is(ErrorKind::Canceled)) {
      logLine("dialRemote given up, the local connection is gone", a.RemotePort);
      local->close();
      return;
    }
    if (d.err && (net::IsDescriptorShortage(d.err) || net::OutOfDescriptors())) {
      if (d.conn) d.conn->close();
      refuseForLocalFault(f, a, d.err);
      return;
    }
    if (d.err.ok()) {
      remote = d.conn;
    } else {
      failState = d.state;
      failErr = d.err;
      handedBack = d.conn;
    }
    dialled = true;
    if (!f->stopped() && d.err.ok()) dev.DeviceInfo.Set(d.info);
  }

  // Stop closed the local side while this was being set up: the run this
  // connection belonged to is over, so it writes nothing and tries nothing.
  if (!f->attach(remote)) {
    if (remote) remote->close();
    if (handedBack) handedBack->close();
    return;
  }
  if (dialled) {
    if (!goForwardTask("agent p2p", [&dev] { dev.tryP2P(); })) logLine("[p2p] attempt skipped: no thread");
  }

  if (!remote) {
    logLine("dialRemote state, err:", failState, failErr);
    setStateIf(run.listenGen, failState, failErr.text());
    dev.setDeviceStateIf(run.claim, failState, failErr.text());
    local->close();
    if (handedBack) handedBack->close();
    return;
  }

  setStateIf(run.listenGen, kStateOk, "");
  dev.setDeviceStateIf(run.claim, kStateOk, "");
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
      setStateIf(run.listenGen, kStatePortCopyFail, err.text());
      dev.setDeviceStateIf(run.claim, kStatePortCopyFail, err.text());
    }
  }
}

void ProxyInfoT::refuseForLocalFault(const ForwardPtr& f, const MappingAddr& a, const Error& why) {
  // This machine's shortage, not the broker's: no state blames the box.
  logLine("local fault, connection refused:", a.RemotePort, why);
  f->local()->close();
}

}  // namespace tessaly::agent
