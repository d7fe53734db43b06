#pragma once
// Resizing a picture to exactly the printable page.
#include <cstdint>

#include "core/error.h"
#include "printing/image.h"

namespace tessaly::printing {

// Resizes to width x height with a linear (triangle) filter, each direction
// on its own (the aspect ratio is not kept). Shrinking widens the filter so
// every source pixel counts. Empty when either size is 0 or below; an error
// for an output of more than kMaxScaledPixels or when memory runs out. The
// direction that makes the picture smaller goes first, so the step between
// holds no more than the larger of the input and the output.
constexpr int64_t kMaxScaledPixels = int64_t{1} << 28;
Result<Image> ScaleLinear(const Image& src, int width, int height);

}  // namespace tessaly::printing
