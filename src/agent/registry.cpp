#include "agent/registry.h"

#include <mutex>
#include <vector>

#include "agent/p2p_negotiation.h"

namespace tessaly::agent {

Registry& AgentRegistry() {
  // Lives as long as the process, like its devices.
  static Registry* r = new Registry();
  return *r;
}

namespace {
AgentDevicePtr find(const std::string& id) {
  auto [dev, found] = AgentRegistry().Get(id);
  return found ? dev : nullptr;
}
}  // namespace

SetOutcome AgentSet(const std::string& deviceId, const std::string& deviceKey, const std::string& localIp,
                    int localPort, int remotePort) {
  // Find-or-make under one shard lock: two calls for a new id end with one
  // device holding both mappings. Devices of the registry try P2P routes.
  AgentDevicePtr dev = AgentRegistry().GetOrInsert(
      deviceId, [&] { return std::make_shared<AgentDevice>(deviceId, deviceKey, RunP2PAttempt); });
  return dev->SetWithKey(deviceKey, localIp, localPort, remotePort);
}

namespace {
bool running(const AgentDevice& dev) {
  const StateT conn = dev.GetState().conn;
  return conn != kStateNone && conn != kStateStopped;
}

// Removed devices: handlers, accept loops and hooks refer to their device
// by plain pointer until they end, so the object is kept for the life of
// the process, as the table would have kept it.
void retire(AgentDevicePtr dev) {
  static std::mutex mu;
  static auto* kept = new std::vector<AgentDevicePtr>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(dev));
}
}  // namespace

Error AgentRemove(const std::string& deviceId, const std::string& localIp, int localPort) {
  auto dev = find(deviceId);
  if (!dev) return Error("not exist");
  const bool oneMapping = localPort > 0 || !localIp.empty();
  if (oneMapping) {
    bool known = false;
    for (const auto& m : dev->ProxyList()) {
      MappingAddr a = m->addr();
      known = known || (a.LocalIp == localIp && a.LocalPort == localPort);
    }
    if (!known) return Error("not exist");
  }
  if (running(*dev)) (void)dev->Stop(false);
  if (oneMapping) return dev->RemoveMapping(localIp, localPort) ? Error() : Error("not exist");

  auto [gone, found] = AgentRegistry().Remove(deviceId);
  if (!found) return Error("not exist");
  // Its listeners are closed; a P2P route it holds goes too.
  for (const auto& m : gone->ProxyList()) m->closeListener();
  AgentDevice::Route old = gone->route();
  gone->setRoute({});
  if (old.client) old.client->Close();
  retire(std::move(gone));
  return {};
}

bool AgentStarted(const std::string& deviceId) {
  auto dev = find(deviceId);
  return dev && dev->GetState().conn == kStateStarted;
}

bool AgentStopped(const std::string& deviceId) {
  auto dev = find(deviceId);
  return dev && dev->GetState().conn == kStateStopped;
}

std::pair<bool, Error> AgentStart(const std::string& deviceId) {
  auto dev = find(deviceId);
  if (!dev) return {false, Error("not exist")};
  return {true, dev->Start(false)};
}

std::pair<bool, Error> AgentStop(const std::string& deviceId) {
  auto dev = find(deviceId);
  if (!dev) return {false, Error("not exist")};
  return {true, dev->Stop(false)};
}

AgentStateResult AgentState(const std::string& deviceId) {
  auto dev = find(deviceId);
  if (!dev) return {};
  auto s = dev->GetState();
  return {true, s.conn, s.device};
}

std::pair<bool, std::map<std::string, StateT>> AgentPortState(const std::string& deviceId) {
  auto dev = find(deviceId);
  if (!dev) return {false, {}};
  std::map<std::string, StateT> out;
  for (const auto& m : dev->ProxyList()) out[m->addr().localText()] = m->GetState().first;
  return {true, out};
}

void AgentStopAll() {
  for (const auto& t : AgentRegistry().Iter()) (void)t.Val->Stop(false);
}

bool AgentIsAllStopped() {
  for (const auto& t : AgentRegistry().Iter())
    if (t.Val->GetState().conn != kStateStopped) return false;
  return true;
}

bool AgentExist(const std::string& deviceId) { return AgentRegistry().Get(deviceId).second; }

}  // namespace tessaly::agent
