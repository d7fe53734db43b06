/*
 * Finds a route to a remote device other than the broker and installs it on the device.
 * RunP2PAttempt keeps a route whose client still answers a ping; otherwise it calls PrepareP2P.
 * PrepareP2P starts a LAN search and a hole-punch search as tasks that share a Race record and one
 * deadline context, then waits for the first result. The punch search learns our public address,
 * swaps it for the device's through ExchangeMarlinP2PInfo over the broker, then punches. The
 * chosen route is pinged and, for "p2p", speed-tested before setRoute adopts it and the client it
 * replaces is closed.
 */
#include "agent/p2p_negotiation.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent/broker.h"
#include "agent/wire_msg.h"
#include "core/logger.h"
#include "core/task.h"
#include "lan/device_api.h"
#include "lan/discovery.h"
#include "p2p/proxy_client.h"
#include "p2p/public_ip.h"
#include "p2p/punch.h"
#include "p2p/tunnel_transport.h"

namespace tessaly::agent {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole PrepareP2P deadline for one attempt; the waiting caller and both searches share it.
constexpr auto kAttemptTimeout = 5s;
// Within the 5 s attempt, the punch search waits up to 2 s for a LAN result, which leaves it at
// most about 3 s for STUN, the exchange and the punch.
constexpr auto kLanHeadStart = 2s;
constexpr auto kSpeedTestLimit = 2s;

// Yields "" for text that is not a JSON object or has no string "username"; FindLanIp then asks
// the device itself.
std::string usernameOf(const std::string& json) {
  auto parsed = parseJson(json);
  if (!parsed.ok() || !parsed.value.is_object()) return "";
  auto it = parsed.value.find("username");
  return it != parsed.value.end() && it->is_string() ? it->get<std::string>() : "";
}

// What the two searches of PrepareP2P report; each writes only its own fields.
struct Race {
  // Guards every result field and is the lock that cv waits with. The record is shared, so tasks
  // that outlive PrepareP2P still write to live memory.
  std::mutex mu;
  std::condition_variable cv;
  bool lanFound = false;
  std::string lanIp;
  // Also set, with empty addresses, when P2P is skipped; PrepareP2P tells the two cases apart by
  // skipP2P.
  bool punchDone = false;
  std::string punchLocal, punchRemote;
};

void lanSearch(const ContextPtr& ctx, const std::shared_ptr<Race>& race, const std::string& deviceId) {
  logLine("p2p.FindLanIp...");
  std::string ip = FindLanIp(ctx, deviceId);
  logLine("p2p.FindLanIp", ip);
  // A failed LAN search signals nothing, so the waiter depends on the punch search or the
  // deadline.
  if (ip.empty()) return;
  logLine("[p2p] Lan Discover:", ip);
  {
    std::lock_guard lock(race->mu);
    race->lanIp = ip;
    race->lanFound = true;
  }
  race->cv.notify_all();
}

void punchSearch(const ContextPtr& ctx, const std::shared_ptr<Race>& race, const std::string& deviceId,
                 const std::string& deviceKey, std::chrono::milliseconds timeout, bool skipP2P) {
  {
    std::unique_lock lock(race->mu);
    // True only if lanFound turned true within the head start; otherwise the punch goes ahead
    // after 2 s.
    if (race->cv.wait_for(lock, kLanHeadStart, [&] { return race->lanFound; })) {
      logLine("[p2p] skip punch, using lan");
      return;
    }
  }
  // Setting punchDone wakes PrepareP2P at once. If no LAN address has come by then, the attempt
  // returns no method instead of waiting out the deadline.
  if (skipP2P) {
    {
      std::lock_guard lock(race->mu);
      race->punchDone = true;
    }
    race->cv.notify_all();
    return;
  }
  // The search context carries the attempt's deadline: each step starts
  // only before it, and STUN gets only what is left of it.
  auto expired = [&] {
    if (!ctx->done()) return false;
    logLine("[p2p] punch search ended:", ctx->err());
    return true;
  };
  if (expired()) return;
  logLine("[p2p] P2P GetPublicIP...");
  p2p::PublicIp pub = p2p::GetPublicIP(p2p::PickValidUDPPort(), false, ctx->deadline());
  if (pub.err) {
    logLine("[p2p] fail to GetPublicIP:", pub.err);
    return;
  }
  logLine("[p2p] my pub IP:", pub.publicAddr);
  logLine("[p2p] localAddr:", pub.localAddr);
  if (expired()) return;
  P2PInfo box = ExchangeMarlinP2PInfo(deviceId, deviceKey, pub.publicAddr, false, ctx);
  if (box.err) {
    logLine("[p2p] fail to getMarlinPubIp:", box.err);
    return;
  }
  if (expired()) return;
  logLine("[p2p] start punching");
  // The punch is handed the full attempt timeout, not what is left of it; ctx carries the
  // deadline.
  Error err = p2p::UDPPunch(ctx, pub.localAddr, box.pubAddr, timeout);
  if (err.is(ErrorKind::Timeout))
    logLine("[p2p] PUNCH end: timeout");
  else if (err.is(ErrorKind::Refused))
    logLine("[p2p] PUNCH end: refused");
  else if (err.is(ErrorKind::Closed))
    logLine("[p2p] PUNCH end: closed");
  else
    logLine("[p2p] PUNCH end:", err);
  // Every failure, here and above, returns without punchDone, so PrepareP2P keeps waiting for a
  // LAN result until the deadline.
  if (err) return;
  {
    std::lock_guard lock(race->mu);
    race->punchLocal = pub.localAddr;
    race->punchRemote = box.pubAddr;
    race->punchDone = true;
  }
  race->cv.notify_all();
}

}  // namespace

// Listens for device announcements. The callback returns true to pass over a device whose account
// name differs, and false once it has recorded a match.
std::string FindLanIp(const ContextPtr& ctx, const std::string& name) {
  std::string found;
  lan::StartUdpDiscover(ctx, [&](const std::string&, const std::string& remoteIp, const std::string& rawData,
                                 const std::string&, const std::string&) {
    std::string username = usernameOf(rawData);
    if (username.empty()) {
      // An announcement without a username is followed by an HTTP GET of the device's cloud
      // config. If that fails, the name stays "" and cannot equal a non-empty name.
      auto r = lan::DeviceRequestWithToken("GET", remoteIp, "/api/service/cloud/config", std::nullopt);
      if (!r.err && r.data.is_object()) {
        auto it = r.data.find("username");
        if (it != r.data.end() && it->is_string()) username = it->get<std::string>();
      }
    }
    if (username != name) return true;
    found = remoteIp;
    logLine("MATCH!", remoteIp);
    return false;
  });
  logLine("RETURN", found);
  return found;
}

P2PInfo ExchangeMarlinP2PInfo(const std::string& deviceId, const std::string& deviceKey, const std::string& pubAddr,
                              bool getNatType, const ContextPtr& ctx) {
  P2PInfo out;
  // A search that has ended dials nothing: the dial carries the password.
  if (ctx && ctx->done()) {
    out.err = ctx->err();
    return out;
  }
  // A failed dial may still return a connection, which is closed before returning.
  DialResult d = dialRemote(deviceId, deviceKey, 0, false, "p2p");
  if (d.err) {
    if (d.conn) d.conn->close();
    logLine("[p2p] dialRemote oh shit:", d.err);
    out.err = d.err;
    return out;
  }
  net::ConnPtr conn = d.conn;
  // The answer is awaited without a deadline; a search that has ended
  // closes the connection so no task waits on a box that never answers.
  if (ctx) ctx->onCancel([conn] { conn->close(); });
  if (ctx && ctx->done()) {
    // The dial outlasted the search: the box is not told of a punch that will not come.
    conn->close();
    out.err = ctx->err();
    return out;
  }
  if (Error e = sendLine(conn, P2PAddrOffer{.pubAddr = pubAddr, .getNatType = getNatType}.encode())) {
    logLine("[p2p] sendJSON error:", e);
    conn->close();
    out.err = e;
    return out;
  }
  // Exactly one reply line is read, and the connection is closed right after, whether or not it
  // arrived.
  auto line = recvJSONRawWithTimeout(conn, std::chrono::milliseconds(0));
  conn->close();
  if (!line.ok()) {
    logLine("[p2p] recvJSONRaw error:", line.err);
    out.err = line.err;
    return out;
  }
  auto reply = decodeP2PAddrReply(line.value);
  if (!reply.ok()) {
    out.err = reply.err;
    logLine("[p2p] recvJSONRaw error:", out.err);
    return out;
  }
  out.pubAddr = std::move(reply.value.pubAddr);
  out.natType = reply.value.natType;
  return out;
}

P2PMethod PrepareP2P(const std::string& deviceId, const std::string& deviceKey, std::chrono::milliseconds timeout,
                     bool skipP2P) {
  const auto start = Clock::now();
  // Its destructor logs the elapsed time on every return path.
  struct SpendLog {
    Clock::time_point start;
    ~SpendLog() {
      logLine("[p2p] prepareP2P spend:",
              p2p::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)));
    }
  } spend{start};

  ContextPtr search = Context::withDeadline(Context::background(), start + timeout);
  auto race = std::make_shared<Race>();
  // The tasks capture the context and the race by value, so both stay alive after PrepareP2P
  // returns while a search still runs.
  goTask("p2p lan search", [search, race, deviceId] { lanSearch(search, race, deviceId); });
  goTask("p2p punch", [search, race, deviceId, deviceKey, timeout, skipP2P] {
    punchSearch(search, race, deviceId, deviceKey, timeout, skipP2P);
  });

  P2PMethod out;
  {
    std::unique_lock lock(race->mu);
    race->cv.wait_until(lock, start + timeout, [&] { return race->lanFound || race->punchDone; });
    // LAN is checked first: if the punch finishes and a LAN address also arrives before the waiter
    // reacquires the lock, "lan" is chosen.
    if (race->lanFound) {
      logLine(">> LAN ok, use lan direct connect method");
      out = {"lan", "", race->lanIp};
    } else if (race->punchDone && skipP2P) {
      logLine(">> nothing found, and p2p was skipped");
    } else if (race->punchDone) {
      logLine(">> P2P punch OK, use p2p punch method");
      out = {"p2p", race->punchLocal, race->punchRemote};
    } else {
      logLine(">> timeout in p2p prepare");
    }
  }
  // A punch search still between steps sees ctx done at its next expired() check and returns.
  search->cancel();
  return out;
}

void RunP2PAttempt(AgentDevice& dev) {
  // A copy of the route taken before the attempt; adopt uses it to close a client that the new one
  // replaces.
  const AgentDevice::Route current = dev.route();
  if (current.client) {
    auto alive = current.client->Ping();
    if (alive.ok()) {
      logLine("[p2p] current p2p conn still alive:", p2p::FormatDuration(alive.value));
      return;
    }
    logLine("[p2p] current p2p conn die, renew one:", alive.err);
  }

  const bool disable = dev.DisableP2P;
  logLine("m.DisableP2P", disable);
  // With DisableP2P no punch is tried, so only a LAN hit within the 2 s head start gives a route.
  P2PMethod m = PrepareP2P(dev.DeviceId, dev.DeviceKey, kAttemptTimeout, disable);
  // Empty when nothing was found in time, or when P2P was skipped without a LAN hit; the current
  // route is kept.
  if (m.method.empty()) return;
  logLine("[p2p] p2p method:", m.method, m.localAddr, m.remoteAddr);

  p2p::ProxyClientPtr client;
  if (m.method == "lan") {
    client = p2p::ProxyClient::NewLanClient(m.remoteAddr);
  } else {
    auto transport = p2p::NewTunnelTransport(m.localAddr, m.remoteAddr);
    Result<p2p::ProxyClientPtr> made = transport.ok() ? p2p::ProxyClient::NewProxyClient(transport.value)
                                                      : Result<p2p::ProxyClientPtr>(transport.err);
    if (!made.ok()) {
      logLine("[p2p] p2p new proxy client error:", made.err);
      return;
    }
    client = made.value;
  }

  // A new client that fails its ping is closed, and the current route is left as it was.
  auto ping = client->Ping();
  if (!ping.ok()) {
    logLine("[p2p] proxy ping error:", ping.err);
    client->Close();
    return;
  }
  logLine("[p2p] proxy ping:", p2p::FormatDuration(ping.value));

  auto adopt = [&](const char* mode) {
    dev.setRoute({mode, client});
    // The one it replaces failed its ping above.
    if (current.client && current.client != client) current.client->Close();
  };
  if (m.method == "lan") {
    adopt("lan");
    return;
  }
  // LAN routes are adopted without this test; a "p2p" tunnel transfers kP2PSpeedTestBytes (5 MiB)
  // within 2 s.
  p2p::SpeedResult speed = client->SpeedTest(kP2PSpeedTestBytes, kSpeedTestLimit);
  if (speed.err) {
    logLine("[p2p] proxy speed error:", speed.err);
    client->Close();
    return;
  }
  logLine("[p2p] proxy speed:", speed.up, speed.down);
  // The comparison is strict: an upload of exactly 0.3 MiB/s is rejected and the new client is
  // closed.
  if (speed.up > kP2PMinUploadMiBps) {
    adopt("p2p");
    logLine("[p2p] p2p ready");
  } else {
    logLine("[p2p] p2p speed not enough, disabled");
    client->Close();
  }
}

}  // namespace tessaly::agent
