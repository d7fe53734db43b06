#pragma once
// What the page lists: the installed printers, the drivers on offer and a
// printer's papers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::printing {

// One queue as the page sees it.
struct PrinterT {
  std::string name;        // Name: the page's name for the queue (see QueueNameFor)
  std::string portName;    // PortName: the port whose URI the queue uses, else the device URI
  std::string driverName;  // DriverName: the driver's make and model
  std::string state;                      // State: "idle", "printing" or "stopped"
  std::vector<std::string> stateReasons;  // StateReasons: printer-state-reasons without "none"
  std::string stateMessage;               // StateMessage: printer-state-message
  int jobs = 0;                           // Jobs: jobs not yet finished
  bool isDefault = false;                 // IsDefault: the user's default printer
  bool accepting = false;                 // Accepting: the queue takes new jobs
};

// Every local queue but the virtual ones (PDF writers, fax, the null
// device), in the scheduler's order; the scheduler's error when it cannot
// be asked.
Result<std::vector<PrinterT>> GetSystemPrinterInfoList();

// The make-and-model names of the drivers on offer; nothing when the
// listing failed.
std::optional<std::vector<std::string>> GetSystemPrinterDriverList();

// A printer's papers: display name -> paper id (9 = A4, 1 = Letter, …;
// sizes without an id get ids from 257 on, as drivers number their own
// forms). "DeviceCapabilities Fail" when the printer has no papers (or is
// unknown) or more than 1000.
Result<std::map<std::string, uint16_t>> GetPrinterPapers(const std::string& printerName);

}  // namespace tessaly::printing
