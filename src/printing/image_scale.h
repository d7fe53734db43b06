#pragma once
// Resizing a picture to exactly the printable page.
#include "printing/image.h"

namespace tessaly::printing {

// Resizes to width x height with a linear (triangle) filter, each direction
// on its own (the aspect ratio is not kept). Shrinking widens the filter so
// every source pixel counts. Empty when either size is 0 or below.
Image ScaleLinear(const Image& src, int width, int height);

}  // namespace tessaly::printing
