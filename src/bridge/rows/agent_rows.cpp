// Rows of the port-mapping agent of this process. The page learns of state
// changes only by asking; nothing is pushed.
#include <algorithm>

#include "agent/registry.h"
#include "agent/saved_mappings.h"
#include "bridge/rows/rows.h"

namespace tessaly::bridge {

namespace {
// Narrows a 64-bit param to int with a plain cast.
int toInt(int64_t v) { return static_cast<int>(v); }

// Only the second member of AgentPortState's pair is used: each address maps to its state text.
Json portStates(const std::string& id) {
  Json ports = Json::object();
  for (const auto& [addr, state] : agent::AgentPortState(id).second) ports[addr] = state;
  return ports;
}

// Every device of this process, by id, with what the window restored.
Json listAgents() {
  // Sorting by device id gives the page the same order on every call, whatever order Iter returns.
  auto devices = agent::AgentRegistry().Iter();
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  Json out = Json::array();
  for (const auto& t : devices) {
    Json maps = Json::array();
    for (const auto& m : t.Val->ProxyList()) {
      // Each proxy of the device contributes one mapping entry.
      agent::MappingAddr a = m->addr();
      maps.push_back({{"localIp", a.LocalIp}, {"localPort", a.LocalPort}, {"remotePort", a.RemotePort}});
    }
    auto s = t.Val->GetState();
    // restored and passwordKept come from the saved state for this id, not from the live device.
    auto saved = agent::SavedStateOf(t.Key);
    out.push_back({{"deviceId", t.Key},
                   {"mappings", maps},
                   {"connState", s.conn},
                   {"deviceState", s.device},
                   {"portState", portStates(t.Key)},
                   {"restored", saved.restored},
                   {"passwordKept", saved.passwordKept}});
  }
  return out;
}
}  // namespace

void RegisterAgentRows(Dispatcher& d) {
  d.addRow({"setAgent",
            "deviceId, deviceKey, localIp, localPort, remotePort -> adds a port mapping; while the device is not running "
            "it rewrites the one with that localIp:localPort and takes deviceKey as the box password. A running device "
            "answers code 1 \"stop the device to change its password\" for another deviceKey, and -999 \"AgentSet "
            "already exist\" for a localIp:localPort it maps already",
            [](Call& c) {
              const Params& p = c.params();
              const std::string id = p.str({"deviceId"});
              // Ports are narrowed with toInt before AgentSet sees them.
              switch (agent::AgentSet(id, p.str({"deviceKey"}), p.str({"localIp"}), toInt(p.integer({"localPort"})),
                                      toInt(p.integer({"remotePort"})))) {
                case agent::SetOutcome::kDone:
                  // Only a completed set records the password and writes the saved mappings; the
                  // refusals leave the saved state untouched.
                  agent::NotePasswordGiven(id);
                  agent::SaveMappings();
                  return c.reply(0, "", nullptr);
                case agent::SetOutcome::kKeyInUse:
                  // Code 1 rather than -999 lets the page tell a password change on a running
                  // device apart from a duplicate mapping.
                  return c.reply(1, "stop the device to change its password", nullptr);
                case agent::SetOutcome::kMappingInUse:
                  // The break falls through to the -999 answer after the switch, as does any
                  // outcome outside the three listed.
                  break;
              }
              c.replyErr(Error("AgentSet already exist"), nullptr);
            }});

  d.addRow({"removeAgent",
            "deviceId, localIp?, localPort? -> null; removes that one mapping, or the whole device without them (a "
            "running device is stopped first); \"not exist\" when unknown",
            [](Call& c) {
              const Params& p = c.params();
              const std::string id = p.str({"deviceId"});
              const std::string ip = p.str({"localIp"});
              const int port = toInt(p.integer({"localPort"}));
              Error err = agent::AgentRemove(id, ip, port);
              // An empty localIp together with a localPort of 0 or less removes the whole device,
              // so its saved state is forgotten too; removing one mapping keeps the saved device.
              if (!err && ip.empty() && port <= 0) agent::ForgetSavedDevice(id);
              // The saved mappings are rewritten only when the removal succeeded.
              if (!err) agent::SaveMappings();
              c.replyErr(err, nullptr);
            }});

  d.addRow({"listAgents",
            "(none) -> [{deviceId, mappings: [{localIp, localPort, remotePort}], connState, deviceState, portState, "
            "restored: \"\" | started | stopped | needsPassword (what the window did with a mapping saved by an "
            "earlier run), passwordKept (its password is in the desktop's Secret Service)}]",
            [](Call& c) { c.reply(0, "", listAgents()); }});

  d.addRow({"startAgent", "deviceId -> check the box through the broker and open its listeners", [](Call& c) {
              // Only the Error half of AgentStart's pair is used in the answer.
              Error err = agent::AgentStart(c.params().str({"deviceId"})).second;
              // The mappings are saved even when the start failed, so the saved state follows
              // whatever AgentStart left behind.
              agent::SaveMappings();
              c.replyErr(err, nullptr);
            }});

  d.addRow({"stopAgent", "deviceId -> close the device's listeners and connections", [](Call& c) {
              Error err = agent::AgentStop(c.params().str({"deviceId"})).second;
              agent::SaveMappings();
              c.replyErr(err, nullptr);
            }});

  d.addRow({"stopAgentAll", "(none) -> stop every device", [](Call& c) {
              agent::AgentStopAll();
              agent::SaveMappings();
              c.reply(0, "", nullptr);
            }});

  d.addRow({"agentExist", "deviceId -> true when the id is registered", [](Call& c) {
              c.reply(0, "", agent::AgentExist(c.params().str({"deviceId"})));
            }});

  d.addRow({"agentState", "deviceId -> {connState, deviceState, portState}", [](Call& c) {
              const std::string id = c.params().str({"deviceId"});
              auto s = agent::AgentState(id);
              // An unknown id answers -999 "not exist" with null data.
              if (!s.found) {
                c.replyErr(Error("not exist"), nullptr);
                return;
              }
              c.reply(0, "",
                      Json{{"connState", s.connState}, {"deviceState", s.deviceState}, {"portState", portStates(id)}});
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
