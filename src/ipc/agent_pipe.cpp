#include "ipc/agent_pipe.h"

#include <unistd.h>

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
  // Any user can take the tool's name: words go only to a listener of ours.
  if (Error e = CheckPeerUid(*conn.value, ::geteuid())) {
    conn.value->close();
    logLine("write pipe dial err", e);
    return {kAgentUnreachable, e};
  }
  // The tool answers nothing, and a failed write tells the page nothing useful.
  (void)SendPkg(*conn.value, "master", "agent", cmd, params, Json(), "", std::nullopt);
  conn.value->close();
  return {};
}

}  // namespace tessaly::ipc
