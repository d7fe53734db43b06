/*
 * Carries out port, queue and default-printer operations against CUPS and the port tables. Every
 * operation maps the page's printer name through QueueNameFor. A queue is made either by one
 * CUPS-Add-Modify-Printer request that uploads the checked PPD bytes, or by installing the driver
 * and running lpadmin. Port operations check the address and write to the shared or the user's
 * table.
 */
#include "printing/printer_install.h"

#include <cups/cups.h>
#include <unistd.h>

#include "core/logger.h"
#include "printing/admin_tool.h"
#include "printing/cups_ipp.h"
#include "printing/driver_file.h"
#include "printing/drivers.h"
#include "printing/port_table.h"

namespace tessaly::printing {

namespace {

Error createPort(PortStore store, const std::string& portName, const std::string& host, int port) {
  // An empty port name becomes the address, so host "printhost" with port 9100 gives
  // "printhost:9100".
  std::string name = portName.empty() ? host + ":" + std::to_string(port) : portName;
  std::string path = PortTablePath(store);
  // The command-style line is logged before the address is checked, so rejected calls appear in
  // the log too.
  logLine("vbs:", "port", "-a", "-h", host, "-n", port, "-o", "raw", "-r", name, path);
  // An empty host or a port outside 1 to 65535 is refused before the table is touched.
  if (host.empty() || port <= 0 || port > 65535) return Error("bad port address " + host + ":" + std::to_string(port));
  return AddPort(store, {name, host, port});
}

}  // namespace

std::string QueueNameFor(const std::string& printerName) {
  std::string out;
  for (char c : printerName) {
    auto u = static_cast<unsigned char>(c);
    // Bytes up to space, DEL and the listed punctuation become '_', so "Office Printer #2" gives
    // "Office_Printer__2"; bytes above 127 pass unchanged.
    bool bad = u <= ' ' || u == 127 || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#';
    out += bad ? '_' : c;
  }
  // Cut to 127 bytes after replacing, so the result is never longer.
  if (out.size() > 127) out.resize(127);
  return out;
}

Error CreatePrinterPortUsingVbs(const std::string& portName, const std::string& host, int port) {
  return createPort(PortStore::Shared, portName, host, port);
}

Error CreatePrinterPortUsingPS(const std::string& portName, const std::string& host, int port) {
  return createPort(PortStore::User, portName, host, port);
}

Error RemovePrinterPort(const std::string& portName) {
  logLine("vbs:", "port", "-d", "-r", portName);
  return RemovePort(portName);
}

AddResult AddPrinterWithHwnd(const std::string& model, const std::string& printerName, const std::string& driverFolder,
                             const std::string& ppdPath, const std::string& portName) {
  // The port's URI is resolved first, so an unknown port fails before any PPD is read.
  auto uri = DeviceUriForPortName(portName);
  if (uri.err) return {-1, uri.err};
  std::string ppdName;
  DriverFile ppd;
  if (ppdPath.empty()) {
    // Without a PPD path, the server's driver for the model is named by ppd-name. With one, the
    // file is read from inside driverFolder and must yield a nickname, or the add stops.
    auto found = FindDriverFor(model);
    if (found.err) return {-1, found.err};
    ppdName = found.value;
  } else {
    auto read = ReadDriverFile(driverFolder, ppdPath);
    if (read.err) return {-1, read.err};
    // Only PPDs go to the scheduler: the worker reads as root.
    if (auto nick = PpdNickName(read.value); nick.err) return {-1, nick.err};
    ppd = std::move(read.value);
  }
  std::string queue = QueueNameFor(printerName);
  logLine("add printer", queue, uri.value, ppdPath.empty() ? ppdName : ppd.path);

  // The scheduler gets the very bytes that were checked.
  int upload = -1;
  if (!ppdPath.empty()) {
    // The checked bytes go into a memory file whose descriptor DoIpp uploads with the request; it
    // is closed here after the request, whatever the answer.
    auto mem = MemoryFileOf(ppd);
    if (mem.err) return {-1, mem.err};
    upload = mem.value;
  }
  ipp_t* req = NewPrinterRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, queue);
  ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, uri.value.c_str());
  ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, printerName.c_str());
  if (!ppdName.empty()) ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_NAME, "ppd-name", nullptr, ppdName.c_str());
  ippAddBoolean(req, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
  // A queue for one box serves this computer; it is not offered to the network.
  ippAddBoolean(req, IPP_TAG_PRINTER, "printer-is-shared", 0);
  // The queue is marked idle and accepting jobs in the same request that creates it.
  ippAddInteger(req, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
  auto answer = DoIpp(req, "/admin/", upload);
  if (upload >= 0) ::close(upload);
  // A failed request reports the CUPS status as its code; failures before the request report -1.
  if (answer.err) return {static_cast<int>(cupsLastError()), answer.err};
  return {};
}

AddResult AddPrinterUsingVbs(const std::string& model, const std::string& printerName, const std::string& driverFolder,
                             const std::string& ppdPath, const std::string& portName) {
  std::string nick;
  if (!ppdPath.empty()) {
    auto ppd = ReadDriverFile(driverFolder, ppdPath);
    if (ppd.err) return {-1, ppd.err};
    // The driver is installed before the queue exists. Its nickname then stands in for an empty
    // model when the driver is looked up.
    if (Error e = InstallDriver(model, ppd.value)) return {-1, e};
    nick = PpdNickName(ppd.value).value;
  }
  auto uri = DeviceUriForPortName(portName);
  if (uri.err) return {-1, uri.err};
  auto ppdName = FindDriverFor(model.empty() && !ppdPath.empty() ? nick : model);
  if (ppdName.err) return {-1, ppdName.err};
  // lpadmin -E enables the queue and makes it accept jobs; -m names the driver found above.
  ToolRun r = RunAdminTool({"lpadmin", "-p", QueueNameFor(printerName), "-D", printerName, "-E", "-v", uri.value, "-m",
                            ppdName.value, "-o", "printer-is-shared=false"});
  if (r.err) return {-1, r.err};
  return {};
}

Error SetDefaultPrinter(const std::string& printerName) {
  std::string queue = QueueNameFor(printerName);
  // The server's default needs an administrator; the user's own default is
  // what the desktop's print dialogs follow, so that one is the result.
  if (auto server = DoIpp(NewPrinterRequest(IPP_OP_CUPS_SET_DEFAULT, queue), "/admin/"); server.err) {
    // An unknown printer ends here; any other server refusal is logged and the user default is
    // still set.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return server.err;
    logLine("set server default printer fail", queue, server.err);
  }
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  bool found = false;
  for (int i = 0; i < n; ++i) {
    // Only the destination with this name and no instance becomes default and all others are
    // cleared; found records whether one matched.
    dests[i].is_default = !dests[i].instance && queue == dests[i].name;
    found = found || dests[i].is_default;
  }
  Error err;
  if (!found) {
    err = Error("The printer or class does not exist.");
  } else if (cupsSetDests2(CUPS_HTTP_DEFAULT, n, dests) != 0) {
    err = Error(cupsLastErrorString());
  }
  cupsFreeDests(n, dests);
  return err;
}

Error RemovePrinter(const std::string& printerName) {
  // The queue is deleted with one IPP request, and that request's error is the result.
  return DoIpp(NewPrinterRequest(IPP_OP_CUPS_DELETE_PRINTER, QueueNameFor(printerName)), "/admin/").err;
}

}  // namespace tessaly::printing
