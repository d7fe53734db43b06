/*
 * Reads a queue's default attributes into a device mode and derives the default page size and
 * resolution from it. getDevMode maps the server's defaults and takes the resolution from the
 * queue's PPD when there is one. getPrinterDefaultSize builds a PrinterDC from that device mode
 * only to read the raster page size. resolutionOf then supplies the dpi, working it out from the
 * paper length when the device mode has none.
 */
#include "printing/printer_defaults.h"

#include <cups/cups.h>

#include "core/logger.h"
#include "printing/paper_ids.h"
#include "printing/printer_dc.h"
#include "printing/printer_install.h"
#include "printing/queue_defaults.h"
#include "printing/queue_ppd.h"

namespace tessaly::printing {

Result<DevModeT> getDevMode(const std::string& printerName) {
  const std::string queue = QueueNameFor(printerName);
  auto q = QueueDefaults::Fetch(queue);
  if (!q.ok()) return q.err;
  const QueueDefaults& d = *q.value;

  DevModeT dm;
  dm.DmDeviceName = printerName;
  // These five fields are always marked; the rest only when the queue reports a value.
  dm.DmFields = kDmOrientation | kDmScale | kDmCopies | kDmTTOption | kDmCollate;

  cups_size_t size{};
  if (d.mediaDefault(size)) {
    // Paper id by media name first, then by dimensions; a non-positive id leaves the paper size
    // unmarked.
    int id = PaperIdForMedia(size.media);
    if (id == 0) id = PaperIdForSize(size.width, size.length);
    if (id > 0) {
      dm.DmPaperSize = static_cast<int16_t>(id);
      dm.DmFields |= kDmPaperSize;
    }
    // cups_size_t measures in hundredths of a millimetre and the device mode in tenths: A4's 21000
    // by 29700 becomes 2100 by 2970.
    dm.DmPaperWidth = static_cast<int16_t>(size.width / 10);
    dm.DmPaperLength = static_cast<int16_t>(size.length / 10);
    dm.DmFields |= kDmPaperWidth | kDmPaperLength;
    const pwg_media_t* m = pwgMediaForPWG(size.media);
    // The form name is the PPD name of a known PWG size, otherwise the server's media name.
    dm.DmFormName = (m && m->ppd) ? m->ppd : size.media;
    dm.DmFields |= kDmFormName;
  }

  const int orientation = d.defaultInteger("orientation-requested", 3);
  // IPP orientation 4 (landscape) and 5 (reverse landscape) both map to landscape; the default 3
  // and anything else map to portrait.
  dm.DmOrientation = (orientation == 4 || orientation == 5) ? kOrientLandscape : kOrientPortrait;
  dm.DmScale = 100;
  dm.DmCopies = static_cast<int16_t>(d.defaultInteger("copies", 1));

  if (int16_t bin = PaperSourceForMediaSource(d.defaultText("media-source")); bin > 0) {
    dm.DmDefaultSource = bin;
    dm.DmFields |= kDmDefaultSource;
  }

  // A PPD says what the driver really rasterises at; the server reports a
  // resolution even for PPDs that name none.
  auto ppd = QueuePpd::Fetch(queue);
  if (!ppd.ok()) return ppd.err;
  const int ydpi = ppd.value ? ppd.value->defaultYResolution(d.userOptions()) : d.defaultYResolution();
  if (ydpi > 0) {
    dm.DmPrintQuality = static_cast<int16_t>(ydpi);
    dm.DmYResolution = static_cast<int16_t>(ydpi);
    dm.DmFields |= kDmPrintQuality | kDmYResolution;
  }

  const std::string mode = d.defaultText("print-color-mode");
  if (!mode.empty()) {
    // Any mode containing "monochrome", and "bi-level", is monochrome; every other mode counts as
    // colour.
    dm.DmColor = mode.find("monochrome") != std::string::npos || mode == "bi-level" ? kColorMonochrome : kColorColor;
    dm.DmFields |= kDmColor;
  }
  const std::string sides = d.defaultText("sides");
  if (!sides.empty()) {
    dm.DmDuplex = sides == "two-sided-long-edge"    ? kDuplexVertical
                  : sides == "two-sided-short-edge" ? kDuplexHorizontal
                                                    : kDuplexSimplex;
    dm.DmFields |= kDmDuplex;
  }
  // Only uncollated copies turn collation off; a missing value collates.
  dm.DmCollate = d.defaultText("multiple-document-handling") == "separate-documents-uncollated-copies" ? 0 : 1;
  return dm;
}

Result<int> resolutionOf(const std::string& printerName, const DevModeT& dm, int vertRes) {
  // vertRes is used only when the device mode has no resolution.
  if (dm.DmYResolution > 0) return static_cast<int>(dm.DmYResolution);
  logLine("WARN: get DPI 0:", printerName);
  // Neither a resolution nor a paper length: nothing to work it out from.
  if (dm.DmPaperLength <= 0) return Error("cannot get the printer's resolution: " + printerName);
  // Letter paper 2794 tenths of a millimetre long with 3300 rows gives 3300 * 254 / 2794 = 300;
  // 64-bit keeps the product from overflowing.
  int dpi = static_cast<int>(static_cast<int64_t>(vertRes) * 254 / dm.DmPaperLength);
  if (dpi <= 0) return Error("cannot get the printer's resolution: " + printerName);
  return dpi;
}

Result<PageGeometryT> getPrinterDefaultSize(const std::string& printerName) {
  auto dm = getDevMode(printerName);
  if (!dm.ok()) return dm.err;
  // The DC is made only for its header: no job is started, and it is released when this returns.
  auto dc = PrinterDC::Create(printerName, dm.value);
  if (!dc.ok()) return dc.err;
  PageGeometryT g;
  g.width = dc.value->horzRes();
  g.height = dc.value->vertRes();
  if (g.width <= 0 || g.height <= 0) return Error("GetDeviceCaps fail");
  auto dpi = resolutionOf(printerName, dm.value, g.height);
  if (!dpi.ok()) return dpi.err;
  g.dpi = dpi.value;
  g.devMode = dm.value;
  return g;
}

}  // namespace tessaly::printing
