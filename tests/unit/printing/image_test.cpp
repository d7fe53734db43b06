/*
 * Tests the picture helpers: ink extent, clipping in crop and paste, BMP save and load,
 * DecodeImage with its size bound and its checks for cut or short data, ScaleLinear, and the row
 * count of a band. GdkPixbuf writes real files in several formats. claimedBmp and gifOf write
 * headers and data by hand, so that a file can claim more pixels than it holds. InLanguage
 * switches the UI language around a block so that translated error text can be compared exactly.
 */
#include "printing/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "core/lang.h"
#include "printing/banded_job.h"
#include "printing/image_codec.h"
#include "printing/image_scale.h"
#include "support/process.h"

namespace {

using tessaly::printing::DecodeImage;
using tessaly::printing::GetBlackHeight;
using tessaly::printing::GetBlackWidth;
using tessaly::printing::Image;
using tessaly::printing::LoadBmp;
using tessaly::printing::PixelFormat;
using tessaly::printing::Rect;
using tessaly::printing::SaveBmp;
using tessaly::printing::ScaleLinear;

// Writes one pixel of an Rgba32 image as four bytes at x * 4 in row y, in the order red, green,
// blue, alpha.
void setRgb(Image& img, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  uint8_t* p = img.row(y) + x * 4;
  p[0] = r, p[1] = g, p[2] = b, p[3] = a;
}

// Anything below 255 counts as ink, and extents run from the bounds origin to the last ink pixel,
// inclusive. Ink at (3, 5) gives a height of 6 and a width of 4 from (0, 0), or 5 and 2 from (2,
// 1). Ink outside the bounds counts as none.
TEST(BlackExtent, CountsFromTheBoundsOriginToTheLastInk) {
  struct Case {
    const char* name;
    int x, y;  // ink pixel, or -1 for none
    Rect bounds;
    int height, width;
  };
  const Case cases[] = {
      {"all white", -1, -1, {0, 0, 10, 8}, 0, 0},   {"one pixel", 3, 5, {0, 0, 10, 8}, 6, 4},
      {"bounds offset", 3, 5, {2, 1, 10, 8}, 5, 2}, {"outside the bounds", 9, 7, {0, 0, 5, 5}, 0, 0},
      {"corner", 9, 7, {0, 0, 10, 8}, 8, 10},
  };
  for (PixelFormat f : {PixelFormat::Gray8, PixelFormat::Rgba32}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (f == PixelFormat::Gray8 ? " gray" : " rgba"));
      Image img(10, 8, f);
      if (c.x >= 0) {
        if (f == PixelFormat::Gray8) {
          // 254 is the lightest value that is not white, so this checks that even the faintest ink
          // counts.
          img.row(c.y)[c.x] = 254;
        } else {
          setRgb(img, c.x, c.y, 255, 255, 254);
        }
      }
      EXPECT_EQ(GetBlackHeight(img, c.bounds), c.height);
      EXPECT_EQ(GetBlackWidth(img, c.bounds), c.width);
    }
  }
  Image clear(4, 4, PixelFormat::Rgba32);
  setRgb(clear, 2, 2, 255, 255, 255, 0);  // alpha is not looked at
  EXPECT_EQ(GetBlackHeight(clear, clear.bounds()), 0);
}

TEST(Image, CropAndPasteClipToThePicture) {
  Image page(6, 4, PixelFormat::Gray8);
  Image dot(3, 3, PixelFormat::Gray8);
  for (auto& v : dot.pixels()) v = 0;
  page.paste(dot, 4, 2);  // only 2 x 2 of it fits
  // A new Gray8 image reads as white, so the only ink is the pasted corner, columns 4-5 of rows
  // 2-3, which gives extents of 6 and 4.
  EXPECT_EQ(GetBlackWidth(page, page.bounds()), 6);
  EXPECT_EQ(GetBlackHeight(page, page.bounds()), 4);
  EXPECT_EQ(page.row(1)[4], 255);
  EXPECT_EQ(page.row(2)[4], 0);
  // The rectangle runs past the 6 x 4 page and is clipped to columns 3-5 and rows 1-3. Its (1, 1)
  // is therefore the page's (4, 2), a pasted black pixel.
  Image part = page.crop({3, 1, 10, 10});
  EXPECT_EQ(part.width(), 3);
  EXPECT_EQ(part.height(), 3);
  EXPECT_EQ(part.row(1)[1], 0);
}

// Widths of 5 and 7 give rows whose byte counts are not multiples of four, so padding must be
// written and then skipped. The round trip must give back the same pixels and format.
TEST(Bmp, RoundTripsGrayAndColourWithRowPadding) {
  testsupport::TempDir dir;
  Image gray(5, 3, PixelFormat::Gray8);
  gray.row(0)[0] = 0;
  gray.row(2)[4] = 100;
  Image colour(7, 2, PixelFormat::Rgba32);
  setRgb(colour, 0, 0, 10, 20, 30);
  setRgb(colour, 6, 1, 200, 100, 50);
  for (const Image* img : {&gray, &colour}) {
    SCOPED_TRACE(img->width());
    std::string path = dir.file(std::to_string(img->width()) + ".bmp");
    ASSERT_FALSE(SaveBmp(*img, path));
    auto back = LoadBmp(path);
    ASSERT_TRUE(back.ok()) << back.err.text();
    EXPECT_EQ(back.value.format(), img->format());
    EXPECT_EQ(back.value.width(), img->width());
    EXPECT_EQ(back.value.pixels(), img->pixels());
  }
  EXPECT_FALSE(LoadBmp(dir.file("missing.bmp")).ok());
  testsupport::WriteFile(dir.file("bad.bmp"), "BM not really");
  EXPECT_EQ(LoadBmp(dir.file("bad.bmp")).err.text(), "bmp: invalid format");
}

// A picture file written by GdkPixbuf in `type`.
std::string encoded(const char* type, bool alpha) {
  // A 4 x 3 picture. The opaque fill is the 0x20, 0x40, 0x60 colour the decode test looks for, and
  // the other fill has alpha 0. On failure the empty result trips the caller's non-empty check.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, 4, 3);
  gdk_pixbuf_fill(pb, alpha ? 0xff000000 : 0x204060ff);  // alpha: opaque-less red
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  gboolean ok = gdk_pixbuf_save_to_buffer(pb, &buf, &len, type, &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    g_error_free(err);
    return "";
  }
  std::string out(buf, len);
  g_free(buf);
  return out;
}

TEST(DecodeImage, ReadsTheFiveFormatsAndRefusesOthers) {
  // A 1 x 1 GIF: GdkPixbuf cannot write one.
  static const unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                       0x00, 0x20, 0x40, 0x60, 0xff, 0xff, 0xff, 0x2c, 0x00, 0x00, 0x00, 0x00,
                                       0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  struct Case {
    const char* type;
    std::string bytes;
    int width;
  };
  const Case cases[] = {
      {"png", encoded("png", false), 4},
      {"jpeg", encoded("jpeg", false), 4},
      {"bmp", encoded("bmp", false), 4},
      {"tiff", encoded("tiff", false), 4},
      {"gif", std::string(reinterpret_cast<const char*>(kGif), sizeof kGif), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_FALSE(c.bytes.empty());
    auto img = DecodeImage(c.bytes);
    ASSERT_TRUE(img.ok()) << img.err.text();
    EXPECT_EQ(img.value.width(), c.width);
    const uint8_t* p = img.value.row(0);
    EXPECT_NEAR(p[0], 0x20, 6);
    EXPECT_NEAR(p[1], 0x40, 6);
    EXPECT_NEAR(p[2], 0x60, 6);
  }
  // row(0)[1] is the green byte of the first pixel. The fill is red at alpha 0, so a green of 255
  // shows that it was laid on white.
  auto clear = DecodeImage(encoded("png", true));
  ASSERT_TRUE(clear.ok());
  EXPECT_EQ(clear.value.row(0)[1], 255) << "transparent parts lie on white";

  EXPECT_EQ(DecodeImage("<svg xmlns='http://www.w3.org/2000/svg'/>").err.text(), "image: unknown format");
  EXPECT_FALSE(DecodeImage(encoded("png", false).substr(0, 40)).ok()) << "a cut file fails";
}

// A BMP header claiming width x height (top-down rows), with a few bytes of pixels.
std::string claimedBmp(int32_t width, int32_t height) {
  // The numbers follow the BMP layout: 54 is the 14-byte file header plus the 40-byte info header,
  // and 64 pixel bytes follow. A 4 x 3 picture at 24 bits needs 3 rows of 12 bytes, so it fits;
  // 20000 x 20000 claims far more than is there.
  std::string b = "BM";
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // File header: size, reserved, pixel offset.
  put(54 + 64, 4);
  put(0, 4);
  put(54, 4);
  // Info header: its size, width, height (negative: top-down), planes, bits,
  // no compression, pixel bytes, resolution and palette left zero.
  put(40, 4);
  put(static_cast<uint32_t>(width), 4);
  put(static_cast<uint32_t>(-height), 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(64, 4);
  put(0, 16);
  return b + std::string(64, '\x80');
}

// The UI language for one test, then back.
class InLanguage {
 public:
  // Saves the current language and restores it in the destructor, so it comes back even when an
  // ASSERT leaves the block early.
  explicit InLanguage(const std::string& lang) : was_(tessaly::Lang()) { tessaly::SetLang(lang); }
  ~InLanguage() { tessaly::SetLang(was_); }

 private:
  std::string was_;
};

TEST(DecodeImage, RefusesAPictureLargerThanAnyPageBeforeDecodingIt) {
  // 400 million pixels claimed by 118 bytes: refused, not decoded into gigabytes.
  {
    InLanguage en("en");
    // 20000 x 20000 is 400,000,000 pixels, which is over the 67108864 bound, so the header alone
    // is enough to refuse it. The zh block checks the translated text of the same error.
    EXPECT_EQ(DecodeImage(claimedBmp(20000, 20000)).err.text(),
              "image: picture too large (20000 x 20000 pixels; printing uses at most 67108864)");
  }
  {
    InLanguage zh("zh");
    EXPECT_EQ(DecodeImage(claimedBmp(20000, 20000)).err.text(), "图片太大（20000 x 20000 像素，打印最多使用 67108864 像素）");
  }
  auto small = DecodeImage(claimedBmp(4, 3));
  ASSERT_TRUE(small.ok()) << small.err.text();
  EXPECT_EQ(small.value.width(), 4);
}

// A picture of w x h pixels of noise (so that it does not compress to nothing).
std::string noisy(const char* type, int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  uint32_t v = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 3; ++x) px[y * stride + x] = static_cast<guchar>((v = v * 1103515245u + 12345u) >> 24);
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, type, nullptr, nullptr);
  g_object_unref(pb);
  std::string out(buf, len);
  g_free(buf);
  return out;
}

TEST(DecodeImage, RefusesACutPictureInsteadOfFillingInItsRows) {
  InLanguage en("en");
  for (const char* type : {"png", "jpeg", "bmp", "tiff"}) {
    const std::string whole = noisy(type, 64, 48);
    // The noise keeps each file over 1000 bytes, so a cut at half or at nine tenths drops real
    // picture data.
    ASSERT_GT(whole.size(), 1000u) << type;
    {
      SCOPED_TRACE(std::string(type) + " whole");
      auto img = DecodeImage(whole);
      ASSERT_TRUE(img.ok()) << img.err.text();
      EXPECT_EQ(img.value.height(), 48);
    }
    for (double part : {0.5, 0.9}) {
      SCOPED_TRACE(std::string(type) + " cut at " + std::to_string(part));
      auto cut = DecodeImage(std::string_view(whole).substr(0, static_cast<size_t>(whole.size() * part)));
      EXPECT_FALSE(cut.ok());
    }
  }
  // The rows are there, the end of the file is not.
  const std::string png = noisy("png", 64, 48);
  // A PNG ends with the 12-byte IEND chunk (length, type, CRC), so dropping 12 bytes keeps every
  // row but loses the end of the file.
  EXPECT_EQ(DecodeImage(std::string_view(png).substr(0, png.size() - 12)).err.text(),
            "image: picture data incomplete (64 x 48 pixels declared; the file ends early)");
  // A small JPEG whose frame header claims 4000 x 3000: its scan holds far
  // fewer bits than that many blocks need.
  std::string jpeg = noisy("jpeg", 64, 48);
  // In the SOF0 segment, the FF C0 marker is followed by a 2-byte length and a precision byte.
  // Height and width then follow as big-endian 16-bit numbers at offsets 5 and 7.
  const size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = '\x0b', jpeg[sof + 6] = '\xb8';  // height 3000
  jpeg[sof + 7] = '\x0f', jpeg[sof + 8] = '\xa0';  // width 4000
  EXPECT_EQ(DecodeImage(jpeg).err.text(),
            "image: picture data incomplete (4000 x 3000 pixels declared; too little data for them)");
  const std::string bmp = noisy("bmp", 64, 48);
  // 64 pixels at 3 bytes each is 192 bytes a row, already a multiple of four, so cutting 1920
  // bytes removes exactly 10 rows.
  EXPECT_EQ(DecodeImage(std::string_view(bmp).substr(0, bmp.size() - 64 * 3 * 10)).err.text(),
            "image: picture data incomplete (64 x 48 pixels declared; 10 rows missing)");
}

// A GIF whose screen is w x h and whose one frame (fw x fh at 0,0) holds
// `pixels` pixels of a checkerboard. Its LZW codes stay 8 bits wide: a clear
// code comes before the table would grow.
std::string gifOf(int w, int h, int fw, int fh, int pixels) {
  std::string b = "GIF89a";
  auto put16 = [&](int v) { b += static_cast<char>(v & 0xff), b += static_cast<char>((v >> 8) & 0xff); };
  put16(w), put16(h);
  b += '\xf6';  // a global table of 128 colours
  b += '\0', b += '\0';
  // Entry 0 is black and the other 127 are white, so pixel values 0 and 1 come out black and
  // white.
  for (int i = 0; i < 128; ++i) b += std::string(3, static_cast<char>(i ? 0xff : 0));
  b += ',';
  put16(0), put16(0), put16(fw), put16(fh);
  b += '\0';
  b += '\x07';  // minimum code size: 128 colours, 8-bit codes with clear (128) and end (129)
  std::string codes;
  auto code = [&](int c) { codes += static_cast<char>(c); };
  code(128);
  // Pixel i lies at x = i % fw, y = i / fw and takes (x + y) % 2. A clear code after every 125
  // pixel codes resets the table before its next free code, which starts at 130, can reach 256, so
  // every code fits in one byte.
  for (int i = 0, run = 0; i < pixels; ++i) {
    code(((i % fw) + (i / fw)) % 2);
    if (++run == 125) code(128), run = 0;
  }
  code(129);
  // The codes go out in sub-blocks of at most 255 bytes, each led by its length. A zero-length
  // block and the ';' trailer end the file.
  for (size_t at = 0; at < codes.size(); at += 255) {
    const size_t n = std::min<size_t>(255, codes.size() - at);
    b += static_cast<char>(n);
    b += codes.substr(at, n);
  }
  b += '\0';
  return b + ";";
}

TEST(DecodeImage, AGifFrameMustCoverItsScreenWithItsOwnPixels) {
  InLanguage en("en");
  auto whole = DecodeImage(gifOf(100, 80, 100, 80, 100 * 80));
  ASSERT_TRUE(whole.ok()) << whole.err.text();
  EXPECT_EQ(whole.value.height(), 80);
  // Decoded pixels take four bytes. row(1)[0] is the red byte of (0, 1), where (0 + 1) % 2 = 1 is
  // white, and row(1)[4] is the red byte of (1, 1), which is black.
  EXPECT_EQ(whole.value.row(1)[0], 255) << "the checkerboard came through";
  EXPECT_EQ(whole.value.row(1)[4], 0);
  struct Case {
    const char* name;
    std::string gif;
    const char* text;
  };
  // 4000 of the 8000 pixels fill only 40 of the 80 rows. A frame 10 wide leaves the screen
  // uncovered. 60000 x 1000 is 60 million pixels, under the bound, yet it is refused because a
  // single column covers it. 65535 squared, about 4.29 billion, is over the bound and refused as
  // too large.
  const Case cases[] = {
      {"frame data ends early", gifOf(100, 80, 100, 80, 100 * 40),
       "image: picture data incomplete (100 x 80 pixels declared; 40 rows missing)"},
      {"frame smaller than the screen", gifOf(100, 80, 10, 80, 10 * 80),
       "image: picture data incomplete (100 x 80 pixels declared; the first frame does not cover it)"},
      // 60 megapixels from a few bytes: refused before the loader lays them out.
      {"a wide screen, one column", gifOf(60000, 1000, 1, 1000, 1000),
       "image: picture data incomplete (60000 x 1000 pixels declared; the first frame does not cover it)"},
      {"a screen beyond the bound", gifOf(65535, 65535, 1, 1, 1),
       "image: picture too large (65535 x 65535 pixels; printing uses at most 67108864)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeImage(c.gif).err.text(), c.text);
  }
}

TEST(ScaleLinear, FillsExactlyTheAskedSizeWithATriangleFilter) {
  Image flat(3, 5, PixelFormat::Rgba32);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 3; ++x) setRgb(flat, x, y, 10, 120, 250);
  Image big = ScaleLinear(flat, 8, 2).value;
  ASSERT_EQ(big.width(), 8);
  ASSERT_EQ(big.height(), 2);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(big.row(1)[x * 4 + 1], 120) << "a flat picture stays flat";

  Image ramp(2, 1, PixelFormat::Gray8);
  ramp.row(0)[0] = 0;
  ramp.row(0)[1] = 200;
  Image wide = ScaleLinear(ramp, 4, 1).value;
  // These match pixel centres mapped back as (x + 0.5) * 2 / 4 - 0.5, which gives -0.25, 0.25,
  // 0.75 and 1.25. Clamped and weighted between 0 and 200, those give 0, 50, 150 and 200.
  const std::vector<uint8_t> want = {0, 50, 150, 200};
  EXPECT_EQ(wide.pixels(), want);

  Image stripes(8, 1, PixelFormat::Gray8);
  for (int x = 0; x < 8; x += 2) stripes.row(0)[x] = 0;
  Image narrow = ScaleLinear(stripes, 2, 1).value;
  // Each output pixel covers four source pixels, half 0 and half the white 255 of a new image, so
  // they average near 128.
  EXPECT_NEAR(narrow.row(0)[0], 128, 20) << "shrinking averages every source pixel";
  EXPECT_TRUE(ScaleLinear(stripes, 0, 1).value.empty());
  EXPECT_FALSE(ScaleLinear(stripes, 1 << 20, 1 << 20).ok()) << "an output beyond the bound is refused";
}

TEST(ScaleLinear, ShrinksFirstAndGivesTheSameResultInEitherOrder) {
  // A tall thin picture onto a wide page: across first would hold 2000 x 3000.
  Image tall(3, 3000, PixelFormat::Gray8);
  for (int y = 0; y < 3000; ++y)
    for (int x = 0; x < 3; ++x) tall.row(y)[x] = static_cast<uint8_t>((x * 97 + y) & 0xff);
  // Shrinking 3000 rows to 30 first leaves only a 3 x 30 picture to widen.
  auto page = ScaleLinear(tall, 2000, 30);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page.value.width(), 2000);
  EXPECT_EQ(page.value.height(), 30);
  // Its transpose goes the other way round; the results are each other's transpose.
  Image wide(3000, 3, PixelFormat::Gray8);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3000; ++x) wide.row(y)[x] = tall.row(x)[y];
  auto turned = ScaleLinear(wide, 30, 2000);
  ASSERT_TRUE(turned.ok());
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 2000; x += 37) ASSERT_NEAR(turned.value.row(x)[y], page.value.row(y)[x], 1) << x << "," << y;
}

// BandRows(width) is the largest row count that fits in kBandPixels: rows * width stays within it,
// and one more row would not. Widths wider than a band, and zero or negative widths, get one row.
TEST(Bands, AreAsTallAsTheBandPixelsAllowAndNeverEmpty) {
  using tessaly::printing::BandRows;
  using tessaly::printing::kBandPixels;
  // A4 and Letter at 300 and 600 dpi, odd widths, and pages wider than a band.
  for (int width : {1, 7, 2480, 2550, 4960, 5100, kBandPixels - 1, kBandPixels, kBandPixels + 1, 10000000}) {
    SCOPED_TRACE(width);
    const int64_t rows = BandRows(width);
    ASSERT_GE(rows, 1) << "every band has a row";
    if (width <= kBandPixels) {
      EXPECT_LE(rows * width, kBandPixels) << "a band holds no more than the band pixels";
      EXPECT_GT((rows + 1) * width, kBandPixels) << "and no row less than they allow";
    } else {
      EXPECT_EQ(rows, 1);
    }
  }
  EXPECT_EQ(BandRows(0), 1);
  EXPECT_EQ(BandRows(-5), 1);
}

}  // namespace
