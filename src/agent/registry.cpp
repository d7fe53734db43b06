#include "agent/registry.h"

#include "agent/p2p_negotiation.h"

namespace tessaly::agent {

Registry& AgentRegistry() {
  // Devices of the registry try P2P routes; lives as long as the process, like its devices.
  static Registry* r = (AgentDevice::SetP2PAttempt(RunP2PAttempt), new Registry());
  return *r;
}

namespace {
AgentDevicePtr find(const std::string& id) {
  auto [dev, found] = AgentRegistry().Get(id);
  return found ? dev : nullptr;
}
}  // namespace

bool AgentSet(const std::string& deviceId, const std::string& deviceKey, const std::string& localIp, int localPort,
              int remotePort) {
  // Find-or-make under one shard lock: two calls for a new id end with one
  // device holding both mappings.
  AgentDevicePtr dev = AgentRegistry().GetOrInsert(
      deviceId, [&] { return std::make_shared<AgentDevice>(deviceId, deviceKey); });
  return dev->Set(localIp, localPort, remotePort);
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
