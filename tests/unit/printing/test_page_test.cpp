#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/settings.h"
#include "printing/qr_image.h"
#include "printing/test_print.h"
#include "printing/text_label.h"
#include "support/process.h"
#include "support/qr_decode.h"

namespace {

using tessaly::printing::Image;
using tessaly::printing::LayoutUnit;
using tessaly::printing::PixelFormat;
using tessaly::printing::RenderTestPage;
using tessaly::printing::TestPageT;

std::string cjkFont() {
  auto f = tessaly::printing::getFontPath();
  return f.ok() ? f.value : "";
}

// First and last row with ink inside columns [x0, x1), from row `from` on,
// stopping at the first blank row after ink.
std::pair<int, int> inkRows(const Image& img, int x0, int x1, int from) {
  int top = -1, bottom = -1;
  for (int y = from; y < img.height(); ++y) {
    bool ink = false;
    for (int x = x0; x < x1 && x < img.width() && !ink; ++x) {
      const uint8_t* p = img.row(y) + x * img.bytesPerPixel();
      ink = p[0] < 128;
    }
    if (ink && top < 0) top = y;
    if (ink) bottom = y;
    if (!ink && top >= 0) break;
  }
  return {top, bottom};
}

bool dark(const Image& img, int x, int y) { return img.row(y)[x * img.bytesPerPixel()] < 128; }

// The QR codes a decoder of its own finds in part of the picture, laid on
// white paper (the page ends at its last dark row).
std::vector<std::string> qrCodesIn(const Image& img, tessaly::printing::Rect r) {
  r.x1 = std::min(r.x1, img.width());
  r.y1 = std::min(r.y1, img.height());
  const int margin = 60, w = r.width() + 2 * margin, h = r.height() + 2 * margin;
  std::vector<uint8_t> grey(static_cast<size_t>(w) * static_cast<size_t>(h), 255);
  for (int y = 0; y < r.height(); ++y)
    for (int x = 0; x < r.width(); ++x)
      grey[static_cast<size_t>(y + margin) * w + x + margin] = img.row(r.y0 + y)[(r.x0 + x) * img.bytesPerPixel()];
  return testsupport::DecodeQrCodes(grey, w, h);
}

TEST(TestPage, LayoutUnitIsFourMillimetresInDots) {
  EXPECT_EQ(LayoutUnit(600), 94);
  EXPECT_EQ(LayoutUnit(300), 47);
  EXPECT_EQ(LayoutUnit(203), 32);
}

TEST(TestPage, LinesFollowTheSwitches) {
  TestPageT t{false, false, "M1", "P1", "127.0.0.1:9100", "SN1", "key", ""};
  EXPECT_EQ(tessaly::printing::TestPageLines(t).size(), 3u);
  t.showAccount = true;
  t.remark = "r";
  auto lines = tessaly::printing::TestPageLines(t);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "打印机名称：P1");
  EXPECT_EQ(lines[3], "Marlin账号SN：SN1");
  EXPECT_EQ(lines[4], "备注：r");
}

TEST(TestPage, QrContentIsTheSiteWithTheBase64Token) {
  tessaly::Settings::get().set("mobilePrintSite", "https://m.example/print/");
  EXPECT_EQ(tessaly::printing::TestPageQrContent("id1", "k:2"),
            "https://m.example/print/?token=" + tessaly::Base64Encode("id1:k:2"));
}

TEST(TestPage, SixHundredDpiPageHasItsLinesAndQrCodeWhereTheLayoutPutsThem) {
  tessaly::Settings::get().set("mobilePrintSite", "https://m.example/print");
  const std::string font = cjkFont();
  ASSERT_FALSE(font.empty()) << "a CJK font must be installed";
  TestPageT t{true, true, "LaserJet", "pcl", "127.0.0.1:9100", "SN0001", "secret", ""};
  auto page = RenderTestPage(t, 4658, 6417, 600, font);
  ASSERT_TRUE(page.ok()) << page.err.text();
  const Image& img = page.value;
  const int u = 94;

  // Every line starts with the same glyph, whose foot sits on the baseline:
  // 188 for the first line, then 141 apart.
  auto first = inkRows(img, u, u + u / 2, 0);
  auto second = inkRows(img, u, u + u / 2, first.second + 1);
  EXPECT_GE(first.first, 2 * u - u) << "nothing above the first line's em box";
  EXPECT_GE(first.second, 188 - 3);
  EXPECT_LE(first.second, 188 + u / 5);
  EXPECT_EQ(second.first - first.first, 141);
  EXPECT_EQ(second.second - first.second, 141);

  // Five lines (three, the account and the QR caption): the QR code one inch
  // square at x = 2u, y = u * 6 * 1.5, its quiet zone of 4 modules white.
  const int qx = 2 * u, qy = static_cast<int>(u * 6 * 1.5);
  EXPECT_FALSE(dark(img, qx + 2, qy + 2)) << "quiet zone";
  EXPECT_EQ(img.height(), tessaly::printing::GetBlackHeight(img, img.bounds()));
  EXPECT_LT(img.height(), qy + 600) << "cropped below the last dark module";
  EXPECT_GT(img.height(), qy + 500);
  // What a phone reads there: the site with the box's token, and nothing
  // else anywhere on the page.
  const std::string want = "https://m.example/print/?token=U04wMDAxOnNlY3JldA==";  // base64 of SN0001:secret
  EXPECT_EQ(qrCodesIn(img, {0, 0, img.width(), img.height()}), std::vector<std::string>{want});
  EXPECT_EQ(qrCodesIn(img, {qx, qy, qx + 600, img.height()}), std::vector<std::string>{want});
}

TEST(TestPage, BlankOrFontlessRenderingsFail) {
  const std::string font = cjkFont();
  TestPageT t{false, false, "M", "P", "port", "", "", ""};
  // Everything is drawn right of and below one unit: a tiny page stays white.
  EXPECT_EQ(RenderTestPage(t, 60, 60, 600, font).err.text(), "生成测试页失败");
  auto noFont = RenderTestPage(t, 2000, 2000, 600, "");
  EXPECT_EQ(noFont.err.text(), "open : No such file or directory");
}

TEST(QrCode, SideIsRaisedToTheModuleCountAndFinderPatternsSitInsideTheQuietZone) {
  auto small = tessaly::printing::RenderQrCode("https://m.example/?token=abc", 5);
  ASSERT_TRUE(small.ok());
  const int modules = small.value.width();  // one pixel per module
  EXPECT_GE(modules, 21 + 8);
  EXPECT_FALSE(dark(small.value, 3, 3));
  EXPECT_TRUE(dark(small.value, 4, 4));
  EXPECT_TRUE(dark(small.value, modules - 5, 4));
  EXPECT_TRUE(dark(small.value, 4, modules - 5));
  EXPECT_FALSE(tessaly::printing::RenderQrCode(std::string(5000, 'x'), 600).ok());
}

TEST(Fonts, LookupTakesPathThenExactNameThenVariantInFolderOrder) {
  testsupport::TempDir a, b;
  std::filesystem::create_directories(a.file("sub"));
  testsupport::WriteFile(a.file("sub/msyhbd.ttc"), "x");
  testsupport::WriteFile(a.file("msyh-light.ttc"), "x");
  testsupport::WriteFile(b.file("MSYH.TTC"), "x");
  testsupport::WriteFile(b.file("notes.txt"), "x");
  using tessaly::printing::findFontFile;
  EXPECT_EQ(findFontFile("msyh.ttc", {a.path(), b.path()}).value, b.file("MSYH.TTC"));
  EXPECT_EQ(findFontFile("msyh.ttc", {a.path()}).value, a.file("sub/msyhbd.ttc")) << "the shortest variant";
  EXPECT_EQ(findFontFile(b.file("MSYH.TTC"), {}).value, b.file("MSYH.TTC"));
  EXPECT_EQ(findFontFile("notes.txt", {b.path()}).err.text(),
            "cannot find font 'notes.txt' in user or system directories");
  EXPECT_FALSE(cjkFont().empty());
}

TEST(Fonts, LabelOnABrokenFontKeepsTheCopy) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("bad.ttf"), "not a font");
  Image gray(20, 10, PixelFormat::Gray8);
  auto r = tessaly::printing::addLabel(gray, "x", 1, 1, 1.5, {}, 8, dir.file("bad.ttf"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.value.format(), PixelFormat::Rgba32);
  EXPECT_EQ(r.value.width(), 20);
}

}  // namespace
