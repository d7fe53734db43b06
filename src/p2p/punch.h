#pragma once
// UDP hole punching between this host and the box: both sides send PUNCH,
// answer PUNCH with ACK and ACK with OK, and finish on OK.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tessaly::p2p {

// Binds localAddr ("ip:port", the port the STUN step used) and punches
// towards remoteAddr ("ip:port"). Datagrams from any other sender are
// ignored. Ends with no error on success, the context's error when ctx ends
// first, or "timeout" when nothing completed within `timeout`.
Error UDPPunch(const ContextPtr& ctx, const std::string& localAddr, const std::string& remoteAddr,
               std::chrono::milliseconds timeout);

// A UDP port that was free a moment ago, or 0.
uint16_t PickValidUDPPort();

}  // namespace tessaly::p2p
