#pragma once
// A queue's PPD (its driver description) as the print server holds it. It
// tells how the driver wants its raster: page size, margins, resolution,
// colour space and bit depth, so our raster goes straight into the driver's
// own filter without a second rasterisation.
#include <cups/ppd.h>
#include <cups/raster.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "printing/dev_mode.h"

namespace tessaly::printing {

class QueuePpd {
 public:
  // The queue's PPD, or an empty pointer (and no error) when the queue has
  // none. The server's copy is kept in a temporary file while this lives.
  static Result<std::unique_ptr<QueuePpd>> Fetch(const std::string& printer);
  // Opens a PPD file as it is (tests, and PPDs at hand); the file is kept.
  static Result<std::unique_ptr<QueuePpd>> Open(const std::string& path);
  ~QueuePpd();
  QueuePpd(const QueuePpd&) = delete;
  QueuePpd& operator=(const QueuePpd&) = delete;

  // The page header the driver expects for a page with `options`, on top
  // of the queue's defaults and the user's own defaults.
  Error pageHeader(const JobOptions& userDefaults, const JobOptions& options, cups_page_header2_t& header);

  // True when the driver's filters read CUPS raster; a PPD for a printer of
  // PostScript or PDF is fed PWG raster instead, which the server converts.
  bool readsCupsRaster() const;

  // Vertical dots per inch of the resolution chosen by default, 0 when the
  // PPD declares no resolution.
  int defaultYResolution(const JobOptions& userDefaults);

 private:
  QueuePpd(std::string path, bool temporary, ppd_file_t* ppd);
  void markAll(const JobOptions& userDefaults, const JobOptions& options);
  // Marks the driver's resolution choice for "printer-resolution" ("600dpi").
  void markResolution(const std::string& value);

  std::string path_;
  bool temporary_ = false;
  ppd_file_t* ppd_ = nullptr;
};

}  // namespace tessaly::printing
