// What a page passes through the bridge: the params text of a call, read
// leniently by key paths, logged with its secrets hidden, and the answer
// script it gets back.
#include "bridge/bridge.h"
#include "core/json_util.h"
#include "harness/fuzz_target.h"

namespace {

// Keys and list indexes as the rows read them, plus a path the input names
// itself under "__path" (texts and whole numbers), so that any walk is tried.
tessaly::Path pathNamedBy(const tessaly::Json& root) {
  tessaly::Path path;
  if (!root.is_object()) return path;
  auto it = root.find("__path");
  if (it == root.end() || !it->is_array()) return path;
  for (const auto& k : *it) {
    if (k.is_string()) path.emplace_back(k.get<std::string>());
    if (k.is_number_integer()) path.emplace_back(k.get<int64_t>());
  }
  return path;
}

void readAll(const tessaly::Params& p, const tessaly::Path& path) {
  (void)p.str(path);
  (void)p.integer(path);
  (void)p.uint32(path);
  (void)p.boolean(path);
  (void)p.value(path);
  (void)p.jsonOrText(path);
}

}  // namespace

TESSALY_FUZZ_TARGET(page_params) {
  using namespace tessaly;
  const std::string text(fuzz::Bytes(data, size));
  Params p(text);
  for (const Path& path : {Path{"ip"}, Path{"port"}, Path{"devMode", "dmPaperSize"}, Path{"proxyConfig"},
                           Path{"list", 0, "name"}, Path{-1}, Path{0, "a"}, Path{}})
    readAll(p, path);
  readAll(p, pathNamedBy(p.root()));

  (void)bridge::LoggableParams("setAgent", text);
  (void)bridge::LoggableParams("printTestImage", text);
  const std::string envelope = bridge::EncodeEnvelope(0, text, p.root());
  (void)bridge::BuildHookScript(text, envelope);
  return 0;
}
