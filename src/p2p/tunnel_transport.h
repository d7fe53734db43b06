#pragma once
// Where a P2P attempt gets its tunnel transport: the QUIC transport on the
// punched socket, unless a test has put another in its place.
#include <functional>
#include <string>

#include "core/error.h"
#include "p2p/transport.h"

namespace tessaly::p2p {

// Makes a transport between localAddr (the punched socket, "ip:port") and
// remoteAddr (the box's public "ip:port").
using TransportFactory = std::function<TransportPtr(const std::string& localAddr, const std::string& remoteAddr)>;

// Replaces the factory (tests); an empty function restores QUIC.
void SetTransportFactory(TransportFactory fn);
Result<TransportPtr> NewTunnelTransport(const std::string& localAddr, const std::string& remoteAddr);

}  // namespace tessaly::p2p
