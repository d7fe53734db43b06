#pragma once
// The process-wide LAN state: the boxes that answered the latest discovery
// (keyed by their address), the interface list that discovery took, and the
// discovery in progress. Every function here is safe from any task.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "lan/iface.h"

namespace tessaly::lan {

// One box that answered a discovery.
struct UDPDevice {
  std::string LocalIP;   // our own address on the interface whose socket got the answer
  std::string RemoteIP;  // the answer's sender address, no port
  std::string RawData;   // the answer after Base64 decoding: a JSON object
  std::string password;  // signs commands: the device password setting
  std::string token;     // the answer's `token` member as text
};

std::optional<UDPDevice> FindUdpDevice(const std::string& remoteIp);
// Stores under RemoteIP, replacing an earlier record.
void PutUdpDevice(const UDPDevice& d);
void ClearUdpDevices();
std::vector<UDPDevice> UdpDevices();

std::vector<Iface> CurrentIfaceList();
void SetCurrentIfaceList(std::vector<Iface> list);

// Records a new running discovery derived from `parent` and returns its
// context. When one is already running it is cancelled instead, and the
// result is null: a second start only ends the first.
ContextPtr BeginDiscovery(const ContextPtr& parent);
// Clears the record if it still names `ctx`.
void EndDiscovery(const ContextPtr& ctx);

}  // namespace tessaly::lan
