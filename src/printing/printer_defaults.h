#pragma once
// A printer's default device mode and the page it prints on by default.
#include <string>

#include "core/error.h"
#include "printing/dev_mode.h"

namespace tessaly::printing {

// The device mode filled from the queue's defaults (media, orientation,
// copies, source, resolution, colour, sides, collation); "ERROR CODE %d: %s"
// when the print server does not know the printer or cannot be asked.
Result<DevModeT> getDevMode(const std::string& printerName);

struct PageGeometryT {
  int width = 0;   // printable width in device pixels
  int height = 0;  // printable height in device pixels
  int dpi = 0;     // dots per inch
  DevModeT devMode;
};

// The default page: its printable size as the driver rasterises it and the
// device mode's vertical resolution. A device mode without a resolution
// logs "WARN: get DPI 0:" and takes height * 254 / paper length (tenths of
// a millimetre) instead.
Result<PageGeometryT> getPrinterDefaultSize(const std::string& printerName);

// The resolution step alone: the device mode's, else worked out from the
// printable height; an error when neither is known.
Result<int> resolutionOf(const std::string& printerName, const DevModeT& dm, int vertRes);

}  // namespace tessaly::printing
