#pragma once
// A printer drawing target for one document, the print server's
// counterpart of a printer device context: the page is raster in the form
// the queue's driver reads (CUPS raster through the queue's PPD when its
// filters read CUPS raster; PWG raster for PostScript or PDF drivers and for
// queues without a PPD), sent as one CUPS job while it is drawn.
//
// Not shared between threads. Order of use: Create, startDoc, then per page
// startPage, stretchBlt..., endPage; then endDoc, or abortDoc on failure.
// Destroying an open document cancels its job.
#include <cups/cups.h>
#include <cups/raster.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "printing/dev_mode.h"
#include "printing/image.h"
#include "printing/job_watch.h"
#include "printing/raster_rows.h"

namespace tessaly::printing {

class PrinterDC {
 public:
  // Works out the page the queue's driver wants for this device mode;
  // `printer` is the page's name for the queue.
  // Fails with "ERROR CODE %d: %s" (unknown queue, server down, a raster
  // the driver reads that cannot be written).
  static Result<std::unique_ptr<PrinterDC>> Create(const std::string& printer, const DevModeT& dm);
  ~PrinterDC();
  PrinterDC(const PrinterDC&) = delete;
  PrinterDC& operator=(const PrinterDC&) = delete;

  // Printable size in device pixels, turned for landscape.
  int horzRes() const;
  int vertRes() const;
  // The raster's vertical resolution (for landscape, across the sheet).
  int yDpi() const;
  // "application/vnd.cups-raster" or "image/pwg-raster".
  const char* documentFormat() const;
  int jobId() const { return jobId_; }

  // Starts the job's request with its document; "ERROR CODE %d: %s" on failure.
  Error startDoc(const std::string& docName);
  // Starts a page: its header goes to the job.
  Error startPage();
  // Copies `bmp` stretched onto the rectangle (nearest pixel, as colour on
  // colour). Rows go to the job as soon as they are complete: upright
  // pages are sent band by band, so bands come top to bottom.
  Error stretchBlt(const Image& bmp, int x, int y, int width, int height);
  // Sends the rest of the page (white).
  Error endPage();
  // Completes the document; the server then makes the job (or refuses it:
  // an error).
  Error endDoc();
  // Cancels the job; nothing of it is printed.
  void abortDoc();
  // After endDoc: WaitForJobReport for this job.
  JobReport waitForJob(std::chrono::milliseconds limit);

 private:
  PrinterDC() = default;
  Error writeLine(const uint8_t* line);
  Error writeWhiteUntil(unsigned row);
  static ssize_t writeToJob(void* ctx, unsigned char* buffer, size_t bytes);

  std::string printer_;
  JobOptions options_;
  cups_page_header2_t header_{};
  bool pwg_ = false;
  bool landscape_ = false;
  RasterRowPacker packer_;
  int channels_ = 1;

  http_t* http_ = nullptr;
  std::string resource_;  // where the job's request went
  int jobId_ = 0;          // known once the server has taken the whole job
  bool jobOpen_ = false;  // its request sent and not complete
  bool cancelled_ = false;
  cups_raster_t* raster_ = nullptr;
  bool pageOpen_ = false;
  bool aborting_ = false;
  unsigned nextRow_ = 0;            // upright pages: rows sent so far
  std::vector<uint8_t> sheet_;      // turned pages: the whole sheet, upright
  std::vector<uint8_t> rowPixels_;  // one row of input pixels
  std::vector<uint8_t> line_;       // one packed raster line
};

}  // namespace tessaly::printing
