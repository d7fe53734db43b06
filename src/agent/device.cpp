#include "agent/device.h"

#include "core/logger.h"
#include "core/task.h"

namespace tessaly::agent {

namespace {
constexpr auto kP2PInterval = std::chrono::seconds(300);

// The hook runs on a task of its own; without a thread to be had it is
// skipped (and logged) rather than thrown into Start or Stop.
void startConnHook(const AgentDevice::ConnChangeCB& cb, const StateT& device) {
  try {
    goTask("agent conn hook", [cb, device] { cb(device); });
  } catch (const std::exception& e) {
    logLine("cannot start a thread:", "agent conn hook", e.what());
  }
}
}  // namespace

// ---- Forward ----

bool Forward::attach(const net::ConnPtr& remote) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  remote_ = remote;
  return true;
}

void Forward::stop() {
  net::ConnPtr remote;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    remote = remote_;
  }
  local_->close();
  // A copy blocked writing to a stalled broker or box ends too.
  if (remote) remote->close();
}

bool Forward::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// ---- ProxyInfoT: address and state ----

MappingAddr ProxyInfoT::addr() const {
  std::lock_guard lock(addrMu_);
  return addr_;
}

void ProxyInfoT::setAddr(const MappingAddr& a) {
  std::lock_guard lock(addrMu_);
  addr_ = a;
}

std::pair<StateT, std::string> ProxyInfoT::GetState() const {
  std::shared_lock lock(stateLock_);
  return {state_, msg_};
}

void ProxyInfoT::setState(const StateT& state, const std::string& msg) {
  {
    std::unique_lock lock(stateLock_);
    state_ = state;
    msg_ = msg;
  }
  device_->notifyProxyChange(addr(), state, msg);
}

void ProxyInfoT::setStateIf(uint64_t gen, const StateT& state, const std::string& msg) {
  {
    std::unique_lock lock(stateLock_);
    if (listenGen_ != gen) return;
    state_ = state;
    msg_ = msg;
  }
  device_->notifyProxyChange(addr(), state, msg);
}

void ProxyInfoT::setEndedUnlessReopened(uint64_t gen) {
  {
    std::unique_lock lock(stateLock_);
    if (lastOpenGen_ != gen) return;
    state_ = kStatePending;
    msg_.clear();
  }
  device_->notifyProxyChange(addr(), kStatePending, "");
}

size_t ProxyInfoT::poolSize() const {
  std::lock_guard lock(poolMu_);
  return connPool_.size();
}

// ---- AgentDevice: mappings ----

namespace {
// Not running: never started, or stopped.
bool idleConn(const StateT& conn) { return conn == kStateNone || conn == kStateStopped; }
}  // namespace

bool AgentDevice::setLocked(const std::string& localIp, int localPort, int remotePort, bool idle) {
  for (const auto& m : proxyList_) {
    MappingAddr a = m->addr();
    if (a.LocalIp == localIp && a.LocalPort == localPort) {
      if (!idle) return false;
      m->setAddr(MappingAddr{localIp, localPort, remotePort});
      return true;
    }
  }
  proxyList_.push_back(std::make_shared<ProxyInfoT>(this, MappingAddr{localIp, localPort, remotePort}));
  return true;
}

bool AgentDevice::Set(const std::string& localIp, int localPort, int remotePort) {
  // Under the list lock, so Start's snapshot and another Set never see a
  // half-changed list. A mapping's address changes only while the device is
  // not running; its running tasks work from the address they were started with.
  std::lock_guard lock(listMu_);
  return setLocked(localIp, localPort, remotePort, idleConn(GetState().conn));
}

SetOutcome AgentDevice::SetWithKey(const std::string& deviceKey, const std::string& localIp, int localPort,
                                   int remotePort) {
  std::lock_guard lock(listMu_);
  bool idle = false;
  {
    // Decided under the state lock: Start claims its state under it before
    // it reads the password, so it sees the old one or the new one whole.
    std::unique_lock state(stateLock_);
    idle = idleConn(connState_);
    if (!idle && DeviceKey.get() != deviceKey) return SetOutcome::kKeyInUse;
    // Not running, the mapping below is always taken, so the password is too.
    if (idle) DeviceKey.set(deviceKey);
  }
  return setLocked(localIp, localPort, remotePort, idle) ? SetOutcome::kDone : SetOutcome::kMappingInUse;
}

bool AgentDevice::RemoveMapping(const std::string& localIp, int localPort) {
  ProxyInfoPtr gone;
  {
    std::lock_guard lock(listMu_);
    for (auto it = proxyList_.begin(); it != proxyList_.end(); ++it) {
      MappingAddr a = (*it)->addr();
      if (a.LocalIp == localIp && a.LocalPort == localPort) {
        gone = *it;
        proxyList_.erase(it);
        break;
      }
    }
  }
  if (!gone) return false;
  // Its tasks hold it until they end; closing makes them end.
  gone->closeListener();
  return true;
}

std::vector<ProxyInfoPtr> AgentDevice::ProxyList() const {
  std::lock_guard lock(listMu_);
  return proxyList_;
}

// ---- AgentDevice: states and hooks ----

AgentDevice::States AgentDevice::GetState() const {
  std::shared_lock lock(stateLock_);
  return {connState_, deviceState_, msg_};
}

bool AgentDevice::writeStates(std::optional<uint64_t> claim, const StateT* conn, const StateT* device,
                              const std::string* msg) {
  StateT deviceNow;
  std::string msgNow;
  {
    std::unique_lock lock(stateLock_);
    if (claim && claims_ != *claim) return false;
    if (conn) connState_ = *conn;
    if (device) deviceState_ = *device;
    if (msg) msg_ = *msg;
    deviceNow = deviceState_;
    msgNow = msg_;
  }
  ConnChangeCB connCb;
  DeviceChangeCB deviceCb;
  {
    std::lock_guard lock(hookMu_);
    if (conn) connCb = connChangeCB_;
    if (device) deviceCb = deviceChangeCB_;
  }
  // The connection hook is handed the device state, on a task of its own, so
  // a slow hook never holds up Start or Stop.
  if (connCb) startConnHook(connCb, deviceNow);
  if (deviceCb) deviceCb(deviceNow, msgNow);
  return true;
}

void AgentDevice::setDeviceState(const StateT& state, const std::string& msg) {
  writeStates(std::nullopt, nullptr, &state, &msg);
}
void AgentDevice::setConnState(const StateT& state) { writeStates(std::nullopt, &state, nullptr, nullptr); }
void AgentDevice::setConnDeviceState(const StateT& conn, const StateT& device, const std::string& msg) {
  writeStates(std::nullopt, &conn, &device, &msg);
}

bool AgentDevice::claimConnState(const char* busy1, const char* busy2, const StateT& next, uint64_t& ticket) {
  std::unique_lock lock(stateLock_);
  if (connState_ == busy1 || connState_ == busy2) return false;
  connState_ = next;
  ticket = claims_ + 1;
  claims_ = ticket;
  return true;
}

bool AgentDevice::setDeviceStateIf(uint64_t claim, const StateT& state, const std::string& msg) {
  return writeStates(claim, nullptr, &state, &msg);
}
bool AgentDevice::setConnStateIf(uint64_t claim, const StateT& state) {
  return writeStates(claim, &state, nullptr, nullptr);
}
bool AgentDevice::setConnDeviceStateIf(uint64_t claim, const StateT& conn, const StateT& device,
                                       const std::string& msg) {
  return writeStates(claim, &conn, &device, &msg);
}

void AgentDevice::notifyProxyChange(const MappingAddr& a, const StateT& state, const std::string& msg) {
  ProxyChangeCB cb;
  {
    std::lock_guard lock(hookMu_);
    cb = proxyChangeCB_;
  }
  if (cb) cb(a.LocalIp, a.LocalPort, state, msg);
}

void AgentDevice::SetConnChangeCallback(ConnChangeCB cb) {
  std::lock_guard lock(hookMu_);
  connChangeCB_ = std::move(cb);
}
void AgentDevice::SetDeviceChangeCallback(DeviceChangeCB cb) {
  std::lock_guard lock(hookMu_);
  deviceChangeCB_ = std::move(cb);
}
void AgentDevice::SetProxyChangeCallback(ProxyChangeCB cb) {
  std::lock_guard lock(hookMu_);
  proxyChangeCB_ = std::move(cb);
}

// ---- AgentDevice: P2P route ----

AgentDevice::Route AgentDevice::route() const {
  std::lock_guard lock(routeMu_);
  return route_;
}

void AgentDevice::setRoute(Route r) {
  if (r.client && attemptRunning_ && attemptClaim_ != claims_) {
    logLine("[p2p] device stopped meanwhile, route not kept:", r.mode);
    r.client->Close();
    return;
  }
  std::lock_guard lock(routeMu_);
  route_ = std::move(r);
}

bool AgentDevice::clearRouteIf(const ProxyClientPtr& failed) {
  std::lock_guard lock(routeMu_);
  if (route_.client != failed) return false;
  route_ = {};
  return true;
}

void AgentDevice::tryP2P() {
  std::unique_lock pending(p2pPendingLock_, std::try_to_lock);
  if (!pending.owns_lock()) {
    logLine("[p2p] tryP2P in progress...");
    return;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const int64_t last = p2pLastCheckNs_;
  if (last != 0 && now - last < std::chrono::nanoseconds(kP2PInterval).count()) return;
  p2pLastCheckNs_ = now;
  logLine("[p2p] start p2p checking...");
  attemptClaim_ = claims_.load();
  attemptRunning_ = true;
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag = false; }
  } running{attemptRunning_};
  if (p2pAttempt_) p2pAttempt_(*this);
  logLine("[p2p] stop p2p check");
}

}  // namespace tessaly::agent
