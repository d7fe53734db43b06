// Worker commands that need nothing beyond running programs: "runCmd".
#include "core/json_util.h"
#include "host/process.h"
#include "ipc/admin_worker.h"

namespace tessaly::ipc {

namespace {

// data: {cmd, args?}. Without args `cmd` is a shell command line; with args
// it is the program, run directly with those arguments (no shell).
WorkerAnswer runCmd(const Json& data) {
  Params p = Params::fromJson(data);
  std::string cmd = p.str({"cmd"});
  std::vector<std::string> args;
  Json list = p.value({"args"});
  if (list.is_array())
    for (const auto& a : list)
      if (a.is_string()) args.push_back(a.get<std::string>());
  // Linux tools already print UTF-8; the encoder replaces any stray bytes.
  host::ExecResult r = host::ProcessExec(cmd, args);
  if (r.exitCode == 0 && r.err) return {kWorkerCmdFailed, r.err.text()};
  return {r.exitCode, r.output};
}

[[maybe_unused]] const bool kRegistered = [] {
  RegisterWorkerHandler("runCmd", runCmd);
  return true;
}();

}  // namespace

}  // namespace tessaly::ipc
