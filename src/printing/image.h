#pragma once
// The in-memory pictures that printing renders and sends: 8-bit gray pages
// and 32-bit colour (RGBA) pictures, rows top to bottom, no padding.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaly::printing {

enum class PixelFormat { Gray8, Rgba32 };

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) x [y0, y1)
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};

class Image {
 public:
  Image() = default;
  // A white (gray 255 / opaque white) picture.
  Image(int width, int height, PixelFormat format);

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat format() const { return format_; }
  int bytesPerPixel() const { return format_ == PixelFormat::Gray8 ? 1 : 4; }
  size_t stride() const { return static_cast<size_t>(width_) * static_cast<size_t>(bytesPerPixel()); }
  Rect bounds() const { return {0, 0, width_, height_}; }
  bool empty() const { return width_ <= 0 || height_ <= 0; }

  uint8_t* row(int y) { return pixels_.data() + stride() * static_cast<size_t>(y); }
  const uint8_t* row(int y) const { return pixels_.data() + stride() * static_cast<size_t>(y); }
  std::vector<uint8_t>& pixels() { return pixels_; }
  const std::vector<uint8_t>& pixels() const { return pixels_; }

  // The same picture as 32-bit colour.
  Image toRgba() const;
  // A copy of the part inside `r` (clipped to the picture).
  Image crop(Rect r) const;
  // Copies `src` with its top-left corner at (x, y), replacing what is
  // there; the part outside this picture is dropped.
  void paste(const Image& src, int x, int y);

 private:
  int width_ = 0;
  int height_ = 0;
  PixelFormat format_ = PixelFormat::Gray8;
  std::vector<uint8_t> pixels_;
};

// Rows from the top of `bounds` down to and including the lowest row that
// holds a non-white pixel (any of red, green, blue below full; alpha is not
// looked at); 0 when all is white.
int GetBlackHeight(const Image& img, Rect bounds);
// Columns from the left of `bounds` up to and including the rightmost
// column that holds a non-white pixel; 0 when all is white.
int GetBlackWidth(const Image& img, Rect bounds);

}  // namespace tessaly::printing
