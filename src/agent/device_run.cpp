// Bringing a device's mappings up and down.
#include <system_error>
#include <thread>

#include "agent/broker.h"
#include "agent/device.h"
#include "core/logger.h"
#include "core/task.h"

namespace tessaly::agent {

// Start and Stop first claim the connection state, under the state lock, so
// a second Start while one runs answers "already start" at once; each claim
// gets a number. Their bodies then run one at a time in the order of their
// claims. A body writes the connection state only while its claim is the
// latest, and a Start whose claim a later Stop overtook opens nothing: so
// no listener outlives a Stop, and whatever was asked last is what holds.
class AgentDevice::Turn {
 public:
  Turn(AgentDevice& d, uint64_t ticket) : d_(d) {
    std::unique_lock lock(d_.runMu_);
    d_.runCv_.wait(lock, [&] { return d_.serving_ == ticket; });
  }
  ~Turn() {
    {
      std::lock_guard lock(d_.runMu_);
      ++d_.serving_;
    }
    d_.runCv_.notify_all();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  AgentDevice& d_;
};

Error AgentDevice::Start(bool checkP2P) {
  uint64_t ticket = 0;
  if (!claimConnState(kStateStarted, kStateStarting, kStateStarting, ticket)) return Error("already start");
  Turn turn(*this, ticket);
  // A Stop asked after this Start undoes it anyway: nothing to open.
  if (!setConnDeviceStateIf(ticket, kStateStarting, kStatePending, "")) return {};

  DialResult d = dialRemote(DeviceId, DeviceKey, 80, false, "");
  logLine("* TryDial80", DeviceId, d.info.values().CloudVersion, d.state, d.err);
  if (d.conn) d.conn->close();
  if (d.err) {
    setDeviceStateIf(ticket, d.state, d.state == kStateUnknownErr ? d.err.text() : "");
    setConnStateIf(ticket, kStateStarted);
    return d.err;
  }
  DeviceInfo.Set(d.info);
  logLine("checkP2P", checkP2P);
  if (checkP2P) {
    tryP2P();
    setDeviceStateIf(ticket, d.state, "");
  }
  if (latestClaim() != ticket) return {};

  // The list as it is now: a mapping appended from here on gets its
  // listener at the next Start.
  std::vector<ProxyInfoPtr> mappings = ProxyList();
  std::vector<std::thread> openers;
  openers.reserve(mappings.size());
  for (const auto& m : mappings) {
    auto open = [m, ticket] {
      if (Error e = m->startLocalListener(ticket)) logLine("startLocalListener", e);
    };
    try {
      openers.push_back(startJoinableTask("agent listen", open));
    } catch (const std::system_error& e) {
      // No thread to be had: open this one here; it only probes and listens.
      logLine("cannot start a thread:", "agent listen", e.what());
      open();
    }
  }
  for (auto& t : openers) t.join();

  logLine("localListener fin", DeviceId);
  setDeviceStateIf(ticket, kStateOk, "");
  setConnStateIf(ticket, kStateStarted);
  return {};
}

Error AgentDevice::Stop(bool closeP2P) {
  uint64_t ticket = 0;
  if (!claimConnState(kStateStopped, kStateStopping, kStateStopping, ticket)) return Error("already stop");
  Turn turn(*this, ticket);
  // Always closes, even when a later Start has claimed already: that
  // Start's body runs next and opens the listeners again.
  setConnDeviceStateIf(ticket, kStateStopping, kStatePending, "");
  for (const auto& m : ProxyList()) m->closeListener();
  if (closeP2P) {
    Route old = route();
    setRoute({});
    if (old.client) old.client->Close();
    p2pLastCheckNs_ = 0;
  }
  setConnStateIf(ticket, kStateStopped);
  return {};
}

DialResult AgentDevice::TryDial80() { return dialRemote(DeviceId, DeviceKey, 80, false, ""); }

}  // namespace tessaly::agent
