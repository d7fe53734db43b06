#pragma once
// Printing a rendered page as one job, in horizontal bands: each band is
// written to a BMP file of its own, read back and drawn onto the printer's
// page, so no more than one band's bitmap is held at a time.
#include <string>

#include "core/error.h"
#include "printing/dev_mode.h"
#include "printing/image.h"
#include "printing/job_watch.h"
#include "printing/printer_dc.h"

namespace tessaly::printing {

// Pixels a band holds at most.
inline constexpr int kBandPixels = 5760000;

// Rows of one band for a page `width` pixels wide (at least one).
int BandRows(int width);

// Prints `img` as a document named `docName` on `printer` with the device
// mode. A failure before the document is complete cancels its job;
// "ERROR CODE %d: %s" for the printer and document steps. Once the server
// has the whole job, the job is followed for a while and its state then is
// the answer, whatever it is: the job stays the server's.
Result<JobReport> startDoc(const std::string& printer, const Image& img, const DevModeT& dm,
                           const std::string& docName);

// One page: `img` cut into bands, each saved as "%d.bmp" in a new
// temporary folder (removed with them before returning) and drawn one
// image pixel to one device pixel from the top-left corner.
Error startPage(PrinterDC& dc, const Image& img);

// Draws a BMP file onto the page at (x, y), stretched to width x height.
Error drawBmpToDC(PrinterDC& dc, const std::string& path, int x, int y, int width, int height);

}  // namespace tessaly::printing
