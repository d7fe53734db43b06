#include "ipc/agent_pipe.h"

#include <chrono>

#include "core/logger.h"
#include "ipc/local_socket.h"
#include "ipc/packet.h"

namespace tessaly::ipc {

CtrlResult SendCtrlToAgent(const std::string& cmd, const Json& params) {
  auto conn = DialPipe(kAgentPipeName, std::chrono::seconds(1));
  if (conn.err) {
    if (!conn.err.is(ErrorKind::Timeout)) logLine("write pipe dial err", conn.err);
    return {kAgentUnreachable, conn.err};
  }
  // The tool answers nothing, and a failed write tells the page nothing useful.
  (void)SendPkg(*conn.value, "master", "agent", cmd, params, Json(), "", std::nullopt);
  conn.value->close();
  return {};
}

}  // namespace tessaly::ipc
