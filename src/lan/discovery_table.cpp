/*
 * Keeps the process-wide LAN state in one struct behind one mutex: discovered devices keyed by
 * RemoteIP, the interface list, and the context of the running discovery. Each accessor takes the
 * lock and copies data in or out, so no caller holds a reference into the state. BeginDiscovery
 * and EndDiscovery bracket a run. Begin either records a new cancellable context or cancels the
 * one already running.
 */
#include "lan/discovery_table.h"

#include <mutex>

#include "core/logger.h"

namespace tessaly::lan {

namespace {

struct LanState {
  std::mutex mu;
  std::map<std::string, UDPDevice> devices;
  std::vector<Iface> ifaces;
  // Null when no discovery is running; only BeginDiscovery sets it.
  ContextPtr running;
};

LanState& state() {
  static auto* s = new LanState();  // lives for the process, as the tasks using it may
  return *s;
}

}  // namespace

std::optional<UDPDevice> FindUdpDevice(const std::string& remoteIp) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.devices.find(remoteIp);
  if (it == s.devices.end()) return std::nullopt;
  return it->second;
}

void PutUdpDevice(const UDPDevice& d) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.devices[d.RemoteIP] = d;
}

void ClearUdpDevices() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.devices.clear();
}

std::vector<UDPDevice> UdpDevices() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::vector<UDPDevice> out;
  out.reserve(s.devices.size());
  // The copy follows the map's order, which sorts RemoteIP as text.
  for (const auto& [ip, d] : s.devices) out.push_back(d);
  return out;
}

std::vector<Iface> CurrentIfaceList() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.ifaces;
}

void SetCurrentIfaceList(std::vector<Iface> list) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.ifaces = std::move(list);
}

ContextPtr BeginDiscovery(const ContextPtr& parent) {
  auto& s = state();
  ContextPtr toCancel;
  {
    std::lock_guard lock(s.mu);
    if (!s.running) {
      s.running = Context::withCancel(parent);
      return s.running;
    }
    // The running context is copied out so that cancel() runs after the lock is released.
    toCancel = s.running;
  }
  logLine("udp already finding, cancel now");
  toCancel->cancel();
  return nullptr;
}

void EndDiscovery(const ContextPtr& ctx) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Compared by pointer, so ending a context that is not the recorded one leaves the record alone.
  if (s.running == ctx) s.running.reset();
}

}  // namespace tessaly::lan
