// Rows for boxes on the LAN: discovery and signed UDP commands.
#include <chrono>
#include <optional>

#include "bridge/rows/rows.h"
#include "core/context.h"
#include "lan/discovery.h"
#include "lan/udp_cmd.h"

namespace tessaly::bridge {

namespace {

// Used whenever the timeout key is 0 or absent.
constexpr int64_t kDefaultTimeoutMs = 2000;

// A failed command carries no bytes: null, as opposed to "" for no answer.
Json answerData(const Result<std::string>& answer) {
  // Null only when there is an error and no bytes. An error that still carries bytes answers them
  // base64-encoded, and success with no bytes answers the encoding of "".
  if (answer.err && answer.value.empty()) return nullptr;
  return BytesData(answer.value);
}

std::chrono::milliseconds timeoutOf(const Call& c) {
  int64_t ms = c.params().integer({"timeout"});
  // A timeout of 0 becomes 2000 ms; any other value, negative included, is used as given.
  return std::chrono::milliseconds(ms == 0 ? kDefaultTimeoutMs : ms);
}

}  // namespace

void RegisterLanRows(Dispatcher& d) {
  d.addRow({"udpCmd",
            "{ip, cmd, args (object or its JSON text), timeout ms=2000} -> the box's answer (base64 of its JSON); "
            "\"\" when it did not answer",
            [](Call& c) {
              Json args = c.params().jsonOrText({"args"});
              std::optional<Json> params;
              // Args that are not an object (null, an array, or text that does not parse) send the
              // command without params.
              if (args.is_object()) params = args;
              auto answer = lan::SendUdpCmd(c.params().str({"ip"}), c.params().str({"cmd"}), params, timeoutOf(c));
              c.replyErr(answer.err, answerData(answer));
            }});

  d.addRow({"udpCmdRaw",
            "{ip, cmdRaw (an encoded command), timeout ms=2000} -> the raw answer datagram, base64",
            [](Call& c) {
              auto answer = lan::SendUdpCmdRaw(c.params().str({"ip"}), c.params().str({"cmdRaw"}), timeoutOf(c));
              c.replyErr(answer.err, answerData(answer));
            }});

  d.addRow({"udpDiscover", "{timeout ms=2000} -> {ip: the box's discovery answer} after pinging every network",
            [](Call& c) {
              // Discovery is bounded by a context deadline. Cancelling after it returns releases
              // the context, and the answer is the shared map that udpGetCurrentList also reads.
              auto ctx = Context::withTimeout(Context::background(), timeoutOf(c));
              lan::StartUdpDiscover(ctx);
              ctx->cancel();
              c.reply(0, "", lan::GetUdpDiscoverMap());
            }});

  d.addRow({"udpGetCurrentList", "(none) -> {ip: the box's discovery answer} of the latest discovery",
            [](Call& c) { c.reply(0, "", lan::GetUdpDiscoverMap()); }});
}

}  // namespace tessaly::bridge
