#pragma once
// Ports, printers and the default printer on CUPS. Each operation keeps the
// product's two ways where it had two: the "script" way (the machine's port
// table, lpadmin) and the fallback or one-step way (the user's port table,
// the CUPS API with the PPD file), so that the page's method switches keep
// their meaning. No operation keeps state; any may run on several tasks.
#include <string>

#include "core/error.h"

namespace tessaly::printing {

// Queue names may not hold blanks, "/", "\", "?", "'", "\"", "#" or control
// characters, nor exceed 127 bytes: those become "_". A valid name stays
// itself, so a queue's own name always names it. Every operation below
// takes the page's printer name through this.
std::string QueueNameFor(const std::string& printerName);

// The port record in the machine's table; an empty port name becomes
// "HOST:PORT".
Error CreatePrinterPortUsingVbs(const std::string& portName, const std::string& host, int port);
// The same record in the desktop user's own table (when the machine's table
// may not be written by this user).
Error CreatePrinterPortUsingPS(const std::string& portName, const std::string& host, int port);
// Deletes the port record ("not exist" when there is none).
Error RemovePrinterPort(const std::string& portName);

struct AddResult {
  int code = 0;  // 0 success; the CUPS status, or -1 before CUPS was asked
  Error err;
};

// One step: the queue with the port's device URI, made from the PPD file at
// `ppdPath` (or, when empty, from the driver offered for `model`), enabled
// and accepting jobs, with the page's name as its description. The PPD must
// lie inside `driverFolder` (ReadDriverFile).
AddResult AddPrinterWithHwnd(const std::string& model, const std::string& printerName, const std::string& driverFolder,
                             const std::string& ppdPath, const std::string& portName);
// Two steps: the driver (InstallDriver) when `ppdPath` is not empty, then
// lpadmin with the driver offered for `model`. Code 0 or -1.
AddResult AddPrinterUsingVbs(const std::string& model, const std::string& printerName, const std::string& driverFolder,
                             const std::string& ppdPath, const std::string& portName);

// The user's default printer (and the server's, where the user may set it).
Error SetDefaultPrinter(const std::string& printerName);
Error RemovePrinter(const std::string& printerName);

}  // namespace tessaly::printing
