// Pictures that declare more than they hold, sent to a real queue: refused
// before anything is printed, without the memory their header asks for.
#include <cups/cups.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/lang.h"
#include "printing/test_print.h"
#include "support/cupsd.h"
#include "support/proc_usage.h"

namespace {

// A BMP header declaring 3 x 33554434 pixels at 8 bits, a gray palette and
// 8 bytes of pixels: 1086 bytes.
std::string tallBmp() {
  std::string b = "BM";
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(1086, 4);
  put(0, 4);
  put(14 + 40 + 1024, 4);  // pixels after the palette
  put(40, 4);
  put(3, 4);
  put(33554434, 4);
  put(1, 2);
  put(8, 2);
  put(0, 4);
  put(8, 4);
  put(0, 8);
  put(256, 4);
  put(0, 4);
  for (uint32_t i = 0; i < 256; ++i) put(i | (i << 8) | (i << 16), 4);
  return b + std::string(8, '\x40');
}

// A white 4000 x 3000 PNG cut off in the middle of its pixel data.
std::string cutPng() {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4000, 3000);
  gdk_pixbuf_fill(pb, 0xffffffff);
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  g_object_unref(pb);
  std::string out(buf, len);
  g_free(buf);
  return out.substr(0, out.size() / 2);
}

TEST(TestImage, APictureClaimingMoreThanItHoldsIsRefusedWithLittleMemoryAndNothingPrinted) {
  if (!testsupport::PrivateCupsd::Usable()) GTEST_SKIP() << "no private cupsd here";
  testsupport::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.ok()) << cupsd.error();
  testsupport::RawSink sink;
  ASSERT_TRUE(sink.ok());
  ASSERT_EQ(testsupport::CreatePclQueue(cupsd, "pcl600", sink.uri(), {"PageSize=A4"}), "");
  cupsd.exportEnv();
  cupsSetServer(nullptr);

  const std::string bmp = tallBmp();
  ASSERT_EQ(bmp.size(), 1086u);
  struct Case {
    const char* name;
    std::string bytes;
    const char* lang;
    const char* text;  // the start of the error
  };
  const Case cases[] = {
      {"tall bmp", bmp, "en", "image: picture too large (3 x 33554434 pixels"},
      {"tall bmp", bmp, "zh", "图片太大（3 x 33554434 像素"},
      {"cut png", cutPng(), "en", "image: picture data incomplete (4000 x 3000 pixels declared;"},
      {"cut png", cutPng(), "zh", "图片数据不完整（声明 4000 x 3000 像素"},
  };
  const std::string was = tessaly::Lang();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.lang);
    tessaly::SetLang(c.lang);
    ASSERT_TRUE(testsupport::ResetPeakResident(getpid()));
    const long before = testsupport::ResidentKiB(getpid());
    tessaly::Error e = tessaly::printing::PrintTestImage("pcl600", c.bytes, tessaly::Json::object()).err;
    const long peak = testsupport::PeakResidentKiB(getpid());
    EXPECT_EQ(e.text().rfind(c.text, 0), 0u) << e.text();
    // The page alone would be 4960 x 7016 pixels of colour, 136 MiB.
    EXPECT_LT(peak - before, 64 * 1024) << "KiB more at the peak";
  }
  tessaly::SetLang(was);
  EXPECT_TRUE(sink.jobs().empty()) << "nothing reached the printer";
  EXPECT_EQ(cupsd.tool({"lpstat", "-W", "all", "-o"}).out, "") << "and no job was made";
}

}  // namespace
