#pragma once
// Finding a shorter route to a box than the relay broker: the box on the
// LAN ("lan"), or a UDP path through both NATs opened by hole punching with
// the box's public address learned through the broker ("p2p").
#include <chrono>
#include <string>

#include "agent/device.h"
#include "core/context.h"
#include "core/error.h"

namespace tessaly::agent {

// An adopted tunnel must upload faster than this (MiB/s).
inline constexpr double kP2PMinUploadMiBps = 0.3;
// The speed test of a new tunnel.
inline constexpr int64_t kP2PSpeedTestBytes = 5 * 1024 * 1024;

// The box's LAN address whose account name (its device id) is `name`, or "".
std::string FindLanIp(const ContextPtr& ctx, const std::string& name);

struct P2PInfo {
  std::string pubAddr;  // the box's public "ip:port"
  int natType = 0;
  Error err;
};
// Sends our public address to the box through the broker's P2P target and
// reads the box's. The end of ctx (when given) closes the exchange.
P2PInfo ExchangeMarlinP2PInfo(const std::string& deviceId, const std::string& deviceKey, const std::string& pubAddr,
                              bool getNatType, const ContextPtr& ctx = nullptr);

struct P2PMethod {
  std::string method;      // "lan", "p2p" or ""
  std::string localAddr;   // the punched socket ("p2p" only)
  std::string remoteAddr;  // the box's LAN address, or its public "ip:port"
};
// The LAN search and the punch race under one deadline.
P2PMethod PrepareP2P(const std::string& deviceId, const std::string& deviceKey, std::chrono::milliseconds timeout,
                     bool skipP2P);

// The attempt behind tryP2P's gates: keep a live client, else find a route,
// check it and adopt it.
void RunP2PAttempt(AgentDevice& dev);

}  // namespace tessaly::agent
