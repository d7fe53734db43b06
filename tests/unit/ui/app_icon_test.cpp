#include "ui/app_icon.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The five sizes a desktop picks from, square, with an alpha channel (32 bits
// a pixel), and not blank: the drawing rendered, not an empty canvas.
TEST(AppIcon, EverySizeDecodesSquareWithAlphaAndPaint) {
  GList* icons = tessaly::ui::LoadAppIcons();
  std::vector<int> sizes;
  for (GList* l = icons; l; l = l->next) {
    auto* p = GDK_PIXBUF(l->data);
    int w = gdk_pixbuf_get_width(p);
    SCOPED_TRACE(w);
    sizes.push_back(w);
    EXPECT_EQ(gdk_pixbuf_get_height(p), w);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(p));
    EXPECT_EQ(gdk_pixbuf_get_n_channels(p), 4);
    // The tile's centre is opaque, its corner (outside the rounded tile) clear.
    const guchar* px = gdk_pixbuf_read_pixels(p);
    int stride = gdk_pixbuf_get_rowstride(p);
    EXPECT_EQ(px[(w / 2) * stride + (w / 2) * 4 + 3], 255);
    EXPECT_EQ(px[3], 0);
  }
  g_list_free_full(icons, g_object_unref);
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128}));
}

}  // namespace
