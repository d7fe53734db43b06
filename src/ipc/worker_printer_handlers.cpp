// Worker commands of printer administration: installing a printer and
// stopping, starting or restarting the spooler. They need root.
#include "core/json_util.h"
#include "core/logger.h"
#include "ipc/admin_worker.h"
#include "printing/printer_install.h"
#include "printing/spooler.h"

namespace tessaly::ipc {

namespace {

// data: {printerModel, printerName, infPath, portName, method, extractPath}.
// "vbs" takes the two-step way (driver, then lpadmin), anything else the
// one-step way. Root reads the driver only inside extractPath, the folder
// the page unpacked it into.
WorkerAnswer addPrinter(const Json& data) {
  Params p = Params::fromJson(data);
  std::string model = p.str({"printerModel"}), name = p.str({"printerName"}), inf = p.str({"infPath"});
  std::string port = p.str({"portName"}), folder = p.str({"extractPath"});
  auto r = p.str({"method"}) == "vbs" ? printing::AddPrinterUsingVbs(model, name, folder, inf, port)
                                      : printing::AddPrinterWithHwnd(model, name, folder, inf, port);
  if (r.err) {
    logLine("handleMasterMsg err", r.err);
    return {r.code, r.err.text()};
  }
  return {r.code, nullptr};
}

WorkerAnswer fromError(const Error& err) {
  if (err) return {kWorkerCmdFailed, err.text()};
  return {0, nullptr};
}

[[maybe_unused]] const bool kRegistered = [] {
  RegisterWorkerHandler("addPrinter", addPrinter);
  RegisterWorkerHandler("stopSpooler", [](const Json&) { return fromError(printing::StopSpooler()); });
  RegisterWorkerHandler("startSpooler", [](const Json&) { return fromError(printing::StartSpooler()); });
  RegisterWorkerHandler("restartSpooler", [](const Json&) { return fromError(printing::RestartSpooler()); });
  return true;
}();

}  // namespace

}  // namespace tessaly::ipc
