/*
 * Holds an open PPD for a queue. It is either downloaded from the server into a temporary file,
 * which is deleted when the object dies, or opened from a given path, which is kept. markAll
 * restarts from the PPD's defaults, then applies the user defaults, the job options and an
 * explicit resolution. pageHeader and defaultYResolution both call markAll first, so their results
 * depend only on the options passed in. readsCupsRaster inspects the driver's filter lines.
 */
#include "printing/queue_ppd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "printing/driver_file.h"

// The PPD interface is marked deprecated in favour of the destination API,
// but that API cannot say what raster a PPD driver reads; CUPS's own raster
// filters still use it. It stays in this one file.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tessaly::printing {

namespace {

Error cupsError() {
  return Error("ERROR CODE " + std::to_string(static_cast<int>(cupsLastError())) + ": " + cupsLastErrorString());
}

struct OptionList {
  int count = 0;
  cups_option_t* options = nullptr;
  // cupsAddOption replaces an existing name, so the last value for a key wins.
  explicit OptionList(const JobOptions& from) {
    for (const auto& [k, v] : from) count = cupsAddOption(k.c_str(), v.c_str(), count, &options);
  }
  ~OptionList() { cupsFreeOptions(count, options); }
  OptionList(const OptionList&) = delete;
  OptionList& operator=(const OptionList&) = delete;
};

// "600dpi", "600x300dpi" -> the vertical figure; 0 when it is neither.
int yDpiOf(const char* text) {
  if (!text) return 0;
  int x = 0, y = 0;
  char unit[8] = {0};
  int n = sscanf(text, "%dx%d%7s", &x, &y, unit);
  // The unit must be exactly "dpi": "600x300dpi" gives 300, "600dpi" gives 600, and "300dpcm"
  // gives 0.
  if (n == 3 && std::strcmp(unit, "dpi") == 0) return y;
  n = sscanf(text, "%d%7s", &x, unit);
  if (n == 2 && std::strcmp(unit, "dpi") == 0) return x;
  return 0;
}

}  // namespace

QueuePpd::QueuePpd(std::string path, bool temporary, ppd_file_t* ppd)
    : path_(std::move(path)), temporary_(temporary), ppd_(ppd) {}

QueuePpd::~QueuePpd() {
  if (ppd_) ppdClose(ppd_);
  // Only a fetched copy is unlinked; a file opened through Open is left in place.
  if (temporary_) unlink(path_.c_str());
}

Result<std::unique_ptr<QueuePpd>> QueuePpd::Fetch(const std::string& printer) {
  char path[1024] = "";
  time_t modtime = 0;
  // With an empty path buffer, cupsGetPPD3 creates a temporary file and writes its name into path.
  http_status_t status = cupsGetPPD3(CUPS_HTTP_DEFAULT, printer.c_str(), &modtime, path, sizeof path);
  // A queue without a PPD is a success that carries an empty pointer.
  if (status == HTTP_STATUS_NOT_FOUND) return std::unique_ptr<QueuePpd>();
  if (status != HTTP_STATUS_OK) {
    // A failed download may still have created the temporary file, so it is removed here.
    if (path[0]) unlink(path);
    return cupsError();
  }
  ppd_file_t* ppd = ppdOpenFile(path);
  if (!ppd) {
    int line = 0;
    ppd_status_t st = ppdLastError(&line);
    unlink(path);
    return Error("ERROR CODE " + std::to_string(static_cast<int>(IPP_STATUS_ERROR_INTERNAL)) + ": " +
                 ppdErrorString(st));
  }
  return std::unique_ptr<QueuePpd>(new QueuePpd(path, true, ppd));
}

Result<std::unique_ptr<QueuePpd>> QueuePpd::Open(const std::string& path) {
  // The PPD reader keeps every line; a driver file has a stated bound.
  struct stat st {};
  // If stat fails or the path is not a regular file, the check is skipped and ppdOpenFile reports
  // its own error.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxDriverFileBytes) {
    return Error("open PPD " + path + ": larger than " + std::to_string(kMaxDriverFileBytes) + " bytes");
  }
  ppd_file_t* ppd = ppdOpenFile(path.c_str());
  if (!ppd) {
    int line = 0;
    return Error(std::string("open PPD ") + path + ": " + ppdErrorString(ppdLastError(&line)));
  }
  return std::unique_ptr<QueuePpd>(new QueuePpd(path, false, ppd));
}

void QueuePpd::markAll(const JobOptions& userDefaults, const JobOptions& options) {
  // Marks are applied in order (PPD defaults, user defaults, job options), so a later mark
  // overrides an earlier one for the same option.
  ppdMarkDefaults(ppd_);
  OptionList user(userDefaults);
  cupsMarkOptions(ppd_, user.count, user.options);
  OptionList job(options);
  cupsMarkOptions(ppd_, job.count, job.options);
  // cupsMarkOptions leaves the driver's resolution alone for the IPP name.
  for (const auto& [name, value] : options) {
    // This runs after cupsMarkOptions, so an explicit resolution match has the last word.
    if (name == "printer-resolution") markResolution(value);
  }
}

void QueuePpd::markResolution(const std::string& value) {
  int x = 0, y = 0;
  char unit[8] = {0};
  // "600x300dpi" gives x 600 and y 300, and "600dpi" gives 600 for both. Any other form marks
  // nothing.
  if (sscanf(value.c_str(), "%dx%d%7s", &x, &y, unit) != 3) {
    if (sscanf(value.c_str(), "%d%7s", &x, unit) != 2) return;
    y = x;
  }
  // Resolution is searched before JCLResolution. The first matching choice in PPD order is marked
  // and the search stops.
  for (const char* keyword : {"Resolution", "JCLResolution"}) {
    ppd_option_t* option = ppdFindOption(ppd_, keyword);
    for (int i = 0; option && i < option->num_choices; ++i) {
      const char* choice = option->choices[i].choice;
      int cx = 0, cy = 0;
      char cunit[8] = {0};
      // A two-number choice needs the exact pair, whatever its unit. A one-number choice needs a
      // square value and the unit "dpi". For example, "600x600dpi" matches a "600dpi" choice.
      bool match = (sscanf(choice, "%dx%d%7s", &cx, &cy, cunit) == 3 && cx == x && cy == y) ||
                   (sscanf(choice, "%d%7s", &cx, cunit) == 2 && cx == x && x == y && std::strcmp(cunit, "dpi") == 0);
      if (match) {
        ppdMarkOption(ppd_, keyword, choice);
        return;
      }
    }
  }
}

Error QueuePpd::pageHeader(const JobOptions& userDefaults, const JobOptions& options, cups_page_header2_t& header) {
  markAll(userDefaults, options);
  OptionList job(options);
  // The header is zeroed so any field the interpreter leaves unset reads as 0.
  std::memset(&header, 0, sizeof header);
  if (cupsRasterInterpretPPD(&header, ppd_, job.count, job.options, nullptr) != 0) {
    return Error("ERROR CODE " + std::to_string(static_cast<int>(IPP_STATUS_ERROR_INTERNAL)) + ": " +
                 cupsRasterErrorString());
  }
  return Error();
}

bool QueuePpd::readsCupsRaster() const {
  auto rasterIn = [](const char* filter) {
    // The 28-character prefix includes the trailing space, so only filters whose input type is
    // exactly application/vnd.cups-raster match.
    return filter && std::strncmp(filter, "application/vnd.cups-raster ", 28) == 0;
  };
  // Both the cupsFilter lines held in filters and the cupsFilter2 attributes are checked.
  for (int i = 0; i < ppd_->num_filters; ++i) {
    if (rasterIn(ppd_->filters[i])) return true;
  }
  for (ppd_attr_t* a = ppdFindAttr(ppd_, "cupsFilter2", nullptr); a;
       a = ppdFindNextAttr(ppd_, "cupsFilter2", nullptr)) {
    if (rasterIn(a->value)) return true;
  }
  return false;
}

int QueuePpd::defaultYResolution(const JobOptions& userDefaults) {
  // With no job options, only the PPD defaults and the user's defaults decide which choice is
  // marked.
  markAll(userDefaults, {});
  if (ppd_choice_t* c = ppdFindMarkedChoice(ppd_, "Resolution")) return yDpiOf(c->choice);
  if (ppd_choice_t* c = ppdFindMarkedChoice(ppd_, "JCLResolution")) return yDpiOf(c->choice);
  // The DefaultResolution attribute is the last resort when neither option has a marked choice.
  if (ppd_attr_t* a = ppdFindAttr(ppd_, "DefaultResolution", nullptr)) return yDpiOf(a->value);
  return 0;
}

}  // namespace tessaly::printing
