#pragma once
// Finding boxes on the host's networks by a broadcast ping to UDP port 9000.
#include <functional>
#include <string>

#include "core/context.h"
#include "core/json_util.h"
#include "lan/discovery_table.h"

namespace tessaly::lan {

// Called for each answer with (LocalIP, RemoteIP, RawData, password, token);
// returning false ends the discovery.
using DiscoverCallback = std::function<bool(const std::string& localIp, const std::string& remoteIp,
                                            const std::string& rawData, const std::string& password,
                                            const std::string& token)>;

// Pings every IPv4 network of the host and records the boxes that answer
// until `ctx` ends (deadline, cancel, the callback's false, or a second
// start). Blocks until then. A call while a discovery runs only cancels that
// one and returns at once. The table is emptied when a discovery starts.
void StartUdpDiscover(const ContextPtr& ctx, const DiscoverCallback& callback = nullptr);

// RemoteIP -> the box's answer as a JSON object ({} when it is not one).
Json GetUdpDiscoverMap();

}  // namespace tessaly::lan
