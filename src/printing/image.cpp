/*
 * Image keeps one flat buffer of rows, top to bottom without padding, at 1 byte (gray) or 4 bytes
 * (RGBA) per pixel. crop and paste first clip their rectangle to the picture and then copy row by
 * row, and paste converts formats when source and target differ. GetBlackHeight and GetBlackWidth
 * clip their bounds the same way, then use lastInk to find non-white pixels.
 */
#include "printing/image.h"

#include <algorithm>
#include <cstring>

namespace tessaly::printing {

Image::Image(int width, int height, PixelFormat format)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), format_(format) {
  // Negative sizes become 0, which leaves the buffer empty. The fill of 255 makes a new picture
  // white, with alpha 255 in colour.
  pixels_.assign(stride() * static_cast<size_t>(height_), 255);
}

Image Image::toRgba() const {
  if (format_ == PixelFormat::Rgba32) return *this;
  Image out(width_, height_, PixelFormat::Rgba32);
  for (int y = 0; y < height_; ++y) {
    const uint8_t* s = row(y);
    uint8_t* d = out.row(y);
    // Each gray value goes into red, green and blue; d[3] keeps the 255 the constructor wrote.
    for (int x = 0; x < width_; ++x, d += 4) d[0] = d[1] = d[2] = s[x];  // alpha stays 255
  }
  return out;
}

Image Image::crop(Rect r) const {
  r.x0 = std::clamp(r.x0, 0, width_);
  // Clamping x1 from x0 keeps the width at zero or more: {x0 5, x1 3} on a width of 10 gives 5..5,
  // an empty picture.
  r.x1 = std::clamp(r.x1, r.x0, width_);
  r.y0 = std::clamp(r.y0, 0, height_);
  r.y1 = std::clamp(r.y1, r.y0, height_);
  Image out(r.width(), r.height(), format_);
  const size_t bpp = static_cast<size_t>(bytesPerPixel());
  for (int y = r.y0; y < r.y1; ++y) {
    std::memcpy(out.row(y - r.y0), row(y) + static_cast<size_t>(r.x0) * bpp, out.stride());
  }
  return out;
}

void Image::paste(const Image& src, int x, int y) {
  // Only a gray source on a colour target is converted here; a colour source on gray is reduced to
  // luminance below. An empty Image means nothing was converted.
  const Image converted = (src.format_ == format_ || format_ == PixelFormat::Gray8) ? Image() : src.toRgba();
  const Image& s = converted.empty() ? src : converted;
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // For a source 10 wide pasted at x = -3 onto a picture 5 wide, x0 = 0 and x1 = 5, so source
  // columns 3 to 7 are copied.
  const int x1 = std::min(x + s.width_, width_), y1 = std::min(y + s.height_, height_);
  if (x0 >= x1 || y0 >= y1) return;
  const size_t bpp = static_cast<size_t>(bytesPerPixel());
  for (int yy = y0; yy < y1; ++yy) {
    const uint8_t* sp = s.row(yy - y) + static_cast<size_t>(x0 - x) * static_cast<size_t>(s.bytesPerPixel());
    uint8_t* dp = row(yy) + static_cast<size_t>(x0) * bpp;
    if (s.format_ == format_) {
      std::memcpy(dp, sp, static_cast<size_t>(x1 - x0) * bpp);
    } else {
      // Colour onto gray: the luminance.
      for (int xx = x0; xx < x1; ++xx, sp += 4) {
        *dp++ = static_cast<uint8_t>((sp[0] * 299u + sp[1] * 587u + sp[2] * 114u + 500u) / 1000u);
      }
    }
  }
}

namespace {

// The rightmost non-white pixel of a row within [x0, x1), or x0 - 1.
int lastInk(const Image& img, int y, int x0, int x1) {
  const uint8_t* r = img.row(y);
  if (img.format() == PixelFormat::Gray8) {
    for (int x = x1 - 1; x >= x0; --x) {
      if (r[x] != 255) return x;
    }
  } else {
    for (int x = x1 - 1; x >= x0; --x) {
      const uint8_t* p = r + static_cast<size_t>(x) * 4;
      // The AND of the three channels is 255 only when all three are 255.
      if ((p[0] & p[1] & p[2]) != 255) return x;
    }
  }
  return x0 - 1;
}

Rect clip(const Image& img, Rect b) {
  b.x0 = std::clamp(b.x0, 0, img.width());
  b.x1 = std::clamp(b.x1, b.x0, img.width());
  b.y0 = std::clamp(b.y0, 0, img.height());
  b.y1 = std::clamp(b.y1, b.y0, img.height());
  return b;
}

}  // namespace

int GetBlackHeight(const Image& img, Rect bounds) {
  Rect b = clip(img, bounds);
  // Rows are scanned from the bottom, so the first row with ink gives the answer: with y0 10 and
  // ink lowest at row 14, the result is 5.
  for (int y = b.y1 - 1; y >= b.y0; --y) {
    if (lastInk(img, y, b.x0, b.x1) >= b.x0) return y - b.y0 + 1;
  }
  return 0;
}

int GetBlackWidth(const Image& img, Rect bounds) {
  Rect b = clip(img, bounds);
  // Row by row, each row only right of what is already found: the same
  // answer as walking columns, in memory order.
  int best = b.x0 - 1;
  // best only grows, so each row is searched only right of it, and the loop stops once best
  // reaches the last column. An all-white area leaves best at x0 - 1, which returns 0.
  for (int y = b.y0; y < b.y1 && best < b.x1 - 1; ++y) {
    int x = lastInk(img, y, best + 1, b.x1);
    if (x > best) best = x;
  }
  return best - b.x0 + 1;
}

}  // namespace tessaly::printing
