#pragma once
// The relay broker connection: find the broker address that serves a box,
// open TLS to it on port 9999, send one JSON request line naming the box,
// its password and the box port, read one JSON answer line; on a positive
// answer the same connection then carries the box's raw byte stream (or,
// for the P2P control target, further JSON lines).
#include <chrono>
#include <functional>
#include <string>

#include "agent/agent_types.h"
#include "agent/wire_msg.h"
#include "core/json_util.h"
#include "net/conn.h"

namespace tessaly::agent {

inline constexpr int kBrokerPort = 9999;
// Connect, send and receive each get this long.
inline constexpr std::chrono::milliseconds kBrokerExchangeTimeout{10000};

// What a dial answers. On success: the connection ready for the stream,
// the account record, "ok", no error. On a broker refusal the connection is
// handed back with the refusal's state and the broker's message as error,
// and the caller closes it. Otherwise no connection.
struct DialResult {
  net::ConnPtr conn;
  DeviceInfoT info;
  StateT state;
  Error err;
};

// The dial target (BrokerTarget) for a connection in proxy mode `proxyMode`:
// mode "p2p" asks for the P2P control target.
std::string dialTarget(const std::string& deviceId, const std::string& deviceKey, int port, bool compress,
                       const std::string& proxyMode);

// The target with the password left out, for log lines.
std::string targetForLog(const std::string& deviceId, const std::string& target);

// True once whoever asked for a dial has gone (its local client closed):
// a dial still waiting for the address look-up lock then gives up.
using Abandoned = std::function<bool()>;

// A failed broker address look-up is answered again from memory for this
// long, so that clients retrying during an outage do not each wait their
// turn for a full resolution.
inline constexpr std::chrono::seconds kFailedLookupMemory{5};

// A dial given up because `abandoned` said so fails with the Canceled kind
// and an empty state.
DialResult dialRemote(const std::string& deviceId, const std::string& deviceKey, int port, bool compress,
                      const std::string& proxyMode, const Abandoned& abandoned = {});
DialResult dialRemoteWithTarget(const std::string& deviceId, const std::string& target,
                                const Abandoned& abandoned = {});

struct WrapperIpResult {
  std::string ip;  // empty when none was found
  StateT state;    // meaningful only when ip is empty
  bool abandoned = false;  // gave up waiting for the look-up lock
};
// The broker address serving the box: WRAPPER_IP when it was set at start,
// else the cached or freshly resolved address of the box's broker name, or
// a failure remembered from the last kFailedLookupMemory.
WrapperIpResult getWrapperIp(const std::string& deviceId, const Abandoned& abandoned = {});
// For tests: forgets remembered failures.
void forgetFailedLookups();

// The refusal state for a broker answer other than "0".
StateT refusalState(const std::string& code, const std::string& msg);

// One encoded line (ending in "\n") within 10 s.
Error sendLine(const net::ConnPtr& conn, const std::string& line);
// One JSON line (keys sorted, < > & escaped) within 10 s.
Error sendJSON(const net::ConnPtr& conn, const Json& value);
// One line without its ending, within 10 s. Reading through a buffered
// connection (what a dial answers) keeps the bytes behind the line for the
// next read; on any other connection the line is read byte by byte.
Result<std::string> recvJSONRaw(const net::ConnPtr& conn);
// As recvJSONRaw with the given time-out; zero or less waits without limit.
Result<std::string> recvJSONRawWithTimeout(const net::ConnPtr& conn, std::chrono::milliseconds timeout);
// One line decoded as JSON.
Error recvJSON(const net::ConnPtr& conn, Json& out);

// True when a TCP connection to "host:port" can be made within the time-out (it is closed at once).
bool canConnectPort(const std::string& addr, std::chrono::milliseconds timeout);

// WRAPPER_IP as read at start; tests of the override change it here.
std::string wrapperIpOverride();
void setWrapperIpOverride(std::string ip);

}  // namespace tessaly::agent
