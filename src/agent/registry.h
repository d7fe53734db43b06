#pragma once
// The process-wide table of remote devices, keyed by device id exactly as
// the page sends it. Devices are made on first use; a removed device leaves
// the table but its object lives on (its tasks may still hold it). No
// operation holds a shard lock while it calls into a device.
#include <map>
#include <string>
#include <utility>

#include "agent/device.h"
#include "core/concurrent_map.h"

namespace tessaly::agent {

using Registry = ConcurrentMap<AgentDevicePtr>;

// The one registry of this process.
Registry& AgentRegistry();

// Makes the device if it is new (id and key, nothing else), then adds the
// mapping (AgentDevice::SetWithKey): a device that is not running takes the
// key given; a running one refuses another key.
SetOutcome AgentSet(const std::string& deviceId, const std::string& deviceKey, const std::string& localIp,
                    int localPort, int remotePort);
// Removes one mapping (localPort > 0 or localIp given) or the whole device;
// a running device is stopped first. "not exist" when there is no such
// device or mapping.
Error AgentRemove(const std::string& deviceId, const std::string& localIp, int localPort);
bool AgentStarted(const std::string& deviceId);
bool AgentStopped(const std::string& deviceId);
// found, and the device's Start/Stop error ("not exist" when not found).
std::pair<bool, Error> AgentStart(const std::string& deviceId);
std::pair<bool, Error> AgentStop(const std::string& deviceId);

struct AgentStateResult {
  bool found = false;
  StateT connState, deviceState;
};
AgentStateResult AgentState(const std::string& deviceId);
// found, and one entry per mapping: "ip:port" -> its state.
std::pair<bool, std::map<std::string, StateT>> AgentPortState(const std::string& deviceId);
void AgentStopAll();
bool AgentIsAllStopped();
bool AgentExist(const std::string& deviceId);

}  // namespace tessaly::agent
