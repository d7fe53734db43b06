#include "app/elevated_start.h"

#include "core/root_trust.h"
#include "ipc/admin_worker.h"
#include "update/updater.h"

namespace tessaly::app {

Error CheckElevatedStart(const std::vector<std::string>& args) {
  if (!ElevatedForUser()) return {};
  if (args.size() == 2 && args[0] == "--aw" && ipc::ParseMasterPid({args[1]})) return {};
  if (args.size() == 2 && args[0] == "-update") return update::CheckElevatedUpdateStep(args[1]);
  return Error("started by pkexec: only \"--aw -pid=N\" is accepted");
}

}  // namespace tessaly::app
