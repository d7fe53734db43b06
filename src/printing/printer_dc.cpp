/*
 * Turns drawing calls into one CUPS print job that is streamed to the server while pages are
 * drawn. Create reads the queue's defaults and PPD and fills one page header: from a PPD whose
 * filters read CUPS raster, or otherwise as PWG raster built from the queue's supported
 * attributes. A RasterRowPacker made for that header packs each pixel row. startDoc sends a
 * Print-Job request whose body is fed by the raster stream through writeToJob. Upright pages go
 * out row by row as bands arrive, and landscape pages are gathered in sheet_ and sent at endPage.
 */
#include "printing/printer_dc.h"

#include <algorithm>
#include <cstring>

#include "core/logger.h"
#include "printing/cups_ipp.h"
#include "printing/job_watch.h"
#include "printing/printer_install.h"
#include "printing/queue_defaults.h"
#include "printing/queue_ppd.h"

namespace tessaly::printing {

namespace {

// The status goes in as its decimal number ahead of the text, giving the "ERROR CODE %d: %s" form
// that Create and startDoc promise.
Error dcError(ipp_status_t status, const std::string& text) {
  return Error("ERROR CODE " + std::to_string(static_cast<int>(status)) + ": " + text);
}

// Returns the first value for `name`, or an empty string when there is none, so a present but
// empty value counts the same as a missing one.
std::string optionOf(const JobOptions& options, const std::string& name) {
  for (const auto& [k, v] : options) {
    if (k == name) return v;
  }
  return "";
}

// True when any string value of the IPP list equals `value` exactly; a null list holds nothing.
bool listHas(ipp_attribute_t* list, const char* value) {
  for (int i = 0; list && i < ippGetCount(list); ++i) {
    const char* s = ippGetString(list, i, nullptr);
    if (s && std::strcmp(s, value) == 0) return true;
  }
  return false;
}

// The PWG raster page of a queue that has no PPD (a driverless printer):
// its media, one of the resolutions and colour types it reads, its sides.
// `driverless`: the queue has no PPD, so the printer itself reads the raster
// and only its own PWG resolutions will do.
Error pwgHeader(const QueueDefaults& q, const JobOptions& options, bool driverless, cups_page_header2_t& header) {
  const pwg_media_t* media = nullptr;
  // A media option is tried as a PWG name first, then as a PPD size name. When neither is known,
  // the queue's default media is used, by name or else by its dimensions.
  if (std::string m = optionOf(options, "media"); !m.empty()) {
    media = pwgMediaForPWG(m.c_str());
    if (!media) media = pwgMediaForPPD(m.c_str());
  }
  if (!media) {
    cups_size_t size{};
    if (q.mediaDefault(size)) {
      media = pwgMediaForPWG(size.media);
      if (!media) media = pwgMediaForSize(size.width, size.length);
    }
  }
  if (!media) return dcError(IPP_STATUS_ERROR_INTERNAL, "the printer names no paper size");

  int xdpi = 0, ydpi = 0;
  if (std::string r = optionOf(options, "printer-resolution"); !r.empty()) {
    char unit[8] = {0};
    // Accepts "XxYunit" or "Nunit". For "600dpi" the first scan stops at the missing "x" and
    // returns 1, and the second returns 2, so both resolutions become 600. Any other form may
    // leave zero in either value, and the checks below replace it.
    if (sscanf(r.c_str(), "%dx%d%7s", &xdpi, &ydpi, unit) != 3 && sscanf(r.c_str(), "%d%7s", &xdpi, unit) == 2) {
      ydpi = xdpi;
    }
  }
  ipp_attribute_t* res = driverless ? q.supported("pwg-raster-document-resolution") : nullptr;
  if (res && ippGetCount(res) > 0) {
    // Only resolutions the printer reads in PWG raster will do; the default
    // when it is one of them, else the first.
    const int want = ydpi > 0 ? ydpi : q.defaultYResolution();
    ipp_res_t units;
    int pick = 0;
    // Keeps the last entry whose vertical resolution equals `want`, else index 0. For a list of
    // 300x300 and 600x600 with want 600, pick is 1 and both dpi become 600. A resolution the
    // caller asked for is replaced by one from the printer's own list.
    for (int i = 0; i < ippGetCount(res); ++i) {
      int y = 0;
      ippGetResolution(res, i, &y, &units);
      if (y == want) pick = i;
    }
    xdpi = ippGetResolution(res, pick, &ydpi, &units);
  }
  // Non-positive resolutions fall back to the queue's default, then to 300 on both axes.
  if (xdpi <= 0 || ydpi <= 0) xdpi = ydpi = q.defaultYResolution();
  if (xdpi <= 0 || ydpi <= 0) xdpi = ydpi = 300;

  std::string mode = optionOf(options, "print-color-mode");
  if (mode.empty()) mode = q.defaultText("print-color-mode");
  // No colour mode at all counts as wanting colour.
  const bool wantColor = mode.empty() || mode == "color" || mode == "auto";
  ipp_attribute_t* types = q.supported("pwg-raster-document-type");
  const char* type = nullptr;
  // Without a list of supported types, the type follows the colour wish alone. With a list, srgb_8
  // is taken only when colour is wanted and listed; otherwise the first listed type in the fixed
  // order below is used, so a colour job on a printer without srgb_8 prints in grey.
  if (!types) {
    type = wantColor ? "srgb_8" : "sgray_8";
  } else if (wantColor && listHas(types, "srgb_8")) {
    type = "srgb_8";
  } else {
    for (const char* t : {"sgray_8", "srgb_8", "black_1", "sgray_1"}) {
      if (listHas(types, t)) {
        type = t;
        break;
      }
    }
  }
  if (!type) return dcError(IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, "no PWG raster type to print with");

  std::string sides = optionOf(options, "sides");
  if (sides.empty()) sides = q.defaultText("sides");
  if (sides.empty()) sides = "one-sided";
  const char* back = "normal";
  // The printer's first listed sheet-back orientation goes into the header; without the attribute
  // the back side is "normal".
  if (ipp_attribute_t* sb = q.supported("pwg-raster-document-sheet-back")) {
    if (const char* s = ippGetString(sb, 0, nullptr)) back = s;
  }
  // Fills the whole PWG header from media, type, resolution, sides and back orientation; a refusal
  // carries the raster library's message.
  if (!cupsRasterInitPWGHeader(&header, const_cast<pwg_media_t*>(media), type, xdpi, ydpi, sides.c_str(), back)) {
    return dcError(IPP_STATUS_ERROR_INTERNAL, cupsRasterErrorString());
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<PrinterDC>> PrinterDC::Create(const std::string& printer, const DevModeT& dm) {
  // Only the sanitised queue name is kept, so every later request targets the same queue the
  // defaults came from.
  const std::string name = QueueNameFor(printer);
  auto queue = QueueDefaults::Fetch(name);
  if (!queue.ok()) return queue.err;
  std::unique_ptr<PrinterDC> dc(new PrinterDC());
  dc->printer_ = name;
  dc->options_ = DevModeJobOptions(dm);
  dc->landscape_ = (dm.DmFields & kDmOrientation) && dm.DmOrientation == kOrientLandscape;

  auto ppd = QueuePpd::Fetch(name);
  if (!ppd.ok()) return ppd.err;
  // Only a PPD whose filters read CUPS raster drives the header. A queue whose PPD takes other
  // input gets PWG raster from its supported attributes, but without the driverless limit to the
  // printer's PWG resolutions.
  if (ppd.value && ppd.value->readsCupsRaster()) {
    if (Error e = ppd.value->pageHeader(queue.value->userOptions(), dc->options_, dc->header_)) return e;
    // The driver's filter sees only the raster, so copies travel in its header.
    if ((dm.DmFields & kDmCopies) && dm.DmCopies > 1) dc->header_.NumCopies = static_cast<unsigned>(dm.DmCopies);
  } else {
    dc->pwg_ = true;
    if (Error e = pwgHeader(*queue.value, dc->options_, !ppd.value, dc->header_)) return e;
  }

  // The packer must accept the header's colour space and depth. The channel count follows it (one
  // byte per pixel for grey, three for colour) and sizes rowPixels_ and sheet_ later.
  auto packer = RasterRowPacker::For(dc->header_);
  if (!packer.ok()) return dcError(IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, packer.err.text());
  dc->packer_ = packer.value;
  dc->channels_ = dc->packer_.gray() ? 1 : 3;
  // A page with no rows is refused before any job is started.
  if (dc->header_.cupsHeight == 0) return dcError(IPP_STATUS_ERROR_INTERNAL, "empty page");
  return dc;
}

PrinterDC::~PrinterDC() {
  // Any sign of an unfinished document (a request sent, a raster stream or a connection) triggers
  // abortDoc, which also cancels a job that already has an id.
  if (jobOpen_ || raster_ || http_) abortDoc();
}

// For landscape the drawing page is the sheet turned, so width and height swap: a sheet 2550 by
// 3300 pixels draws as 3300 wide and 2550 high.
int PrinterDC::horzRes() const { return static_cast<int>(landscape_ ? header_.cupsHeight : header_.cupsWidth); }
int PrinterDC::vertRes() const { return static_cast<int>(landscape_ ? header_.cupsWidth : header_.cupsHeight); }
// HWResolution[1] is the vertical dpi; for landscape the page's vertical runs across the sheet, so
// index 0 is used.
int PrinterDC::yDpi() const { return static_cast<int>(landscape_ ? header_.HWResolution[0] : header_.HWResolution[1]); }

const char* PrinterDC::documentFormat() const { return pwg_ ? "image/pwg-raster" : "application/vnd.cups-raster"; }

// Sink for the raster stream, passing every byte it produces into the open request body. Returning
// -1 while aborting or without a connection makes the raster write fail instead of writing into a
// closed request.
ssize_t PrinterDC::writeToJob(void* ctx, unsigned char* buffer, size_t bytes) {
  auto* self = static_cast<PrinterDC*>(ctx);
  if (self->aborting_ || !self->http_) return -1;
  if (cupsWriteRequestData(self->http_, reinterpret_cast<const char*>(buffer), bytes) != HTTP_STATUS_CONTINUE) {
    return -1;
  }
  return static_cast<ssize_t>(bytes);
}

Error PrinterDC::startDoc(const std::string& docName) {
  // The job and its document travel as one request: the server makes the job
  // only once the document has arrived whole, so a stream that breaks (the
  // server stopped, this process gone) leaves no job without a document.
  http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
  if (!http_) return dcError(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, std::string("connect: ") + strerror(errno));
  IppPtr req(NewPrinterRequest(IPP_OP_PRINT_JOB, printer_));
  if (!docName.empty())
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, docName.c_str());
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, documentFormat());
  // The same options are encoded twice, once per group; cupsEncodeOptions2 adds only the
  // attributes that belong to the group it is given.
  int count = 0;
  cups_option_t* opts = nullptr;
  for (const auto& [k, v] : options_) count = cupsAddOption(k.c_str(), v.c_str(), count, &opts);
  cupsEncodeOptions2(req.get(), count, opts, IPP_TAG_OPERATION);
  cupsEncodeOptions2(req.get(), count, opts, IPP_TAG_JOB);
  cupsFreeOptions(count, opts);
  resource_ = "/printers/" + printer_;
  // CUPS_LENGTH_VARIABLE sends the body chunked, since the raster size is unknown until the last
  // page ends.
  if (cupsSendRequest(http_, req.get(), resource_.c_str(), CUPS_LENGTH_VARIABLE) != HTTP_STATUS_CONTINUE)
    return LastCupsError();
  // Set before the raster stream opens, so a failure from here on still reaches abortDoc through
  // the destructor.
  jobOpen_ = true;
  // PWG raster for PWG headers, otherwise compressed CUPS raster, both written through writeToJob.
  raster_ = cupsRasterOpenIO(&PrinterDC::writeToJob, this, pwg_ ? CUPS_RASTER_WRITE_PWG : CUPS_RASTER_WRITE_COMPRESSED);
  if (!raster_) return dcError(IPP_STATUS_ERROR_INTERNAL, cupsRasterErrorString());
  return Error();
}

Error PrinterDC::startPage() {
  if (!raster_ || pageOpen_) return Error("StartPage fail");
  // A copy goes to the writer, so header_ stays as Create left it for every page.
  cups_page_header2_t h = header_;
  if (!cupsRasterWriteHeader2(raster_, &h)) return Error("StartPage fail");
  pageOpen_ = true;
  nextRow_ = 0;
  line_.assign(packer_.bytesPerLine(), 0);
  // Each channel of the row buffer starts white (255).
  rowPixels_.assign(static_cast<size_t>(header_.cupsWidth) * static_cast<size_t>(channels_), 255);
  // A landscape page also gets a white sheet of width x height x channels bytes, which holds the
  // whole page until endPage.
  if (landscape_) {
    sheet_.assign(static_cast<size_t>(header_.cupsWidth) * header_.cupsHeight * static_cast<size_t>(channels_), 255);
  }
  return Error();
}

Error PrinterDC::writeLine(const uint8_t* line) {
  if (!cupsRasterWritePixels(raster_, const_cast<uint8_t*>(line), packer_.bytesPerLine())) {
    logLine("write raster fail", printer_, jobId_, cupsLastErrorString());
    return Error("StretchBlt fail");
  }
  return Error();
}

Error PrinterDC::writeWhiteUntil(unsigned row) {
  // Never goes past the page bottom: rows beyond cupsHeight are not sent.
  row = std::min(row, header_.cupsHeight);
  for (; nextRow_ < row; ++nextRow_) {
    if (Error e = writeLine(packer_.whiteLine().data())) return e;
  }
  return Error();
}

Error PrinterDC::stretchBlt(const Image& bmp, int x, int y, int width, int height) {
  // An empty or zero-size rectangle succeeds with nothing drawn, but only on an open page.
  if (!pageOpen_ || bmp.empty()) return Error("StretchBlt fail");
  if (width <= 0 || height <= 0) return Error();
  const int pageW = horzRes(), pageH = vertRes();
  // The rectangle is clipped to the page, while samples still scale from the unclipped rectangle,
  // so a cut-off image keeps its scale.
  const int x0 = std::max(x, 0), x1 = std::min(x + width, pageW);
  const int y0 = std::max(y, 0), y1 = std::min(y + height, pageH);
  const bool gray = channels_ == 1;
  const bool srcGray = bmp.format() == PixelFormat::Gray8;
  const size_t ch = static_cast<size_t>(channels_);

  // Source pixel of a destination pixel, written as `channels_` bytes.
  auto sample = [&](int dx, int dy, uint8_t* out) {
    // Nearest source pixel by proportion, computed in 64-bit to avoid overflow: with width 200, a
    // 100-pixel source and dx - x = 150, sx is 75.
    const int sx = static_cast<int>(static_cast<int64_t>(dx - x) * bmp.width() / width);
    const int sy = static_cast<int>(static_cast<int64_t>(dy - y) * bmp.height() / height);
    const uint8_t* p = bmp.row(sy) + static_cast<size_t>(sx) * static_cast<size_t>(bmp.bytesPerPixel());
    // A grey source byte fills every output channel; colour onto colour copies the first three
    // source bytes as they are.
    if (srcGray) {
      for (size_t c = 0; c < ch; ++c) out[c] = p[0];
    } else if (gray) {
      // Colour to grey with weights 299, 587 and 114 per thousand, rounded: pure red 255,0,0 gives
      // (76245 + 500) / 1000 = 76.
      out[0] = static_cast<uint8_t>((p[0] * 299u + p[1] * 587u + p[2] * 114u + 500u) / 1000u);
    } else {
      out[0] = p[0], out[1] = p[1], out[2] = p[2];
    }
  };

  if (landscape_) {
    // Turned a quarter to the left onto the upright sheet: page (px, py)
    // lands on sheet column py, row (sheet height - 1 - px).
    const size_t sheetW = header_.cupsWidth;
    for (int dy = y0; dy < y1; ++dy) {
      for (int dx = x0; dx < x1; ++dx) {
        // Sheet row for page column dx: with cupsHeight 3300, column 0 lands on row 3299, and the
        // page row dy becomes the sheet column.
        const size_t row = header_.cupsHeight - 1 - static_cast<size_t>(dx);
        sample(dx, dy, &sheet_[(row * sheetW + static_cast<size_t>(dy)) * ch]);
      }
    }
    return Error();
  }

  // Rows already sent cannot be redrawn, so a band starting above nextRow_ fails; an empty band is
  // let through.
  if (y0 < y1 && static_cast<unsigned>(y0) < nextRow_) {
    logLine("band above the rows already sent", printer_, y0, nextRow_);
    return Error("StretchBlt fail");
  }
  // The gap between the last band and this one is sent white first.
  if (Error e = writeWhiteUntil(static_cast<unsigned>(std::max(y0, 0)))) return e;
  for (int dy = y0; dy < y1; ++dy) {
    // Each row starts white, so columns clipped away print blank.
    std::fill(rowPixels_.begin(), rowPixels_.end(), 255);
    for (int dx = x0; dx < x1; ++dx) sample(dx, dy, &rowPixels_[static_cast<size_t>(dx) * ch]);
    // Each row is packed with its row number into the driver's line form before writing.
    packer_.pack(rowPixels_.data(), channels_, static_cast<unsigned>(dy), line_.data());
    if (Error e = writeLine(line_.data())) return e;
    // nextRow_ moves past each row written, so the next band and endPage know where to resume.
    nextRow_ = static_cast<unsigned>(dy) + 1;
  }
  return Error();
}

Error PrinterDC::endPage() {
  if (!pageOpen_) return Error("EndPage fail");
  // Cleared first, so a failed write still closes the page and startPage can run again.
  pageOpen_ = false;
  Error err;
  if (landscape_) {
    const size_t rowLen = static_cast<size_t>(header_.cupsWidth) * static_cast<size_t>(channels_);
    // The stored sheet goes out top to bottom and stops at the first failed line; its memory is
    // freed whether or not every line went.
    for (unsigned r = 0; r < header_.cupsHeight && !err; ++r) {
      packer_.pack(&sheet_[r * rowLen], channels_, r, line_.data());
      err = writeLine(line_.data());
    }
    sheet_.clear();
    sheet_.shrink_to_fit();
  } else {
    // Upright pages only need white rows down to the bottom.
    err = writeWhiteUntil(header_.cupsHeight);
  }
  // Any failure is reported as "EndPage fail"; writeLine has already logged the write's own error.
  return err ? Error("EndPage fail") : Error();
}

Error PrinterDC::endDoc() {
  if (!raster_ || !http_) return dcError(IPP_STATUS_ERROR_INTERNAL, "no document started");
  // Closing the raster stream flushes its last bytes through writeToJob before the answer is read.
  cupsRasterClose(raster_);
  raster_ = nullptr;
  IppPtr answer(cupsGetResponse(http_, resource_.c_str()));
  // Any status above the successful range is an error. The job id is still read when the answer
  // carries one, so abortDoc can cancel that job.
  Error err = cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE ? LastCupsError() : Error();
  if (ipp_attribute_t* id = answer ? ippFindAttribute(answer.get(), "job-id", IPP_TAG_INTEGER) : nullptr)
    jobId_ = ippGetInteger(id, 0);
  httpClose(http_);
  http_ = nullptr;
  if (!err) jobOpen_ = false;  // complete: nothing left to cancel
  return err;
}

void PrinterDC::abortDoc() {
  // Set first, so any flush during the close below is refused by writeToJob instead of being sent.
  aborting_ = true;
  if (raster_) {
    cupsRasterClose(raster_);
    raster_ = nullptr;
  }
  // Dropping the half-sent request drops the job with it; a job the server
  // made already (its device failed) is cancelled.
  if (http_) {
    httpClose(http_);
    http_ = nullptr;
  }
  jobOpen_ = false;
  // Only a job with an id is cancelled, and only once, through the default connection; a failed
  // cancel is logged, not returned.
  if (jobId_ > 0 && !cancelled_) {
    cancelled_ = true;
    if (cupsCancelJob2(CUPS_HTTP_DEFAULT, printer_.c_str(), jobId_, 0) > IPP_STATUS_OK_EVENTS_COMPLETE) {
      logLine("cancel job fail", printer_, jobId_, cupsLastErrorString());
    }
  }
  // The page closes too, so stretchBlt and endPage refuse work after an abort.
  pageOpen_ = false;
}

// Reports on the job id that endDoc found; with no id yet, id 0 goes to WaitForJobReport.
JobReport PrinterDC::waitForJob(std::chrono::milliseconds limit) { return WaitForJobReport(printer_, jobId_, limit); }

}  // namespace tessaly::printing
