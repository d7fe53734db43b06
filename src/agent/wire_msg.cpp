#include "agent/wire_msg.h"

#include <limits>

#include "core/json_util.h"

namespace tessaly::agent {

namespace {

std::string line(const Json& j) { return dumpJson(j, DumpOptions{.escapeHtml = true}) + "\n"; }

Error tooLong(const char* what, std::string_view line) {
  if (line.size() <= kBrokerLineBytes) return {};
  return Error(std::string(what) + ": longer than " + std::to_string(kBrokerLineBytes) + " bytes");
}

}  // namespace

std::string BrokerTarget::encode() const {
  const std::string user = deviceId + ":" + deviceKey + "@0.0.0.0";
  if (p2pControl) return "p2p://" + user;
  std::string target = "tcp://" + user + ":" + std::to_string(port);
  if (compress) target += "?txCompress=flate&rxCompress=br";
  return target;
}

std::string RouteTarget::encode() const { return "127.0.0.1:" + std::to_string(port); }

std::string BrokerRequest::encode() const {
  return line(Json{{"client", client}, {"target", target}, {"uuid", uuid}, {"version", version}});
}

Result<WrapperConnAck> decodeWrapperConnAck(std::string_view text) {
  if (Error e = tooLong("invalid broker answer", text)) return e;
  auto parsed = parseJson(text);
  if (!parsed.ok()) return Error("invalid broker answer: " + parsed.err.text());
  const Json& j = parsed.value;
  if (!j.is_object()) return Error("invalid broker answer: not an object");
  WrapperConnAck ack;
  for (auto [key, field] : {std::pair{"code", &ack.Code}, std::pair{"msg", &ack.Msg}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return Error(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type string");
    *field = it->get<std::string>();
  }
  auto info = DeviceInfoFromJson(j);
  if (!info.ok()) return info.err;
  ack.Info = std::move(info.value);
  return ack;
}

std::string P2PAddrOffer::encode() const { return line(Json{{"getNatType", getNatType}, {"pubAddr", pubAddr}}); }

Result<P2PAddrReply> decodeP2PAddrReply(std::string_view text) {
  if (Error e = tooLong("invalid p2p answer from the box", text)) return e;
  auto parsed = parseJson(text);
  if (!parsed.ok() || !parsed.value.is_object()) return Error("invalid p2p answer from the box");
  const Json& j = parsed.value;
  P2PAddrReply reply;
  if (auto it = j.find("pubAddr"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error("invalid p2p answer from the box: pubAddr is not a string");
    reply.pubAddr = it->get<std::string>();
    if (reply.pubAddr.size() > kMaxPubAddrBytes)
      return Error("invalid p2p answer from the box: pubAddr longer than " + std::to_string(kMaxPubAddrBytes) +
                   " bytes");
  }
  // The NAT type is only reported; one that is not a number is left at 0.
  if (auto it = j.find("natType"); it != j.end() && it->is_number_integer()) {
    const bool fits = it->is_number_unsigned()
                          ? it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                          : it->get<int64_t>() >= std::numeric_limits<int>::min() &&
                                it->get<int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) return Error("invalid p2p answer from the box: natType out of range");
    reply.natType = static_cast<int>(it->get<int64_t>());
  }
  return reply;
}

}  // namespace tessaly::agent
