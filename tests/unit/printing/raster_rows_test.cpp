/*
 * Tests RasterRowPacker, which writes rows of 8-bit input pixels as CUPS raster lines in the
 * colour space, bit depth and colour order a page header asks for. For() validates the header, and
 * pack() then fills one line per call; whiteLine() gives the packed form of a blank line.
 */
#include "printing/raster_rows.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tessaly::printing::RasterRowPacker;

// Builds the smallest header For() needs. Chunked lines take ceil(width x bitsPerPixel / 8) bytes;
// banded lines take that per colour, so KCMY 1-bit banded at width 3 is 1 byte x 4 = 4 bytes.
cups_page_header2_t header(cups_cspace_t space, unsigned bits, unsigned colours, cups_order_t order, unsigned width) {
  cups_page_header2_t h;
  std::memset(&h, 0, sizeof h);
  h.cupsColorSpace = space;
  h.cupsBitsPerColor = bits;
  h.cupsNumColors = colours;
  h.cupsColorOrder = order;
  h.cupsWidth = width;
  h.cupsHeight = 1;
  h.cupsBitsPerPixel = order == CUPS_ORDER_CHUNKED ? bits * colours : bits;
  h.cupsBytesPerLine =
      order == CUPS_ORDER_CHUNKED ? (width * h.cupsBitsPerPixel + 7) / 8 : ((width * bits + 7) / 8) * colours;
  return h;
}

TEST(RasterRows, PacksBlackWhiteAndRedIntoEachDeviceFormat) {
  // Three pixels: black, white, red.
  const uint8_t rgb[] = {0, 0, 0, 255, 255, 255, 255, 0, 0};
  struct Case {
    const char* name;
    cups_page_header2_t h;
    std::vector<uint8_t> line;
  };
  // K 1-bit: black and red get ink, white does not, giving bits 101 in the top of the byte, 0xa0.
  // W 8-bit gives red its luma of 76. CMYK sends red to M and Y. In KCMY banded the K band inks
  // only black, and red sets the third bit of the M and Y bands.
  const Case cases[] = {
      {"K 1-bit: ink bits", header(CUPS_CSPACE_K, 1, 1, CUPS_ORDER_CHUNKED, 3), {0xa0}},  // red is dark enough
      {"W 8-bit: gray", header(CUPS_CSPACE_W, 8, 1, CUPS_ORDER_CHUNKED, 3), {0, 255, 76}},
      {"sRGB 8-bit", header(CUPS_CSPACE_SRGB, 8, 3, CUPS_ORDER_CHUNKED, 3), {0, 0, 0, 255, 255, 255, 255, 0, 0}},
      {"CMYK 8-bit chunked",
       header(CUPS_CSPACE_CMYK, 8, 4, CUPS_ORDER_CHUNKED, 3),
       {0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 0}},
      {"KCMY 1-bit banded", header(CUPS_CSPACE_KCMY, 1, 4, CUPS_ORDER_BANDED, 3), {0x80, 0x00, 0x20, 0x20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = RasterRowPacker::For(c.h);
    ASSERT_TRUE(p.ok()) << p.err.text();
    // Filled with 0xee so any byte the packer leaves unwritten shows up.
    std::vector<uint8_t> out(c.h.cupsBytesPerLine, 0xee);
    p.value.pack(rgb, 3, 0, out.data());
    EXPECT_EQ(out, c.line);
    std::vector<uint8_t> white(c.h.cupsBytesPerLine);
    const uint8_t whitePixels[] = {255, 255, 255};
    // Three one-byte white pixels must pack to exactly whiteLine().
    p.value.pack(whitePixels, 1, 0, white.data());
    EXPECT_EQ(white, p.value.whiteLine());
  }
}

TEST(RasterRows, OneBitMidGrayIsDitheredToHalfItsDots) {
  auto p = RasterRowPacker::For(header(CUPS_CSPACE_K, 1, 1, CUPS_ORDER_CHUNKED, 64));
  ASSERT_TRUE(p.ok());
  std::vector<uint8_t> gray(64, 128), line(8);
  int dots = 0;
  // The row index goes to pack() so the dither pattern can change from row to row. Over 512 dots,
  // half inked is 256, with a tolerance of 8.
  for (unsigned y = 0; y < 8; ++y) {
    p.value.pack(gray.data(), 1, y, line.data());
    for (uint8_t b : line) dots += __builtin_popcount(b);
  }
  EXPECT_NEAR(dots, 64 * 8 / 2, 8);
}

// Planar order, 16-bit samples and device colour spaces are refused, as is a header whose 4-byte
// line cannot hold 3 sRGB pixels, which need 9 bytes.
TEST(RasterRows, RefusesWhatItCannotWrite) {
  EXPECT_FALSE(RasterRowPacker::For(header(CUPS_CSPACE_CMYK, 8, 4, CUPS_ORDER_PLANAR, 3)).ok());
  EXPECT_FALSE(RasterRowPacker::For(header(CUPS_CSPACE_SRGB, 16, 3, CUPS_ORDER_CHUNKED, 3)).ok());
  EXPECT_FALSE(RasterRowPacker::For(header(CUPS_CSPACE_DEVICE1, 8, 1, CUPS_ORDER_CHUNKED, 3)).ok());
  auto narrow = header(CUPS_CSPACE_SRGB, 8, 3, CUPS_ORDER_CHUNKED, 3);
  narrow.cupsBytesPerLine = 4;
  EXPECT_FALSE(RasterRowPacker::For(narrow).ok()) << "a line too short for its pixels";
}

}  // namespace
