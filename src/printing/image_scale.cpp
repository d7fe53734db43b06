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

// The source pixels and weights of every destination pixel, the weights of
// all of them in one array: a shrink by n has about 2n taps a pixel, so they
// take 4 bytes per source pixel along the axis, never more than the picture.
struct Taps {
  struct Span {
    int first = 0;       // source pixel of the first weight
    uint32_t at = 0;     // its index in `weights`
    uint32_t count = 0;  // weights sum to 1 << kWeightBits
  };
  std::vector<Span> spans;
  std::vector<uint16_t> weights;
  const uint16_t* begin(const Span& s) const { return weights.data() + s.at; }
};

// Triangle kernel with support 1, stretched by the shrink factor; sample
// centres at (i + 0.5) * ratio - 0.5.
Taps weightsFor(int dst, int src) {
  Taps out;
  out.spans.resize(static_cast<size_t>(dst));
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);
  const double reach = std::ceil(scale);
  out.weights.reserve(static_cast<size_t>(dst) * (2 * static_cast<size_t>(reach) + 1));
  std::vector<double> w;
  std::vector<int32_t> q;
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
    Taps::Span& t = out.spans[static_cast<size_t>(i)];
    t.at = static_cast<uint32_t>(out.weights.size());
    if (sum <= 0) {
      // Nothing in reach (cannot happen for src >= 1): take the nearest pixel.
      t.first = std::clamp(static_cast<int>(std::lround(centre)), 0, src - 1);
      t.count = 1;
      out.weights.push_back(1 << kWeightBits);
      continue;
    }
    q.clear();
    int32_t total = 0;
    for (double k : w) {
      q.push_back(static_cast<int32_t>(std::lround(k / sum * (1 << kWeightBits))));
      total += q.back();
    }
    // Rounding leftovers go to the heaviest tap, so flat areas stay exact.
    *std::max_element(q.begin(), q.end()) += (1 << kWeightBits) - total;
    // Zero taps at the ends are dropped.
    size_t lo = 0, hi = q.size();
    while (hi - lo > 1 && q[hi - 1] == 0) --hi;
    while (hi - lo > 1 && q[lo] == 0) ++lo;
    t.first = begin + static_cast<int>(lo);
    t.count = static_cast<uint32_t>(hi - lo);
    for (size_t k = lo; k < hi; ++k) out.weights.push_back(static_cast<uint16_t>(q[k]));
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
      const Taps::Span& t = xt.spans[static_cast<size_t>(x)];
      int32_t acc[4] = {0, 0, 0, 0};
      const uint8_t* p = s + static_cast<size_t>(t.first) * static_cast<size_t>(bpp);
      const uint16_t* wp = xt.begin(t);
      for (uint32_t k = 0; k < t.count; ++k) {
        const int32_t w = wp[k];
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
    const Taps::Span& t = yt.spans[static_cast<size_t>(y)];
    std::fill(acc.begin(), acc.end(), 0);
    int row = t.first;
    const uint16_t* wp = yt.begin(t);
    for (uint32_t k = 0; k < t.count; ++k) {
      const int32_t w = wp[k];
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
