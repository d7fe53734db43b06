/*
 * Changes a queue's spooler attributes and copies one queue's default options onto another,
 * through IPP requests and the lpoptions and lpadmin tools. SetPrinterAttribute rejects unknown
 * bits. applyAttributes may rewrite a socket device URI for the bidi bit, and it resumes the queue
 * whenever any earlier request succeeds. ClonePrinterSettings first checks that the target exists
 * and then creates an exclusive settings file. It fills the file with readSettings' "name=value"
 * lines (the queue's job defaults, then the option defaults from lpoptions), reads it back, and
 * passes each line to lpadmin as an -o option.
 */
#include "printing/printer_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "core/logger.h"
#include "host/temp_dir.h"
#include "printing/admin_tool.h"
#include "printing/cups_ipp.h"
#include "printing/port_table.h"
#include "printing/printer_install.h"

namespace tessaly::printing {

namespace {

Error applyAttributes(const std::string& queue, uint32_t bits) {
  auto attrs = GetPrinterAttributes(queue, {"device-uri"});
  if (attrs.err) return attrs.err;
  std::string uri = AttrText(attrs.value.get(), "device-uri");
  // Only socket URIs parse here; any other device URI is left as it is, but the queue is still
  // resumed.
  if (auto addr = ParseSocketUri(uri)) {
    bool bidi = (bits & kAttrEnableBidi) != 0;
    // The modify request is sent only when the SNMP state actually differs from the bidi bit.
    if (addr->snmp != bidi) {
      std::string next = DeviceUriFor(addr->host, addr->port, bidi);
      ipp_t* req = NewPrinterRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, queue);
      ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, next.c_str());
      // If the URI change fails, the function returns before the resume is attempted.
      if (Error e = DoIpp(req, "/admin/").err) return e;
    }
  }
  // The resume is sent whether or not the URI changed, which clears an offline or stopped state.
  return DoIpp(NewPrinterRequest(IPP_OP_RESUME_PRINTER, queue), "/admin/").err;
}

// Job defaults a queue keeps itself, beside its PPD's option defaults.
const char* const kQueueDefaults[] = {"copies-default", "number-up-default", "orientation-requested-default",
                                      "job-sheets-default", "printer-error-policy"};

Result<std::vector<std::string>> readSettings(const std::string& queue) {
  std::vector<std::string> out;
  std::vector<std::string> names(std::begin(kQueueDefaults), std::end(kQueueDefaults));
  auto attrs = GetPrinterAttributes(queue, names);
  if (attrs.err) return attrs.err;
  for (const char* name : kQueueDefaults) {
    ipp_attribute_t* a = ippFindAttribute(attrs.value.get(), name, IPP_TAG_ZERO);
    if (!a) continue;
    // ippAttributeString truncates to 1023 characters. Attributes that render empty are skipped.
    char value[1024];
    ippAttributeString(a, value, sizeof value);
    if (*value) out.push_back(std::string(name) + "=" + value);
  }
  // "Key/Text: a *b c": the starred choice is the default.
  ToolRun r = RunAdminTool({"lpoptions", "-p", queue, "-l"});
  if (r.err) return r.err;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    auto slash = line.find('/'), colon = line.find(": ");
    // Example: "PageSize/Media Size: Letter *A4" yields slash 8, the colon after "Size", and the
    // star at " *A4", which gives "PageSize=A4". The star search starts at the colon, so a star in
    // the text label is ignored. A slash that appears only after the colon causes the line to be
    // skipped.
    auto star = line.find(" *", colon == std::string::npos ? 0 : colon);
    if (slash == std::string::npos || colon == std::string::npos || star == std::string::npos || slash > colon)
      continue;
    // star + 2 skips the " *" marker, and the choice is then cut at the next space.
    std::string choice = line.substr(star + 2);
    choice = choice.substr(0, choice.find(' '));
    if (!choice.empty()) out.push_back(line.substr(0, slash) + "=" + choice);
  }
  return out;
}

Result<std::string> newSettingsFile() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The suffix is a random number below 10^9. O_EXCL makes open fail with EEXIST on a name that
    // already exists, and the loop retries up to 100 names.
    std::string path = host::SystemTempDir() + "/settings.dat" + std::to_string(rd() % 1000000000u);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Any failure other than a name clash ends the search at once.
    if (errno != EEXIST) return Error::fromErrno("open " + path, errno);
  }
  return Error("no free settings file name");
}

}  // namespace

bool SetPrinterAttribute(const std::string& printerName, uint32_t bits) {
  // A bit outside the three accepted ones returns false before the server is contacted. For
  // example, 0x801 is rejected.
  if (bits & ~(kAttrDoCompleteFirst | kAttrEnableBidi | kAttrRawOnly)) return false;
  if (Error e = applyAttributes(QueueNameFor(printerName), bits)) {
    logLine("fail to set printer attr", printerName, bits, e);
    return false;
  }
  return true;
}

Error ClonePrinterSettings(const std::string& fromPrinter, const std::string& toPrinter, bool quiet) {
  (void)quiet;
  // lpadmin would make a new, deviceless queue of an unknown name.
  std::string target = QueueNameFor(toPrinter);
  // The target is checked before the file is made, so a missing target leaves no settings file
  // behind.
  if (auto exists = GetPrinterAttributes(target, {"printer-name"}); exists.err) return exists.err;
  auto file = newSettingsFile();
  if (file.err) return file.err;
  auto settings = readSettings(QueueNameFor(fromPrinter));
  if (settings.err) return settings.err;
  {
    std::ofstream out(file.value, std::ios::trunc);
    for (const auto& s : settings.value) out << s << "\n";
    // The stream state is checked once, after all lines have been written.
    if (!out) return Error("write " + file.value + ": " + std::strerror(errno));
  }
  std::ifstream in(file.value);
  std::vector<std::string> argv = {"lpadmin", "-p", target};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    argv.push_back("-o");
    argv.push_back(line);
  }
  // With no option lines, argv holds only "lpadmin -p target". The call then succeeds without
  // running the tool.
  if (argv.size() == 3) return Error();
  return RunAdminTool(argv).err;
}

}  // namespace tessaly::printing
