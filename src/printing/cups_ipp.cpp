/*
 * Builds IPP requests for local queues, sends them over the calling thread's default CUPS
 * connection and turns a failing status into an Error. NewPrinterRequest makes a request, DoIpp
 * consumes it and hands back the answer owned by an IppPtr, and AttrText reads one text value from
 * that answer.
 */
#include "printing/cups_ipp.h"

namespace tessaly::printing {

std::string PrinterUri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  // HTTP_URI_CODING_ALL escapes the queue name inside the path, so a name with blanks or reserved
  // characters still gives one valid URI.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", name.c_str());
  return uri;
}

ipp_t* NewPrinterRequest(ipp_op_t op, const std::string& printer) {
  ipp_t* req = ippNewRequest(op);
  if (!printer.empty())
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterUri(printer).c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return req;
}

namespace {

// Never ask for a password on a terminal: the scheduler authenticates local
// users by their peer credentials, and a refusal is an answer for the page.
const char* noPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

}  // namespace

Result<IppPtr> DoIpp(ipp_t* request, const std::string& resource, int fileFd) {
  cupsSetPasswordCB2(noPassword, nullptr);  // per thread, like every CUPS default
  ipp_t* answer = fileFd < 0 ? cupsDoRequest(CUPS_HTTP_DEFAULT, request, resource.c_str())
                             : cupsDoIORequest(CUPS_HTTP_DEFAULT, request, resource.c_str(), fileFd, -1);
  IppPtr owned(answer);
  // Any status up to successful-ok-conflicting is success; on failure the answer is still owned,
  // so it is freed when the error is returned.
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    const char* msg = cupsLastErrorString();
    return Error(msg && *msg ? msg : ippErrorString(cupsLastError()));
  }
  return owned;
}

Result<IppPtr> GetPrinterAttributes(const std::string& name, const std::vector<std::string>& attrs) {
  ipp_t* req = NewPrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, name);
  std::vector<const char*> names;
  for (const auto& a : attrs) names.push_back(a.c_str());
  if (!names.empty())
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(names.size()),
                  nullptr, names.data());
  return DoIpp(req, "/");
}

std::string AttrText(ipp_t* ipp, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  const char* v = a ? ippGetString(a, 0, nullptr) : nullptr;
  return v ? v : "";
}

bool SchedulerAnswers() {
  // Connects with a 3000 ms limit and closes at once: only whether the scheduler accepts a
  // connection is tested.
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 3000, nullptr);
  if (!http) return false;
  httpClose(http);
  return true;
}

}  // namespace tessaly::printing
