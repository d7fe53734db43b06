#pragma once
// Turns rows of 8-bit gray or RGB pixels into the raster lines a driver
// reads: its colour space, bits per colour and colour order, as its page
// header says. One-bit devices get an ordered dither, so photos keep their
// tones and text keeps its edges.
#include <cups/raster.h>

#include <cstdint>
#include <vector>

#include "core/error.h"

namespace tessaly::printing {

class RasterRowPacker {
 public:
  // Error for a raster the packer cannot write (planar multi-colour pages,
  // 16-bit colours, device-specific colour spaces).
  static Result<RasterRowPacker> For(const cups_page_header2_t& header);
  RasterRowPacker() = default;

  // True when the device raster carries gray only (one input channel does).
  bool gray() const { return components_ == 1; }
  unsigned width() const { return width_; }
  unsigned bytesPerLine() const { return bytesPerLine_; }

  // Packs one row of `width()` pixels with `channels` 8-bit channels (1: gray,
  // 3: RGB, both 255 = white) into `out` (bytesPerLine() bytes). `y` is the
  // row's place on the page, for the dither.
  void pack(const uint8_t* pixels, int channels, unsigned y, uint8_t* out) const;

  // A blank (white) line.
  const std::vector<uint8_t>& whiteLine() const { return white_; }

 private:
  enum class Model { Gray, InkGray, Rgb, Cmy, Cmyk, Kcmy, Ymc, Ymck };

  // Component values of one pixel, 0..255, in the device's order.
  void components(const uint8_t* px, int channels, uint8_t* out) const;
  void put(uint8_t* out, unsigned x, unsigned y, int comp, uint8_t value) const;

  Model model_ = Model::Gray;
  int components_ = 1;
  unsigned bits_ = 8;
  bool banded_ = false;
  unsigned width_ = 0;
  unsigned bytesPerLine_ = 0;
  std::vector<uint8_t> white_;
};

}  // namespace tessaly::printing
