#include "printing/image_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace tessaly::printing {

namespace {

constexpr int kWeightBits = 14;

// The source pixels and weights of one destination pixel.
struct Taps {
  int first = 0;
  std::vector<int32_t> weights;  // sum 1 << kWeightBits
};

// Triangle kernel with support 1, stretched by the shrink factor; sample
// centres at (i + 0.5) * ratio - 0.5.
std::vector<Taps> weightsFor(int dst, int src) {
  std::vector<Taps> out(static_cast<size_t>(dst));
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);
  const double reach = std::ceil(scale);
  std::vector<double> w;
  for (int i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio - 0.5;
    const int begin = std::max(0, static_cast<int>(std::ceil(centre - reach)));
    const int end = std::min(src - 1, static_cast<int>(std::floor(centre + reach)));
    w.clear();
    double sum = 0;
    for (int u = begin; u <= end; ++u) {
      double d = std::fabs((u - centre) / scale);
      double k = d < 1.0 ? 1.0 - d : 0.0;
      w.push_back(k);
      sum += k;
    }
    Taps& t = out[static_cast<size_t>(i)];
    t.first = begin;
    if (sum <= 0) {
      // Nothing in reach (cannot happen for src >= 1): take the nearest pixel.
      t.first = std::clamp(static_cast<int>(std::lround(centre)), 0, src - 1);
      t.weights = {1 << kWeightBits};
      continue;
    }
    int32_t total = 0;
    for (double k : w) {
      int32_t q = static_cast<int32_t>(std::lround(k / sum * (1 << kWeightBits)));
      t.weights.push_back(q);
      total += q;
    }
    // Rounding leftovers go to the heaviest tap, so flat areas stay exact.
    auto heaviest = std::max_element(t.weights.begin(), t.weights.end());
    *heaviest += (1 << kWeightBits) - total;
    // Drop zero taps at the ends.
    while (t.weights.size() > 1 && t.weights.back() == 0) t.weights.pop_back();
    while (t.weights.size() > 1 && t.weights.front() == 0) {
      t.weights.erase(t.weights.begin());
      ++t.first;
    }
  }
  return out;
}

inline uint8_t clampPixel(int32_t acc) {
  acc = (acc + (1 << (kWeightBits - 1))) >> kWeightBits;
  return static_cast<uint8_t>(std::clamp(acc, 0, 255));
}

// One direction at a time: across changes the width, down the height.
Image scaleAcross(const Image& src, int width) {
  const int bpp = src.bytesPerPixel();
  Image out(width, src.height(), src.format());
  const auto xt = weightsFor(width, src.width());
  for (int y = 0; y < src.height(); ++y) {
    const uint8_t* s = src.row(y);
    uint8_t* d = out.row(y);
    for (int x = 0; x < width; ++x) {
      const Taps& t = xt[static_cast<size_t>(x)];
      int32_t acc[4] = {0, 0, 0, 0};
      const uint8_t* p = s + static_cast<size_t>(t.first) * static_cast<size_t>(bpp);
      for (int32_t w : t.weights) {
        for (int c = 0; c < bpp; ++c) acc[c] += w * p[c];
        p += bpp;
      }
      for (int c = 0; c < bpp; ++c) *d++ = clampPixel(acc[c]);
    }
  }
  return out;
}

Image scaleDown(const Image& src, int height) {
  Image out(src.width(), height, src.format());
  const auto yt = weightsFor(height, src.height());
  const size_t rowLen = src.stride();
  std::vector<int32_t> acc(rowLen);
  for (int y = 0; y < height; ++y) {
    const Taps& t = yt[static_cast<size_t>(y)];
    std::fill(acc.begin(), acc.end(), 0);
    int row = t.first;
    for (int32_t w : t.weights) {
      const uint8_t* s = src.row(row++);
      for (size_t i = 0; i < rowLen; ++i) acc[i] += w * s[i];
    }
    uint8_t* d = out.row(y);
    for (size_t i = 0; i < rowLen; ++i) d[i] = clampPixel(acc[i]);
  }
  return out;
}

}  // namespace

Result<Image> ScaleLinear(const Image& src, int width, int height) {
  if (width <= 0 || height <= 0 || src.empty()) return Image();
  const int64_t out = int64_t{width} * height;
  if (out > kMaxScaledPixels) {
    return Error("image: page too large to scale to (" + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels; at most " + std::to_string(kMaxScaledPixels) + ")");
  }
  // The step between the two directions holds the picture at its new width
  // and old height, or its old width and new height: the smaller of the two
  // is never larger than both the input and the output.
  const int64_t acrossFirst = int64_t{width} * src.height();
  const int64_t downFirst = int64_t{src.width()} * height;
  try {
    if (acrossFirst <= downFirst) return scaleDown(scaleAcross(src, width), height);
    return scaleAcross(scaleDown(src, height), width);
  } catch (const std::bad_alloc&) {
    return Error("image: not enough memory to scale the picture to " + std::to_string(width) + " x " +
                 std::to_string(height));
  }
}

}  // namespace tessaly::printing
