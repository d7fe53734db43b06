// Worker command that installs the remote tool: "installAgent".
#include "core/json_util.h"
#include "core/logger.h"
#include "ipc/admin_worker.h"
#include "remote_tool/install_agent.h"

namespace tessaly::ipc {

namespace {

// data: {installer, path}. Both come from the page and are passed on as
// plain arguments; the installer itself is checked before it runs.
WorkerAnswer installAgent(const Json& data) {
  Params p = Params::fromJson(data);
  // Without a known master nothing counts as the user's own: root's files only.
  uid_t user = MasterUid().value_or(0);
  auto r = remote_tool::InstallAgent(p.str({"installer"}), p.str({"path"}), user);
  if (r.err) {
    logLine("InstallAgent err", r.err);
    return {kWorkerCmdFailed, r.value};
  }
  return {0, r.value};
}

[[maybe_unused]] const bool kRegistered = [] {
  RegisterWorkerHandler("installAgent", installAgent);
  return true;
}();

}  // namespace

}  // namespace tessaly::ipc
