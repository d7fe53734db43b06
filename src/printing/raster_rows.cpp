/*
 * Packs rows of 8-bit gray or RGB pixels into the byte layout that a CUPS raster header describes.
 * For checks the colour space, depth and colour order, picks a colour model and component count,
 * and prepares a packed white row. pack converts one row, with fast paths for common layouts.
 * Otherwise each pixel goes through components, and each component goes through put, which scales
 * or dithers the value and places its bits chunky or banded.
 */
#include "printing/raster_rows.h"

#include <algorithm>
#include <cstring>

namespace tessaly::printing {

namespace {

// 8x8 ordered-dither matrix, scaled to thresholds in 1..254.
constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

// Example: matrix entry 0 gives threshold 1 and entry 63 gives 253. Since a bit is set only when
// value > threshold, 0 never sets a bit and 255 always does.
inline uint8_t threshold(unsigned x, unsigned y) { return static_cast<uint8_t>(kBayer[y & 7][x & 7] * 4 + 1); }

inline uint8_t luma(const uint8_t* px) {
  // Weighted luma, rounded. For example, pure red (255,0,0) gives (76245+500)/1000 = 76.
  return static_cast<uint8_t>((px[0] * 299u + px[1] * 587u + px[2] * 114u + 500u) / 1000u);
}

}  // namespace

Result<RasterRowPacker> RasterRowPacker::For(const cups_page_header2_t& h) {
  RasterRowPacker p;
  switch (h.cupsColorSpace) {
    case CUPS_CSPACE_W:
    case CUPS_CSPACE_SW:
      p.model_ = Model::Gray;
      p.components_ = 1;
      break;
    case CUPS_CSPACE_K:
      // K is an ink space, so gray is inverted: white pixels become 0.
      p.model_ = Model::InkGray;
      p.components_ = 1;
      break;
    case CUPS_CSPACE_RGB:
    case CUPS_CSPACE_SRGB:
    case CUPS_CSPACE_ADOBERGB:
      p.model_ = Model::Rgb;
      p.components_ = 3;
      break;
    case CUPS_CSPACE_CMY:
      p.model_ = Model::Cmy;
      p.components_ = 3;
      break;
    case CUPS_CSPACE_YMC:
      p.model_ = Model::Ymc;
      p.components_ = 3;
      break;
    case CUPS_CSPACE_CMYK:
      p.model_ = Model::Cmyk;
      p.components_ = 4;
      break;
    case CUPS_CSPACE_KCMY:
      p.model_ = Model::Kcmy;
      p.components_ = 4;
      break;
    case CUPS_CSPACE_YMCK:
      p.model_ = Model::Ymck;
      p.components_ = 4;
      break;
    default:
      return Error("unsupported raster colour space " + std::to_string(h.cupsColorSpace));
  }
  p.bits_ = h.cupsBitsPerColor;
  if (p.bits_ != 1 && p.bits_ != 2 && p.bits_ != 4 && p.bits_ != 8) {
    return Error("unsupported raster depth " + std::to_string(h.cupsBitsPerColor));
  }
  // A planar layout with several components is rejected. A single-component planar layout passes
  // and is packed like chunky.
  if (h.cupsColorOrder == CUPS_ORDER_PLANAR && p.components_ > 1) return Error("unsupported planar raster");
  p.banded_ = h.cupsColorOrder == CUPS_ORDER_BANDED && p.components_ > 1;
  p.width_ = h.cupsWidth;
  p.bytesPerLine_ = h.cupsBytesPerLine;
  unsigned needBits = p.width_ * p.bits_ * static_cast<unsigned>(p.components_);
  // Example: width 100, 2 bits and 3 components need 600 bits, or 75 bytes, chunky. Banded, each
  // band needs (200+7)/8 = 25 bytes, times 3, which is also 75.
  unsigned needBytes =
      p.banded_ ? ((p.width_ * p.bits_ + 7) / 8) * static_cast<unsigned>(p.components_) : (needBits + 7) / 8;
  // bytesPerLine may exceed the need; the extra bytes are always zero because pack clears the row.
  if (p.width_ == 0 || p.bytesPerLine_ < needBytes) return Error("inconsistent raster header");

  std::vector<uint8_t> whitePixels(p.width_, 255);
  p.white_.assign(p.bytesPerLine_, 0);
  // The white row is an all-255 one-channel row packed at y 0. For InkGray this gives all zeros.
  p.pack(whitePixels.data(), 1, 0, p.white_.data());
  return p;
}

void RasterRowPacker::components(const uint8_t* px, int channels, uint8_t* out) const {
  uint8_t r, g, b;
  if (channels == 1) {
    // A one-channel pixel is spread to r, g and b so the colour models below can use it.
    r = g = b = px[0];
  } else {
    r = px[0];
    g = px[1];
    b = px[2];
  }
  switch (model_) {
    case Model::Gray:
      out[0] = channels == 1 ? px[0] : luma(px);
      return;
    case Model::InkGray:
      out[0] = static_cast<uint8_t>(255 - (channels == 1 ? px[0] : luma(px)));
      return;
    case Model::Rgb:
      out[0] = r, out[1] = g, out[2] = b;
      return;
    case Model::Cmy:
      out[0] = 255 - r, out[1] = 255 - g, out[2] = 255 - b;
      return;
    case Model::Ymc:
      out[0] = 255 - b, out[1] = 255 - g, out[2] = 255 - r;
      return;
    default:
      break;
  }
  uint8_t c = 255 - r, m = 255 - g, y = 255 - b;
  // Simple undercolour removal. For example, (100,100,100) gives c=m=y=155 and k=155, which become
  // c=m=y=0 after subtraction.
  uint8_t k = std::min({c, m, y});
  c -= k, m -= k, y -= k;
  if (model_ == Model::Cmyk) {
    out[0] = c, out[1] = m, out[2] = y, out[3] = k;
  } else if (model_ == Model::Kcmy) {
    out[0] = k, out[1] = c, out[2] = m, out[3] = y;
  } else {
    out[0] = y, out[1] = m, out[2] = c, out[3] = k;
  }
}

void RasterRowPacker::put(uint8_t* out, unsigned x, unsigned y, int comp, uint8_t value) const {
  unsigned q;
  if (bits_ == 1) {
    q = value > threshold(x, y) ? 1 : 0;
  } else if (bits_ == 8) {
    q = value;
  } else {
    unsigned maxv = (1u << bits_) - 1;
    // Example for 2 or 4 bits: at 4 bits, value 200 scales to (200*15+127)/255 = 12.
    q = (value * maxv + 127) / 255;
  }
  unsigned bitPos;
  if (banded_) {
    // Band comp starts at comp times bytesPerLine/components_, so the bands are equal slices of
    // the line.
    out += (bytesPerLine_ / static_cast<unsigned>(components_)) * static_cast<unsigned>(comp);
    bitPos = x * bits_;
  } else {
    bitPos = (x * static_cast<unsigned>(components_) + static_cast<unsigned>(comp)) * bits_;
  }
  if (bits_ == 8) {
    out[bitPos / 8] = static_cast<uint8_t>(q);
    return;
  }
  // Bits are placed most significant first. For example, at 2 bits, pixel 1 of a one-component row
  // has bitPos 2 and shift 4.
  unsigned shift = 8 - bits_ - (bitPos % 8);
  // The bits are ORed in, so this depends on pack having cleared the row first.
  out[bitPos / 8] |= static_cast<uint8_t>(q << shift);
}

void RasterRowPacker::pack(const uint8_t* pixels, int channels, unsigned y, uint8_t* out) const {
  std::memset(out, 0, bytesPerLine_);
  // The usual cases first: one-bit and 8-bit gray, 8-bit RGB.
  if (components_ == 1 && bits_ == 1) {
    const bool ink = model_ == Model::InkGray;
    for (unsigned x = 0; x < width_; ++x) {
      const uint8_t* px = pixels + x * static_cast<unsigned>(channels);
      uint8_t v = channels == 1 ? px[0] : luma(px);
      if (ink) v = static_cast<uint8_t>(255 - v);
      // Each pixel is one bit, most significant bit first: pixel x goes into byte x/8 at mask 0x80
      // >> (x%8).
      if (v > threshold(x, y)) out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
    }
    return;
  }
  if (components_ == 1 && bits_ == 8) {
    const bool ink = model_ == Model::InkGray;
    for (unsigned x = 0; x < width_; ++x) {
      const uint8_t* px = pixels + x * static_cast<unsigned>(channels);
      uint8_t v = channels == 1 ? px[0] : luma(px);
      out[x] = ink ? static_cast<uint8_t>(255 - v) : v;
    }
    return;
  }
  // The copy is used only for chunky 8-bit RGB output fed from a three-channel source, where the
  // bytes are identical.
  if (model_ == Model::Rgb && bits_ == 8 && !banded_ && channels == 3) {
    std::memcpy(out, pixels, static_cast<size_t>(width_) * 3);
    return;
  }
  uint8_t comp[4];
  for (unsigned x = 0; x < width_; ++x) {
    components(pixels + x * static_cast<unsigned>(channels), channels, comp);
    for (int c = 0; c < components_; ++c) put(out, x, y, c, comp[c]);
  }
}

}  // namespace tessaly::printing
