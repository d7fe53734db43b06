#include "printing/banded_job.h"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/logger.h"
#include "host/temp_dir.h"
#include "printing/image_codec.h"

namespace tessaly::printing {

namespace {

// How long a complete job is followed for its printer's verdict.
constexpr std::chrono::seconds kJobWatchLimit{15};

// A fresh folder under the system temporary directory, removed with its
// contents when this goes.
class BandFolder {
 public:
  BandFolder() {
    std::string pattern = host::SystemTempDir() + "/XXXXXX";
    if (mkdtemp(pattern.data())) {
      path_ = pattern;
    } else {
      err_ = Error::fromErrno("mkdtemp " + pattern, errno);
    }
  }
  ~BandFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BandFolder(const BandFolder&) = delete;
  BandFolder& operator=(const BandFolder&) = delete;
  const std::string& path() const { return path_; }
  const Error& error() const { return err_; }

 private:
  std::string path_;
  Error err_;
};

Error drawBands(PrinterDC& dc, const Image& img) {
  BandFolder folder;
  if (folder.error()) return folder.error();
  const int w = img.width(), h = img.height();
  if (w <= 0 || h <= 0) return Error();
  const int rows = BandRows(w);
  const int bands = (h + rows - 1) / rows;
  for (int i = 0; i < bands; ++i) {
    const int top = i * rows;
    const int bandH = std::min(rows, h - top);
    const Image band = img.crop({0, top, w, top + bandH});
    const std::string path = folder.path() + "/" + std::to_string(i) + ".bmp";
    Error saveErr = SaveBmp(band, path);
    logLine("split bmp", path, saveErr);
    if (Error e = drawBmpToDC(dc, path, 0, top, w, bandH)) return e;
  }
  return Error();
}

}  // namespace

int BandRows(int width) {
  if (width <= 0) return 1;
  return std::max(kBandPixels / width, 1);
}

Error drawBmpToDC(PrinterDC& dc, const std::string& path, int x, int y, int width, int height) {
  auto bmp = LoadBmp(path);
  if (!bmp.ok()) return bmp.err;
  if (bmp.value.width() <= 0 || bmp.value.height() <= 0) return Error("GetObject fail");
  if (dc.horzRes() <= 0 || dc.vertRes() <= 0) return Error("GetDeviceCaps fail");
  if (dc.stretchBlt(bmp.value, x, y, width, height)) return Error("StretchBlt fail");
  return Error();
}

Error startPage(PrinterDC& dc, const Image& img) {
  if (dc.startPage()) return Error("StartPage fail");
  Error err = drawBands(dc, img);
  Error endErr = dc.endPage();
  // A page that could not be finished was not printed either.
  return err ? err : endErr;
}

Result<JobReport> startDoc(const std::string& printer, const Image& img, const DevModeT& dm,
                           const std::string& docName) {
  auto dc = PrinterDC::Create(printer, dm);
  if (!dc.ok()) return dc.err;
  if (Error err = dc.value->startDoc(docName)) {
    logLine("win.AbortDoc(hdc) when start");
    dc.value->abortDoc();
    return err;
  }
  Error err = startPage(*dc.value, img);
  if (err) {
    logLine("win.AbortDoc(hdc) when start page", err);
    dc.value->abortDoc();
    return err;
  }
  if (Error endErr = dc.value->endDoc()) {
    logLine("win.AbortDoc(hdc) when end doc", endErr);
    dc.value->abortDoc();
    return endErr;
  }
  // The server has the whole job: what became of it is told, not judged
  // here, and a job still waiting (a box that does not answer yet, a paused
  // queue) stays queued.
  return dc.value->waitForJob(kJobWatchLimit);
}

}  // namespace tessaly::printing
