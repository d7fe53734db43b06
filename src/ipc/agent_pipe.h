#pragma once
// One-way control words to the separate remote tool over its pipe.
#include <string>

#include "core/error.h"
#include "core/json_util.h"

namespace tessaly::ipc {

inline constexpr const char* kAgentPipeName = "qv-localserver-agent";
// The tool's pipe could not be reached.
inline constexpr int kAgentUnreachable = -320;

struct CtrlResult {
  int code = 0;
  Error err;
};

// Sends {master, agent, cmd, params} and reads nothing back. Only a failed
// dial is reported (-320); a time-out (tool busy or gone) is not logged. The
// name is the tool's and stays as it is, so a listener that does not run as
// this user is treated as no tool (-320) and sent nothing.
CtrlResult SendCtrlToAgent(const std::string& cmd, const Json& params);

}  // namespace tessaly::ipc
