/*
 * Keeps a process-wide transport factory behind a mutex. NewTunnelTransport copies the factory
 * under the lock and calls it outside, falls back to QuicTransport when none is set, and returns
 * an error if the factory yields null.
 */
#include "p2p/tunnel_transport.h"

#include <mutex>

#include "p2p/quic_transport.h"

namespace tessaly::p2p {

namespace {
std::mutex& factoryMu() {
  static std::mutex mu;
  return mu;
}
TransportFactory& factory() {
  static TransportFactory fn;
  return fn;
}
}  // namespace

void SetTransportFactory(TransportFactory fn) {
  std::lock_guard lock(factoryMu());
  factory() = std::move(fn);
}

Result<TransportPtr> NewTunnelTransport(const std::string& localAddr, const std::string& remoteAddr) {
  TransportFactory fn;
  {
    std::lock_guard lock(factoryMu());
    fn = factory();
  }
  TransportPtr t = fn ? fn(localAddr, remoteAddr) : std::make_shared<QuicTransport>(localAddr, remoteAddr);
  if (!t) return Error("no tunnel transport available");
  return t;
}

}  // namespace tessaly::p2p
