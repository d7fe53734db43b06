/*
 * Opens PPD files through QueuePpd and checks the CUPS raster page header it builds from job
 * options: size, resolution and colour space, plus rejection of missing or oversized files. The
 * LaserJet and DeskJet PPDs are compiled at test time with ppdc from CUPS's sample driver file
 * into a temp folder, so the CUPS driver tools must be installed.
 */
#include "printing/queue_ppd.h"

#include <gtest/gtest.h>

#include "printing/driver_file.h"
#include "support/process.h"

namespace {

using tessaly::printing::JobOptions;
using tessaly::printing::QueuePpd;

// CUPS's sample LaserJet driver, compiled from its driver file.
std::string laserJetPpd(const testsupport::TempDir& dir) {
  // ppdc -d writes every PPD in sample.drv into dir, which is why the colour test can open
  // deskjet.ppd after calling this.
  auto r = testsupport::RunProcess({"ppdc", "-d", dir.path(), "/usr/share/cups/drv/sample.drv"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return dir.file("laserjet.ppd");
}

TEST(QueuePpd, RasterDriverHeaderFollowsPaperAndResolution) {
  testsupport::TempDir dir;
  auto ppd = QueuePpd::Open(laserJetPpd(dir));
  ASSERT_TRUE(ppd.ok()) << ppd.err.text();
  EXPECT_TRUE(ppd.value->readsCupsRaster());
  // Empty options give the PPD's own default; a Resolution option overrides it.
  EXPECT_EQ(ppd.value->defaultYResolution({}), 300);
  EXPECT_EQ(ppd.value->defaultYResolution({{"Resolution", "600dpi"}}), 600) << "the user's own default counts";

  struct Case {
    JobOptions options;
    unsigned width, height, dpi;
  };
  // Width 577 - 18 = 559 points is 559 / 72 x 600 = 4658.3, giving 4658; height 806 - 36 = 770
  // points is 6416.7, giving 6417, so sizes are rounded rather than truncated. The Letter case is
  // 8 x 10 inches at 300 dpi.
  const Case cases[] = {
      // A4's imageable area (18 36 577 806 points) at 600 dpi.
      {{{"media", "iso_a4_210x297mm"}, {"printer-resolution", "600x600dpi"}}, 4658, 6417, 600},
      {{{"PageSize", "Letter"}, {"Resolution", "300dpi"}}, 2400, 3000, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    cups_page_header2_t h;
    ASSERT_FALSE(ppd.value->pageHeader({}, c.options, h));
    EXPECT_EQ(h.cupsWidth, c.width);
    EXPECT_EQ(h.cupsHeight, c.height);
    EXPECT_EQ(h.HWResolution[1], c.dpi);
    EXPECT_EQ(h.cupsBitsPerColor, 1u);
    EXPECT_EQ(h.cupsColorSpace, CUPS_CSPACE_K);
  }
}

// print-color-mode picks the DeskJet's model: K for monochrome, KCMY for color.
TEST(QueuePpd, ColourModeChoosesTheDriversColourModel) {
  testsupport::TempDir dir;
  laserJetPpd(dir);
  auto ppd = QueuePpd::Open(dir.file("deskjet.ppd"));
  ASSERT_TRUE(ppd.ok()) << ppd.err.text();
  cups_page_header2_t h;
  ASSERT_FALSE(ppd.value->pageHeader({}, {{"print-color-mode", "monochrome"}}, h));
  EXPECT_EQ(h.cupsColorSpace, CUPS_CSPACE_K);
  ASSERT_FALSE(ppd.value->pageHeader({}, {{"print-color-mode", "color"}}, h));
  EXPECT_EQ(h.cupsColorSpace, CUPS_CSPACE_KCMY);
}

// A PDF printer's PPD is not a raster driver but still reports 600 as its default resolution.
TEST(QueuePpd, PdfPrinterReadsNoRasterAndKeepsItsResolution) {
  auto ppd = QueuePpd::Open("/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd");
  ASSERT_TRUE(ppd.ok()) << ppd.err.text();
  EXPECT_FALSE(ppd.value->readsCupsRaster());
  EXPECT_EQ(ppd.value->defaultYResolution({}), 600);
  EXPECT_FALSE(QueuePpd::Open("/nonexistent.ppd").ok());
}

}  // namespace

namespace {

// Each padding line is 1004 bytes, and padding stops only once the file exceeds
// kMaxDriverFileBytes, so the file is just over the bound.
TEST(QueuePpd, AFileBeyondTheDriverBoundIsNotRead) {
  testsupport::TempDir dir;
  std::string ppd = testsupport::ReadFile(laserJetPpd(dir));
  ASSERT_FALSE(ppd.empty());
  // A valid PPD with comment lines to beyond 16 MiB.
  std::string big = ppd;
  const std::string comment = "*% " + std::string(1000, 'x') + "\n";
  while (big.size() <= tessaly::printing::kMaxDriverFileBytes) big += comment;
  testsupport::WriteFile(dir.file("big.ppd"), big);
  auto opened = QueuePpd::Open(dir.file("big.ppd"));
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.err.text().find("larger than 16777216 bytes"), std::string::npos) << opened.err.text();
  // The unpadded PPD from the same folder still opens.
  EXPECT_TRUE(QueuePpd::Open(dir.file("laserjet.ppd")).ok());
}

}  // namespace
