#include "p2p/tunnel_transport.h"

#include <mutex>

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
  if (!fn) return Error("no tunnel transport available");
  TransportPtr t = fn(localAddr, remoteAddr);
  if (!t) return Error("no tunnel transport available");
  return t;
}

}  // namespace tessaly::p2p
