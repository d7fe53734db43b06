// Bringing a device's mappings up and down.
#include <thread>

#include "agent/broker.h"
#include "agent/device.h"
#include "core/logger.h"
#include "core/task.h"

namespace tessaly::agent {

// Start and Stop claim the connection state first, under the state lock, so
// a second Start while one runs answers "already start" at once. Their
// bodies then run one at a time (runMu_): a Stop that arrives while a Start
// is still dialling waits for it and then closes what it opened, so no
// listener outlives a Stop.
Error AgentDevice::Start(bool checkP2P) {
  if (!claimConnState(kStateStarted, kStateStarting, kStateStarting)) return Error("already start");
  std::lock_guard run(runMu_);
  setConnDeviceState(kStateStarting, kStatePending, "");

  DialResult d = dialRemote(DeviceId, DeviceKey, 80, false, "");
  logLine("* TryDial80", DeviceId, d.info.values().CloudVersion, d.state, d.err);
  if (d.conn) d.conn->close();
  if (d.err) {
    setDeviceState(d.state, d.state == kStateUnknownErr ? d.err.text() : "");
    setConnState(kStateStarted);
    return d.err;
  }
  DeviceInfo.Set(d.info);
  logLine("checkP2P", checkP2P);
  if (checkP2P) {
    tryP2P();
    setDeviceState(d.state, "");
  }

  // The list as it is now: a mapping appended from here on gets its
  // listener at the next Start.
  std::vector<ProxyInfoPtr> mappings = ProxyList();
  std::vector<std::thread> openers;
  openers.reserve(mappings.size());
  for (const auto& m : mappings) {
    openers.push_back(startJoinableTask("agent listen", [m] {
      if (Error e = m->startLocalListener()) logLine("startLocalListener", e);
    }));
  }
  for (auto& t : openers) t.join();

  logLine("localListener fin", DeviceId);
  setDeviceState(kStateOk, "");
  setConnState(kStateStarted);
  return {};
}

Error AgentDevice::Stop(bool closeP2P) {
  std::lock_guard run(runMu_);
  if (!claimConnState(kStateStopped, kStateStopping, kStateStopping)) return Error("already stop");
  setConnDeviceState(kStateStopping, kStatePending, "");
  for (const auto& m : ProxyList()) m->closeListener();
  if (closeP2P) {
    Route old = route();
    setRoute({});
    if (old.client) old.client->Close();
    p2pLastCheckNs_ = 0;
  }
  setConnState(kStateStopped);
  return {};
}

DialResult AgentDevice::TryDial80() { return dialRemote(DeviceId, DeviceKey, 80, false, ""); }

}  // namespace tessaly::agent
