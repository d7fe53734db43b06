#include "ipc/packet.h"

namespace tessaly::ipc {

namespace {
std::string textAt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}
Json valueAt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() ? *it : Json();
}
}  // namespace

std::string EncodePkg(const PkgT& pkg) {
  OrderedJson j;
  j["sender"] = pkg.sender;
  j["receiver"] = pkg.receiver;
  j["cmd"] = pkg.cmd;
  j["params"] = OrderedJson(pkg.params);
  j["data"] = OrderedJson(pkg.data);
  j["id"] = pkg.id;
  if (pkg.ret) j["ret"] = OrderedJson(*pkg.ret);
  return dumpJson(j);
}

Result<PkgT> DecodePkg(std::string_view line) {
  auto parsed = parseJson(line);
  if (parsed.err) return parsed.err;
  if (!parsed.value.is_object()) return Error("packet is not a JSON object");
  const Json& j = parsed.value;
  PkgT p;
  p.sender = textAt(j, "sender");
  p.receiver = textAt(j, "receiver");
  p.cmd = textAt(j, "cmd");
  p.params = valueAt(j, "params");
  p.data = valueAt(j, "data");
  p.id = textAt(j, "id");
  if (j.contains("ret")) p.ret = j.at("ret");
  return p;
}

Error SendPkg(PipeConn& w, const std::string& sender, const std::string& receiver, const std::string& cmd,
              const Json& params, const Json& data, const std::string& id, const std::optional<Json>& ret) {
  std::string line = EncodePkg(PkgT{sender, receiver, cmd, params, data, id, ret});
  line.push_back('\n');
  return w.write(line);
}

}  // namespace tessaly::ipc
