// Rows that install a printer end to end: ports, drivers, queues, their
// attributes and settings, and the spooler. Root-only work goes to the admin
// worker; the rest runs here for a desktop user in the lpadmin group.
#include <chrono>
#include <filesystem>

#include "bridge/rows/rows.h"
#include "core/logger.h"
#include "ipc/admin_worker.h"
#include "printing/port_table.h"
#include "printing/ppd_import.h"
#include "printing/printer_install.h"
#include "printing/printer_list.h"
#include "printing/printer_settings.h"

namespace tessaly::bridge {

namespace {

using namespace std::chrono_literals;
namespace printing = tessaly::printing;

// "folder/relative/file.ppd", cleaned; an empty relative path stays empty.
// The driver's path is always taken inside the folder, even when it starts
// with a slash (path's operator/ would let it replace the folder).
std::string joinDriverPath(const std::string& extractPath, const std::string& infPath) {
  if (infPath.empty()) return "";
  // Joining as text, not with path's operator/, keeps a leading slash of infPath under the folder:
  // "/tmp/x" and "/a.ppd" give "/tmp/x//a.ppd", which lexically_normal collapses to
  // "/tmp/x/a.ppd".
  std::string joined = extractPath.empty() ? infPath : extractPath + "/" + infPath;
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Reads every field first, then takes one of two routes: "printui" installs in this process and
// replies with only an error text, while any other method goes to the admin worker.
void addPrinter(Call& c) {
  const Params& p = c.params();
  std::string model = p.str({"printerModel"}), name = p.str({"printerName"}), port = p.str({"portName"});
  std::string method = p.str({"method"});
  std::string folder = p.str({"extractPath"});
  // Both routes receive the joined, normalised driver path, not the page's relative infPath.
  std::string inf = joinDriverPath(folder, p.str({"infPath"}));
  if (method == "printui") {
    auto r = printing::AddPrinterWithHwnd(model, name, folder, inf, port);
    c.reply(r.code, r.err ? r.err.text() : "", nullptr);
    return;
  }
  // The folder goes along: the worker reads the driver only inside it.
  Json params = {{"printerModel", model}, {"printerName", name}, {"infPath", inf},
                 {"portName", port},      {"method", method},    {"extractPath", folder}};
  // Waits up to 120 seconds; the worker's code passes through, and its data becomes the reply
  // message when the request itself did not fail.
  auto r = ipc::SendCmdAndWait("addPrinter", params, 120s);
  c.reply(r.code, r.err ? r.err.text() : r.data, nullptr);
}

// The port name is the reply data on every route, also on failure, so the page learns which port
// was meant; host "printsrv" and port 9100 give "printsrv:9100".
void createPrinterPort(Call& c) {
  std::string host = c.params().str({"host"});
  int port = static_cast<int>(c.params().integer({"port"}));
  std::string portName = host + ":" + std::to_string(port);
  if (c.params().str({"method"}) == "reg") {
    auto r = ipc::SendCmdAndWait("createPrinterPortUsingReg", {{"portName", portName}, {"host", host}, {"port", port}},
                                 300s);
    // A failed request to the worker is answered as an error; otherwise the worker's code passes
    // through, with its data as message only when that code is non-zero.
    if (r.err) return c.replyErr(r.err, portName);
    return c.reply(r.code, r.code != 0 ? r.data : "", portName);
  }
  // Without "reg" the port is made here: VBS first, PowerShell only when VBS fails, and when both
  // fail the reply carries the second error.
  Error err = printing::CreatePrinterPortUsingVbs(portName, host, port);
  if (err) {
    logLine("using vbs create port fail, try powershell");
    err = printing::CreatePrinterPortUsingPS(portName, host, port);
  }
  c.replyErr(err, portName);
}

// Same split as createPrinterPort: "reg" sends the bare name to the worker as its params, anything
// else removes the port here.
void removePrinterPort(Call& c) {
  std::string name = c.params().str({"name"});
  if (c.params().str({"method"}) == "reg") {
    auto r = ipc::SendCmdAndWait("removePrinterPortUsingReg", name, 300s);
    if (r.err) return c.replyErr(r.err, nullptr);
    return c.reply(r.code, r.code != 0 ? r.data : "", nullptr);
  }
  c.replyErr(printing::RemovePrinterPort(name), nullptr);
}

void setPrinterAttribute(Call& c) {
  std::string name = c.params().str({"printerName"});
  uint32_t attrs = c.params().uint32({"attributes"});
  // When the direct call's result tests true the reply is immediate and asks for no spooler
  // restart.
  if (printing::SetPrinterAttribute(name, attrs)) return c.reply(0, "", {{"needRebootSpooler", false}});
  // Otherwise the worker writes the attributes through its registry command, and the reply always
  // sets needRebootSpooler, even when that request failed.
  auto r = ipc::SendCmdAndWait("setPrinterAttributeUsingReg", {{"name", name}, {"attr", attrs}}, 120s);
  c.reply(r.code, r.err ? r.err.text() : "", {{"needRebootSpooler", true}});
}

// data stays null until the first printer arrives, so an empty list replies null rather than an
// empty array.
void getPrinterInfoList(Call& c) {
  auto list = printing::GetSystemPrinterInfoList();
  Json data = nullptr;
  for (const auto& p : list.value) {
    if (data.is_null()) data = Json::array();
    data.push_back({{"Name", p.name},
                    {"PortName", p.portName},
                    {"DriverName", p.driverName},
                    {"State", p.state},
                    {"StateReasons", p.stateReasons},
                    {"StateMessage", p.stateMessage},
                    {"Jobs", p.jobs},
                    {"IsDefault", p.isDefault},
                    {"Accepting", p.accepting}});
  }
  // The list's error, if any, goes to replyErr together with whatever entries were gathered.
  c.replyErr(list.err, data);
}

void getPrinterDriverList(Call& c) {
  auto list = printing::GetSystemPrinterDriverList();
  // The reply code is always 0; an absent list shows only as null data.
  c.reply(0, "", list ? Json(*list) : Json(nullptr));
}

// The spooler rows pass the worker's code on; msg only for a failed request.
void spoolerRow(Call& c, const char* cmd) {
  // No params are sent, and the worker gets up to 180 seconds to handle the spooler.
  auto r = ipc::SendCmdAndWait(cmd, nullptr, 180s);
  c.reply(r.code, r.err ? r.err.text() : "", nullptr);
}

}  // namespace

// Each row pairs a command name with the text describing its params and reply, and the handler
// serving it; rows whose whole work is one printing call use inline lambdas.
void RegisterPrinterRows(Dispatcher& d) {
  d.addRow({"addPrinter",
            "{extractPath, printerModel, printerName, infPath (the PPD, relative to extractPath), portName, method} "
            "-> null; method \"printui\" installs here in one step, any other through the admin worker",
            addPrinter});
  d.addRow({"removePrinter", "{printerName} -> null",
            [](Call& c) { c.replyErr(printing::RemovePrinter(c.params().str({"printerName"})), nullptr); }});
  d.addRow({"createPrinterPort", "{host, port, method} -> the port name \"host:port\" (method \"reg\": admin worker)",
            createPrinterPort});
  d.addRow({"removePrinterPort", "{name, method} -> null (method \"reg\": admin worker)", removePrinterPort});
  d.addRow({"setDefaultPrinter", "{printerName} -> null",
            [](Call& c) { c.replyErr(printing::SetDefaultPrinter(c.params().str({"printerName"})), nullptr); }});
  d.addRow({"setPrinterAttribute", "{printerName, attributes (0x200 | 0x800 | 0x1000)} -> {needRebootSpooler}",
            setPrinterAttribute});
  d.addRow({"clonePrinterSettings", "{fromPrinter, toPrinter, quiet} -> null", [](Call& c) {
              const Params& p = c.params();
              c.replyErr(
                  printing::ClonePrinterSettings(p.str({"fromPrinter"}), p.str({"toPrinter"}), p.boolean({"quiet"})),
                  nullptr);
            }});
  d.addRow({"importPpd",
            "{path} -> {extractPath, infPath}: the PPD file the user chose (plain or gzipped, at most 16 MiB) "
            "copied, with the user's own rights, into a fresh private folder that addPrinter then installs from; "
            "msg starts with \"ppd: not a file\", \"ppd: too large\", \"ppd: not a PPD file\" or \"ppd: cannot "
            "read\"",
            [](Call& c) {
              auto copy = printing::ImportPpd(c.params().str({"path"}));
              if (copy.err) return c.replyErr(copy.err, nullptr);
              // The two strings are exactly what addPrinter later takes as extractPath and
              // infPath.
              c.reply(0, "", Json{{"extractPath", copy.value.extractPath}, {"infPath", copy.value.infPath}});
            }});
  d.addRow({"getPrinterInfoList",
            "(none) -> [{Name, PortName, DriverName, State (idle, printing, stopped), StateReasons (the queue's "
            "printer-state-reasons without none), StateMessage, Jobs (jobs not yet finished), IsDefault (the user's "
            "default printer), Accepting (takes new jobs)}] or null when there is none",
            getPrinterInfoList});
  d.addRow({"getPrinterDriverList", "(none) -> [driver make and model] or null when the listing failed",
            getPrinterDriverList});
  // The two spooler rows differ only in the worker command name they hand to spoolerRow.
  d.addRow(
      {"startSpooler", "(none) -> null, through the admin worker", [](Call& c) { spoolerRow(c, "startSpooler"); }});
  d.addRow(
      {"restartSpooler", "(none) -> null, through the admin worker", [](Call& c) { spoolerRow(c, "restartSpooler"); }});
}

}  // namespace tessaly::bridge
