#include "agent/broker.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "agent/name_resolution.h"
#include "core/build_identity.h"
#include "core/logger.h"
#include "core/settings.h"
#include "net/buffered_conn.h"
#include "net/tcp.h"
#include "net/tls_client.h"

namespace tessaly::agent {

namespace {

// WRAPPER_IP is read once, when the program starts.
std::string readWrapperIpAtStart() {
  const char* v = std::getenv("WRAPPER_IP");
  return v ? v : "";
}

std::mutex& overrideMutex() {
  static std::mutex mu;
  return mu;
}
std::string& overrideValue() {
  static std::string v = readWrapperIpAtStart();
  return v;
}
// Forces the read at start-up rather than at the first dial.
[[maybe_unused]] const bool kWrapperIpRead = (overrideValue(), true);

// Serialises every broker address look-up of every device, name resolution included.
std::timed_mutex& brokerAddressLock() {
  static std::timed_mutex mu;
  return mu;
}

// How often a dial waiting for the look-up lock asks whether its client is still there.
constexpr auto kAbandonCheck = std::chrono::milliseconds(200);

// Failed look-ups by device id: the state and when it stops being answered.
// Guarded by the look-up lock.
struct FailedLookup {
  StateT state;
  std::chrono::steady_clock::time_point until;
};
std::map<std::string, FailedLookup>& failedLookups() {
  static std::map<std::string, FailedLookup> m;
  return m;
}

const std::string& machineUuid() {
  static const std::string uuid = GetMachineGUID();
  return uuid;
}

DialResult failure(StateT state, Error err) {
  DialResult r;
  r.state = std::move(state);
  r.err = std::move(err);
  return r;
}

// The request line out and the answer line in.
Result<WrapperConnAck> requestAndAnswer(const net::ConnPtr& conn, const std::string& target) {
  BrokerRequest request;
  request.target = target;
  request.uuid = machineUuid();
  if (Error err = sendLine(conn, request.encode())) return err;
  auto line = recvJSONRaw(conn);
  if (!line.ok()) return line.err;
  return decodeWrapperConnAck(line.value);
}

}  // namespace

std::string wrapperIpOverride() {
  std::lock_guard lock(overrideMutex());
  return overrideValue();
}

void setWrapperIpOverride(std::string ip) {
  std::lock_guard lock(overrideMutex());
  overrideValue() = std::move(ip);
}

std::string dialTarget(const std::string& deviceId, const std::string& deviceKey, int port, bool compress,
                       const std::string& proxyMode) {
  return BrokerTarget{.deviceId = deviceId,
                      .deviceKey = deviceKey,
                      .port = port,
                      .compress = compress,
                      .p2pControl = proxyMode == "p2p"}
      .encode();
}

std::string targetForLog(const std::string& deviceId, const std::string& target) {
  auto scheme = target.find("://");
  if (scheme == std::string::npos) return "";
  size_t userStart = scheme + 3;
  auto at = target.rfind("@0.0.0.0");
  if (at == std::string::npos || at < userStart) at = target.rfind('@');
  if (at == std::string::npos || at < userStart) return target.substr(0, userStart);
  std::string user = target.compare(userStart, deviceId.size(), deviceId) == 0 ? deviceId : "";
  return target.substr(0, userStart) + user + target.substr(at);
}

void forgetFailedLookups() {
  std::lock_guard lock(brokerAddressLock());
  failedLookups().clear();
}

WrapperIpResult getWrapperIp(const std::string& deviceId, const Abandoned& abandoned) {
  if (std::string ip = wrapperIpOverride(); !ip.empty()) return {ip, kStateOk};

  // A label that changes every millisecond gives each fresh look-up a name no
  // resolver has cached; the cache below is keyed by the device id instead.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
  std::string name = deviceId + "-" + std::to_string(millis) + Settings::get().text("brokerDomainSuffix");
  logLine("getWrapperIp:", name);

  std::unique_lock lock(brokerAddressLock(), std::defer_lock);
  while (!lock.try_lock_for(kAbandonCheck)) {
    if (abandoned && abandoned()) return {"", "", true};
  }
  if (std::string cached = cacheDnsLookUp(deviceId); !cached.empty()) return {cached, kStateOk};
  if (auto it = failedLookups().find(deviceId); it != failedLookups().end()) {
    if (std::chrono::steady_clock::now() < it->second.until) {
      logLine("dnsLook up err:", "failed a moment ago, not asked again", it->second.state);
      return {"", it->second.state};
    }
    failedLookups().erase(it);
  }

  auto ip = dnsLookup(name);
  if (ip.ok() && !ip.value.empty()) {
    cacheDnsStore(deviceId, ip.value);
    logLine("wrapper IP:", ip.value);
    return {ip.value, kStateOk};
  }
  logLine("dnsLook up err:", ip.err);
  // Tells a device id the broker does not publish from a machine that resolves nothing.
  auto probe = dnsLookup(Settings::get().text("makerWebHost"));
  const StateT state = probe.ok() && !probe.value.empty() ? kStateBoxAccountErr : kStateBoxDnsResolveFail;
  // A failure for want of descriptors says nothing about the names.
  if (!net::OutOfDescriptors())
    failedLookups()[deviceId] = {state, std::chrono::steady_clock::now() + kFailedLookupMemory};
  return {"", state};
}

StateT refusalState(const std::string& code, const std::string& msg) {
  if (msg == "server id not found" || msg == "device not found") return kStateBoxOfflineNotExist;
  if (msg == "password not match") return kStateBoxPasswordErr;
  if (code == "401") return kStateBoxBanned;
  if (code == "404") return kStateBoxOfflineNotExist;
  if (msg.find("connection refused") != std::string::npos) return kStatePortInvalid;
  if (code == "406" || msg == "此设备不支持云") return kStateBoxNonRemote;
  return kStateUnknownErr;
}

DialResult dialRemote(const std::string& deviceId, const std::string& deviceKey, int port, bool compress,
                      const std::string& proxyMode, const Abandoned& abandoned) {
  return dialRemoteWithTarget(deviceId, dialTarget(deviceId, deviceKey, port, compress, proxyMode), abandoned);
}

// 1. broker address (cache or resolution); 2. TCP to port 9999 within 10 s;
// 3. TLS with the broker's name verified; 4. request line out, answer line
// in; 5. the answer's code decides: "0" hands over the connection for the
// stream, anything else is a refusal mapped to a state.
DialResult dialRemoteWithTarget(const std::string& deviceId, const std::string& target, const Abandoned& abandoned) {
  auto wrapper = getWrapperIp(deviceId, abandoned);
  if (wrapper.abandoned) return failure("", Error("local connection gone", ErrorKind::Canceled));
  logLine("wrapper IP:", wrapper.ip);
  if (wrapper.ip.empty()) return failure(wrapper.state, Error(wrapper.state));

  auto tcp = net::DialTcp(net::JoinHostPort(wrapper.ip, kBrokerPort), kBrokerExchangeTimeout);
  if (!tcp.ok()) return failure(kStateConnBrokerFail, tcp.err);

  const Settings& settings = Settings::get();
  auto tls = net::TlsClient(tcp.value, {settings.text("brokerTlsServerName"), settings.text("brokerCaFile")});
  if (!tls.ok()) {
    tcp.value->close();
    return failure(kStateConnBoxFail, tls.err);
  }
  // The answer line is read through this buffer, and whatever the broker sent
  // behind it stays there for the stream.
  auto conn = std::make_shared<net::BufferedConn>(tls.value, kBrokerLineBytes);

  auto ack = requestAndAnswer(conn, target);
  if (!ack.ok()) {
    conn->close();
    return failure(kStateConnBoxFail, ack.err);
  }

  DialResult r;
  r.conn = conn;
  if (ack.value.Code == "0") {
    r.info = DeviceInfoT(ack.value.Info);
    r.state = kStateOk;
    return r;
  }
  r.state = refusalState(ack.value.Code, ack.value.Msg);
  r.err = Error(ack.value.Msg);
  if (r.state == kStateUnknownErr) logLine("connack error", targetForLog(deviceId, target), ack.value.Code, ack.value.Msg);
  return r;
}

Error sendJSON(const net::ConnPtr& conn, const Json& value) {
  return sendLine(conn, dumpJson(value, DumpOptions{.escapeHtml = true}) + "\n");
}

Error sendLine(const net::ConnPtr& conn, const std::string& line) {
  conn->setWriteDeadline(net::deadlineIn(kBrokerExchangeTimeout));
  auto n = conn->write(line);
  conn->setWriteDeadline(std::nullopt);
  if (!n.ok()) return n.err;
  if (n.value < line.size()) return Error("send connack error");
  return {};
}

namespace {

// Reads a line one byte at a time, so nothing behind it is taken from the connection.
Result<std::string> readLineUnbuffered(net::Conn& conn) {
  std::string line;
  char c;
  while (line.size() < kBrokerLineBytes) {
    auto n = conn.read(&c, 1);
    if (!n.ok()) return n.err;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line += c;
  }
  return Error("line longer than " + std::to_string(kBrokerLineBytes) + " bytes");
}

Result<std::string> readLine(const net::ConnPtr& conn) {
  if (auto* buffered = dynamic_cast<net::BufferedConn*>(conn.get())) return buffered->readLine();
  return readLineUnbuffered(*conn);
}

}  // namespace

Result<std::string> recvJSONRaw(const net::ConnPtr& conn) {
  return recvJSONRawWithTimeout(conn, kBrokerExchangeTimeout);
}

Result<std::string> recvJSONRawWithTimeout(const net::ConnPtr& conn, std::chrono::milliseconds timeout) {
  conn->setReadDeadline(timeout.count() > 0 ? net::deadlineIn(timeout) : net::Deadline{});
  auto line = readLine(conn);
  conn->setReadDeadline(std::nullopt);
  return line;
}

Error recvJSON(const net::ConnPtr& conn, Json& out) {
  auto line = recvJSONRaw(conn);
  if (!line.ok()) return line.err;
  auto parsed = parseJson(line.value);
  if (!parsed.ok()) return parsed.err;
  out = std::move(parsed.value);
  return {};
}

bool canConnectPort(const std::string& addr, std::chrono::milliseconds timeout) {
  auto c = net::DialTcp(addr, timeout);
  if (!c.ok()) return false;
  c.value->close();
  return true;
}

}  // namespace tessaly::agent
