/*
 * Lists the local print queues, the drivers on offer and one queue's paper sizes by asking the
 * CUPS scheduler. GetSystemPrinterInfoList sends one CUPS-Get-Printers request and walks the flat
 * attribute stream of the answer. It gathers each printer's group into a PrinterT and flushes it
 * at each group separator and at the end, dropping virtual queues. GetSystemPrinterDriverList
 * filters the ListDrivers result by make and model. GetPrinterPapers opens a destination and its
 * info, gives each media size a paper id, and frees both handles on every path once they are open.
 */
#include "printing/printer_list.h"

#include <cups/cups.h>

#include <cstring>

#include "printing/cups_ipp.h"
#include "printing/drivers.h"
#include "printing/paper_ids.h"
#include "printing/port_table.h"
#include "printing/printer_install.h"

namespace tessaly::printing {

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The virtual printers nobody installs a box for.
bool isVirtual(const PrinterT& p, const std::string& uri) {
  // A queue counts as virtual when its name, port name or device URI matches one of these fixed
  // values. rfind(prefix, 0) can only match at position 0, so the "cups-pdf:" and "fax:" checks
  // are prefix tests.
  return p.name == "Microsoft Print to PDF" || p.name == "Microsoft XPS Document Writer" || p.portName == "SHRFAX:" ||
         p.portName == "nul:" || contains(p.name, "OneNote") || uri == "file:/dev/null" || uri == "file:///dev/null" ||
         uri.rfind("cups-pdf:", 0) == 0 || uri.rfind("fax:", 0) == 0;
}

bool isVirtualDriver(const std::string& d) {
  // This is a substring match, so any make-and-model string that merely contains one of these
  // names is treated as virtual.
  for (const char* n : {"Microsoft Print To PDF", "Microsoft XPS Document Writer", "Microsoft Software Printer Driver",
                        "Microsoft Shared Fax Driver", "OneNote"})
    if (contains(d, n)) return true;
  return false;
}

// The user's language where CUPS has a translation; else the short name a
// PPD gives the size ("A4", "Letter"); else the PWG name.
std::string paperName(cups_dest_t* dest, cups_dinfo_t* info, cups_size_t& size) {
  const char* label = cupsLocalizeDestMedia(CUPS_HTTP_DEFAULT, dest, info, CUPS_MEDIA_FLAGS_DEFAULT, &size);
  // When the localized label equals the PWG name itself, CUPS had no translation, so the code
  // falls through to the shorter names.
  if (label && *label && std::strcmp(label, size.media) != 0) return label;
  // A PWG self-describing name such as "iso_a4_210x297mm" maps to its table entry, whose ppd field
  // holds the short name ("A4").
  if (pwg_media_t* pwg = pwgMediaForPWG(size.media); pwg && pwg->ppd) return pwg->ppd;
  return size.media;
}

// Upper bound on the media count; a larger count fails like a count of zero.
constexpr int kMaxPapers = 1000;
// The first id handed to sizes that match neither a known paper name nor known dimensions.
constexpr uint16_t kFirstOwnPaperId = 257;

}  // namespace

Result<std::vector<PrinterT>> GetSystemPrinterInfoList() {
  ipp_t* req = NewPrinterRequest(IPP_OP_CUPS_GET_PRINTERS, "");
  static const char* const kAttrs[] = {"printer-name",          "printer-info",          "device-uri",
                                       "printer-make-and-model", "printer-state",         "printer-state-reasons",
                                       "printer-state-message", "queued-job-count",      "printer-is-accepting-jobs"};
  // The count 9 must equal the number of entries in kAttrs, or names are skipped or read past the
  // array.
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 9, nullptr, kAttrs);
  auto answer = DoIpp(req, "/");
  if (answer.err) {
    // An empty scheduler answers "not found"; that is an empty list.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<PrinterT>{};
    return answer.err;
  }
  // The default the desktop's print dialogs follow: the user's own, else the server's.
  std::string defaultQueue;
  // With a null name, cupsGetNamedDest returns the default destination. Only its name is copied,
  // so the destination is freed at once.
  if (cups_dest_t* def = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr)) {
    defaultQueue = def->name;
    cupsFreeDests(1, def);
  }
  std::vector<PrinterT> out;
  std::string queue, info, uri;
  PrinterT p;
  auto flush = [&] {
    // A group without printer-name adds nothing; this covers the leading operation-attributes
    // group and the final flush of an empty answer.
    if (queue.empty()) return;
    // The page's own name comes back when the queue was named after it.
    p.name = (!info.empty() && QueueNameFor(info) == queue) ? info : queue;
    // When no port has this URI, the raw device URI stands in as the port name.
    p.portName = PortNameForUri(uri).value_or(uri);
    p.isDefault = queue == defaultQueue;
    if (!isVirtual(p, uri)) out.push_back(p);
  };
  // In the answer, printers follow one another as attribute groups. A nameless attribute marks the
  // boundary between two groups.
  for (ipp_attribute_t* a = ippFirstAttribute(answer.value.get()); a; a = ippNextAttribute(answer.value.get())) {
    const char* name = ippGetName(a);
    if (!name) {
      flush();
      // State is reset after each group so that a printer lacking an attribute does not inherit
      // the previous printer's value.
      queue.clear(), info.clear(), uri.clear();
      p = PrinterT();
      continue;
    }
    // Only the first value is read. For integer and boolean attributes this is null and becomes
    // "", but those are read separately below.
    const char* v = ippGetString(a, 0, nullptr);
    std::string value = v ? v : "";
    if (!std::strcmp(name, "printer-name")) queue = value;
    if (!std::strcmp(name, "printer-info")) info = value;
    if (!std::strcmp(name, "device-uri")) uri = value;
    if (!std::strcmp(name, "printer-make-and-model")) p.driverName = value;
    if (!std::strcmp(name, "printer-state-message")) p.stateMessage = value;
    if (!std::strcmp(name, "printer-state")) {
      const int s = ippGetInteger(a, 0);
      // Any other value, including idle, maps to "idle".
      p.state = s == IPP_PSTATE_PROCESSING ? "printing" : s == IPP_PSTATE_STOPPED ? "stopped" : "idle";
    }
    if (!std::strcmp(name, "printer-state-reasons")) {
      for (int i = 0; i < ippGetCount(a); ++i) {
        const char* r = ippGetString(a, i, nullptr);
        // "none" means there are no reasons, so it is skipped. Every other keyword is kept in the
        // server's order.
        if (r && std::strcmp(r, "none") != 0) p.stateReasons.emplace_back(r);
      }
    }
    if (!std::strcmp(name, "queued-job-count")) p.jobs = ippGetInteger(a, 0);
    if (!std::strcmp(name, "printer-is-accepting-jobs")) p.accepting = ippGetBoolean(a, 0) != 0;
  }
  // The last group has no separator after it, so it is flushed here.
  flush();
  return out;
}

std::optional<std::vector<std::string>> GetSystemPrinterDriverList() {
  auto drivers = ListDrivers();
  // Any listing error becomes an empty optional, and the error itself is not passed on.
  if (drivers.err) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& d : drivers.value)
    if (!d.makeAndModel.empty() && !isVirtualDriver(d.makeAndModel)) out.push_back(d.makeAndModel);
  return out;
}

Result<std::map<std::string, uint16_t>> GetPrinterPapers(const std::string& printerName) {
  const Error fail("DeviceCapabilities Fail");
  // The page's printer name is turned into the queue name before the lookup.
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, QueueNameFor(printerName).c_str(), nullptr);
  if (!dest) return fail;
  cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
  if (!info) {
    cupsFreeDests(1, dest);
    return fail;
  }
  std::map<std::string, uint16_t> papers;
  int count = cupsGetDestMediaCount(CUPS_HTTP_DEFAULT, dest, info, CUPS_MEDIA_FLAGS_DEFAULT);
  Error err;
  // A negative or zero count and a count above kMaxPapers fail with the same error.
  if (count <= 0 || count > kMaxPapers) {
    err = fail;
  } else {
    uint16_t own = kFirstOwnPaperId;
    for (int i = 0; i < count; ++i) {
      cups_size_t size{};
      // A size that cannot be read is skipped rather than failing the whole list.
      if (!cupsGetDestMediaByIndex(CUPS_HTTP_DEFAULT, dest, info, i, CUPS_MEDIA_FLAGS_DEFAULT, &size)) continue;
      // Ids are tried in order: media name, then width and length, then the running counter. For
      // example, two unmatched custom sizes get 257 and 258.
      int id = PaperIdForMedia(size.media);
      if (id == 0) id = PaperIdForSize(size.width, size.length);
      if (id == 0) id = own++;
      // The map is keyed by display name. When two sizes share a name, the later one wins, though
      // its own id has already been used up.
      papers[paperName(dest, info, size)] = static_cast<uint16_t>(id);
    }
    // When every index was skipped, the failure gets its own message, distinct from the count
    // failure.
    if (papers.empty()) err = Error("error paper params");
  }
  cupsFreeDestInfo(info);
  cupsFreeDests(1, dest);
  if (err) return err;
  return papers;
}

}  // namespace tessaly::printing
