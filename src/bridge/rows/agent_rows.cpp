// Rows of the port-mapping agent of this process. The page learns of state
// changes only by asking; nothing is pushed.
#include "agent/registry.h"
#include "bridge/rows/rows.h"

namespace tessaly::bridge {

namespace {
int toInt(int64_t v) { return static_cast<int>(v); }
}  // namespace

void RegisterAgentRows(Dispatcher& d) {
  d.addRow({"setAgent", "deviceId, deviceKey, localIp, localPort, remotePort -> add a port mapping", [](Call& c) {
              const Params& p = c.params();
              bool ok = agent::AgentSet(p.str({"deviceId"}), p.str({"deviceKey"}), p.str({"localIp"}),
                                        toInt(p.integer({"localPort"})), toInt(p.integer({"remotePort"})));
              if (ok)
                c.reply(0, "", nullptr);
              else
                c.replyErr(Error("AgentSet already exist"), nullptr);
            }});

  d.addRow({"startAgent", "deviceId -> check the box through the broker and open its listeners", [](Call& c) {
              c.replyErr(agent::AgentStart(c.params().str({"deviceId"})).second, nullptr);
            }});

  d.addRow({"stopAgent", "deviceId -> close the device's listeners and connections", [](Call& c) {
              c.replyErr(agent::AgentStop(c.params().str({"deviceId"})).second, nullptr);
            }});

  d.addRow({"stopAgentAll", "(none) -> stop every device", [](Call& c) {
              agent::AgentStopAll();
              c.reply(0, "", nullptr);
            }});

  d.addRow({"agentExist", "deviceId -> true when the id is registered", [](Call& c) {
              c.reply(0, "", agent::AgentExist(c.params().str({"deviceId"})));
            }});

  d.addRow({"agentState", "deviceId -> {connState, deviceState, portState}", [](Call& c) {
              const std::string id = c.params().str({"deviceId"});
              auto s = agent::AgentState(id);
              if (!s.found) {
                c.replyErr(Error("not exist"), nullptr);
                return;
              }
              Json ports = Json::object();
              for (const auto& [addr, state] : agent::AgentPortState(id).second) ports[addr] = state;
              c.reply(0, "", Json{{"connState", s.connState}, {"deviceState", s.deviceState}, {"portState", ports}});
            }});

  d.addRow({"agentStarted", "deviceId -> true when its connection state is started", [](Call& c) {
              c.reply(0, "", agent::AgentStarted(c.params().str({"deviceId"})));
            }});

  d.addRow({"agentStopped", "deviceId -> true when its connection state is stopped", [](Call& c) {
              c.reply(0, "", agent::AgentStopped(c.params().str({"deviceId"})));
            }});

  d.addRow({"agentIsAllStopped", "(none) -> true when every device is stopped", [](Call& c) {
              c.reply(0, "", agent::AgentIsAllStopped());
            }});
}

}  // namespace tessaly::bridge
