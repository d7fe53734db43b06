// Rows about the host process itself: the log tail and platform facts.
#include "bridge/rows/rows.h"
#include "core/build_identity.h"
#include "core/logger.h"

namespace tessaly::bridge {

void RegisterPlatformRows(Dispatcher& d) {
  // The log line for this answer shows "[truncated]" instead of the tail itself.
  d.addRow({"getLogs", "(none) -> the last 102400 bytes of this process's log",
            [](Call& c) { c.reply(0, "", LogTail()); }});

  // toolType is fixed text, and toolVersion comes from the build's VERSION.
  d.addRow({"getPlatformInfo", "(none) -> {systemString, toolVersion, toolType, system, machineGUID}", [](Call& c) {
              Json info = Json::object();
              info["systemString"] = GetSystemString();
              info["toolVersion"] = VERSION;
              info["toolType"] = "tessaly-go";
              info["system"] = GetPrettySystem();
              info["machineGUID"] = GetMachineGUID();
              c.reply(0, "", info);
            }});
}

}  // namespace tessaly::bridge
