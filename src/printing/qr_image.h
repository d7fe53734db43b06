#pragma once
// The QR code of the test page, which a phone scans to print through the
// mobile printing site.
#include <string>

#include "core/error.h"
#include "printing/image.h"

namespace tessaly::printing {

// Encodes `content` with error-correction level M and draws it as a gray
// square of `side` pixels (raised to the module count when smaller): the
// symbol with its standard 4-module quiet zone, pixel p taking module
// whole part of (modules * p / side), dark modules black on white.
Result<Image> RenderQrCode(const std::string& content, int side);

}  // namespace tessaly::printing
