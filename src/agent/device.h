#pragma once
// One remote box whose ports are mapped to local TCP ports: its identity,
// its mappings, its account record and its states. Start/Stop bring the
// mappings up and down; the registry owns every device for the life of the
// process.
//
// Locks (never two of the first three at once; the list lock may be held
// while taking one of them, never the other way round):
//   stateLock_   the connection state, device state and message
//   mapping's    its state and message; its address; its listener and pool
//   DeviceInfo   its own lock for the account record
//   listMu_      the mapping list (Set appends or rewrites under it)
//   runMu_       whose turn it is among claimed Start and Stop bodies
// No observer hook is ever called with a lock held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/agent_types.h"
#include "agent/broker.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "p2p/route_client.h"

namespace tessaly::agent {

class AgentDevice;

// The client of a P2P route; the P2P module provides it.
using ProxyClient = p2p::RouteClient;
using ProxyClientPtr = std::shared_ptr<ProxyClient>;

// Where a mapping listens and what it reaches.
struct MappingAddr {
  std::string LocalIp;
  int LocalPort = 0;
  int RemotePort = 0;
  // "%s:%d" of the local side.
  std::string localText() const { return LocalIp + ":" + std::to_string(LocalPort); }
};

// One forwarded connection in its mapping's pool: the accepted local side
// and, once set up, the side towards the box, so that Stop can close both.
class Forward {
 public:
  explicit Forward(net::ConnPtr local) : local_(std::move(local)) {}
  const net::ConnPtr& local() const { return local_; }
  // Keeps the box side for Stop. False, and nothing kept, when Stop has
  // closed this connection already: the caller closes `remote` itself.
  bool attach(const net::ConnPtr& remote);
  // Closes both sides; from then on attach() refuses.
  void stop();
  bool stopped() const;

 private:
  const net::ConnPtr local_;
  mutable std::mutex mu_;
  net::ConnPtr remote_;
  bool stopped_ = false;
};
using ForwardPtr = std::shared_ptr<Forward>;

// One mapping of a local address and port to a port of the box. Its
// identity is stable: handlers and its accept loop hold it for as long as
// they run, and a restart reuses it.
class ProxyInfoT : public std::enable_shared_from_this<ProxyInfoT> {
 public:
  ProxyInfoT(AgentDevice* device, MappingAddr addr) : device_(device), addr_(std::move(addr)) {}

  MappingAddr addr() const;
  // The mapping state and its message, read together.
  std::pair<StateT, std::string> GetState() const;
  void setState(const StateT& state, const std::string& msg);

  // Probes, listens and starts the accept loop (which keeps running after
  // this returns). Errors: "portInUse", or the listening error.
  Error startLocalListener();
  // The same, for the Start body holding claim `run`: the listener's
  // connections write device states only while no later claim was made.
  Error startLocalListener(uint64_t run);
  // Closes the listener (ending the accept loop) and every open forwarded
  // connection. False when there was no listener.
  bool closeListener();

  // Open local connections (for tests and diagnostics).
  size_t poolSize() const;

 private:
  friend class AgentDevice;
  // What one listener's accept loop and its handlers work from.
  struct Run {
    MappingAddr addr;
    uint64_t listenGen = 0;  // the mapping's listener generation at opening
    uint64_t claim = 0;      // the device's Start claim that opened it
  };
  void setAddr(const MappingAddr& a);
  // setState unless the listener of generation `gen` has been closed since.
  void setStateIf(uint64_t gen, const StateT& state, const std::string& msg);
  // The end of the accept loop of generation `gen`: "pending", unless a
  // newer listener has opened meanwhile.
  void setEndedUnlessReopened(uint64_t gen);
  void acceptLoop(net::TcpListenerPtr listener, Run run);
  void handleConn(const ForwardPtr& f, const Run& run);
  // Closes a connection this machine cannot carry (out of descriptors) and logs why.
  void refuseForLocalFault(const ForwardPtr& f, const MappingAddr& a, const Error& why);
  std::optional<std::list<ForwardPtr>::iterator> addToPool(const net::TcpListenerPtr& from, const ForwardPtr& f);
  void removeFromPool(std::list<ForwardPtr>::iterator it);

  AgentDevice* device_;  // the device outlives its mappings

  mutable std::mutex addrMu_;
  MappingAddr addr_;

  mutable std::shared_mutex stateLock_;
  StateT state_;
  std::string msg_;
  // Counts closed listeners (under stateLock_): a handler of an older one
  // writes no state.
  uint64_t listenGen_ = 0;
  // listenGen_ when the newest listener opened: an older accept loop that
  // ends late leaves the newer listener's state alone.
  uint64_t lastOpenGen_ = 0;

  mutable std::mutex poolMu_;
  net::TcpListenerPtr listener_;
  // Connections accepted and still forwarding; a connection leaves as its
  // forwarding ends, so a long-running mapping does not pile them up.
  std::list<ForwardPtr> connPool_;
};
using ProxyInfoPtr = std::shared_ptr<ProxyInfoT>;

// The box password: replaced while the device is not running, read by every
// dial. Reads take a copy, so a dial never sees half of a replacement.
class DeviceKeyText {
 public:
  explicit DeviceKeyText(std::string key) : key_(std::move(key)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return key_;
  }
  operator std::string() const { return get(); }  // NOLINT: reads like the plain field it stands for

 private:
  friend class AgentDevice;
  void set(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }
  mutable std::mutex mu_;
  std::string key_;
};

// What setting a mapping with a password did.
enum class SetOutcome {
  kDone,          // the mapping was added or rewritten (and the password taken)
  kMappingInUse,  // that local address is mapped already and the device is not stopped
  kKeyInUse       // the device runs with another password: stop it first
};

struct LatencyResult {
  int ms = -1;
  bool flag = false;
  Error err;
};

class AgentDevice {
 public:
  // The part of a P2P attempt behind tryP2P's gates, given to the device
  // when it is made; a device made without one never leaves the broker.
  using P2PAttempt = std::function<void(AgentDevice&)>;

  AgentDevice(std::string deviceId, std::string deviceKey, P2PAttempt p2pAttempt = {})
      : DeviceId(std::move(deviceId)), DeviceKey(std::move(deviceKey)), p2pAttempt_(std::move(p2pAttempt)) {}
  AgentDevice(const AgentDevice&) = delete;
  AgentDevice& operator=(const AgentDevice&) = delete;

  const std::string DeviceId;
  DeviceKeyText DeviceKey;  // the box password: never logged
  DeviceInfoT DeviceInfo;
  std::atomic<bool> UseCompress{false};
  std::atomic<bool> DisableP2P{false};

  // Adds a mapping, or rewrites the one with the same local address and
  // port when the device is stopped. False: that address is mapped already
  // and the device is not stopped.
  // A device that never ran (connection state "") counts as stopped here.
  bool Set(const std::string& localIp, int localPort, int remotePort);
  // Set with the password the mapping comes with: a device that is not
  // running takes it; a running one refuses a different one and changes
  // nothing.
  SetOutcome SetWithKey(const std::string& deviceKey, const std::string& localIp, int localPort, int remotePort);
  // Takes the mapping of that local address out of the list and closes its
  // listener and connections. False when there is none.
  bool RemoveMapping(const std::string& localIp, int localPort);
  Error Start(bool checkP2P);
  Error Stop(bool closeP2P);

  struct States {
    StateT conn, device;
    std::string msg;
  };
  States GetState() const;

  // The mappings in the order they were added (a snapshot of the list).
  std::vector<ProxyInfoPtr> ProxyList() const;

  // One broker dial to the box's port 80, uncompressed, in normal mode.
  DialResult TryDial80();

  // "http://IP:PORT/api/404" of the first mapping to the box's port 80, or "".
  std::string getLatencyCheckUrl() const;
  LatencyResult Latency(std::chrono::milliseconds timeout);

  // Observer hooks; each may be empty.
  using ConnChangeCB = std::function<void(const StateT& deviceState)>;
  using DeviceChangeCB = std::function<void(const StateT& state, const std::string& msg)>;
  using ProxyChangeCB =
      std::function<void(const std::string& localIp, int localPort, const StateT& state, const std::string& msg)>;
  void SetConnChangeCallback(ConnChangeCB cb);
  void SetDeviceChangeCallback(DeviceChangeCB cb);
  void SetProxyChangeCallback(ProxyChangeCB cb);

  // The P2P route: mode "" (every connection through the broker), "lan" or
  // "p2p", and its client. Replaced whole, never changed in place. A route
  // that a P2P attempt sets after a Stop overtook it is refused, and its
  // client closed: the attempt belongs to a run that has ended.
  struct Route {
    std::string mode;
    ProxyClientPtr client;
  };
  Route route() const;
  void setRoute(Route r);
  // Back to normal mode, but only while the route still holds `failed`: a
  // client adopted meanwhile stays. True when it was cleared.
  bool clearRouteIf(const ProxyClientPtr& failed);
  std::string ProxyMode() const { return route().mode; }

  // One P2P attempt, at most one at a time and at most one per 300 s.
  void tryP2P();

  void setDeviceState(const StateT& state, const std::string& msg);
  void setConnState(const StateT& state);
  void setConnDeviceState(const StateT& conn, const StateT& device, const std::string& msg);

  // Each successful Start or Stop claim gets the next number; the latest
  // one is what the device is meant to be doing.
  uint64_t latestClaim() const { return claims_; }

 private:
  friend class ProxyInfoT;
  class Turn;
  void notifyProxyChange(const MappingAddr& a, const StateT& state, const std::string& msg);
  // Checks and claims the connection state under the state lock: false when
  // it is already in one of `busy`, else `next` is written and `ticket`
  // gets the claim's number.
  bool claimConnState(const char* busy1, const char* busy2, const StateT& next, uint64_t& ticket);
  // The setters, skipped (false) once a claim later than `claim` was made.
  bool setDeviceStateIf(uint64_t claim, const StateT& state, const std::string& msg);
  bool setConnStateIf(uint64_t claim, const StateT& state);
  bool setConnDeviceStateIf(uint64_t claim, const StateT& conn, const StateT& device, const std::string& msg);
  // Writes the states given (only while `claim` is the latest, when one is
  // given), then runs the hooks of what was written.
  bool writeStates(std::optional<uint64_t> claim, const StateT* conn, const StateT* device, const std::string* msg);
  // Under the list lock: the mapping change once the password question is settled.
  bool setLocked(const std::string& localIp, int localPort, int remotePort, bool idle);

  mutable std::shared_mutex stateLock_;
  StateT deviceState_, connState_;
  std::string msg_;
  // Written under stateLock_, read without it.
  std::atomic<uint64_t> claims_{0};

  mutable std::mutex listMu_;
  std::vector<ProxyInfoPtr> proxyList_;

  // Claimed bodies run one at a time, in the order of their claims.
  std::mutex runMu_;
  std::condition_variable runCv_;
  uint64_t serving_ = 1;

  mutable std::mutex hookMu_;
  ConnChangeCB connChangeCB_;
  DeviceChangeCB deviceChangeCB_;
  ProxyChangeCB proxyChangeCB_;

  mutable std::mutex routeMu_;
  Route route_;

  const P2PAttempt p2pAttempt_;

  std::mutex p2pPendingLock_;
  // While an attempt runs: the claim it started under.
  std::atomic<bool> attemptRunning_{false};
  std::atomic<uint64_t> attemptClaim_{0};
  // steady_clock nanoseconds of the last attempt's start; zero: never.
  std::atomic<int64_t> p2pLastCheckNs_{0};
};
using AgentDevicePtr = std::shared_ptr<AgentDevice>;

}  // namespace tessaly::agent
