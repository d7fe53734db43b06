#pragma once
// Small helpers over the CUPS API for the administration operations: owned
// IPP messages, printer URIs, requests whose failure comes back as an Error
// carrying the scheduler's own status text. Every call uses the calling
// thread's default connection (cupsServer(), i.e. CUPS_SERVER or the
// client.conf the user has), so tasks may call them at the same time.
#include <cups/cups.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::printing {

struct IppDeleter {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// "ipp://localhost/printers/NAME".
std::string PrinterUri(const std::string& name);

// A request with the usual operation attributes (charset, language,
// requesting-user-name) and, when `printer` is not empty, printer-uri.
ipp_t* NewPrinterRequest(ipp_op_t op, const std::string& printer);

// Sends the request (consumed) to `resource`, with the content read from
// descriptor `fileFd` as the document when it is not -1. An answer status
// above "successful-ok-conflicting" is an error with the scheduler's status
// message.
Result<IppPtr> DoIpp(ipp_t* request, const std::string& resource, int fileFd = -1);

// The requested attributes of one queue (CUPS's "not found" text when absent).
Result<IppPtr> GetPrinterAttributes(const std::string& name, const std::vector<std::string>& attrs);

// A text attribute of an answer, "" when absent.
std::string AttrText(ipp_t* ipp, const char* name);

// True when the scheduler accepts connections.
bool SchedulerAnswers();

}  // namespace tessaly::printing
