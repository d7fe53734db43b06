/*
 * Renders text as a square gray QR image. libqrencode encodes the text, a table maps each pixel
 * position to a module index, and dark modules are written as 0. Pixels outside the symbol and
 * over light modules are left as the Image was created.
 */
#include "printing/qr_image.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tessaly::printing {

namespace {
constexpr int kQuietZone = 4;
}

Result<Image> RenderQrCode(const std::string& content, int side) {
  // errno is cleared first so a failure can be told apart: ERANGE means the input is too long, and
  // zero means no reason was given.
  errno = 0;
  // Version 0 lets the library pick the smallest version that fits; the last argument keeps letter
  // case.
  QRcode* code = QRcode_encodeString(content.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) {
    int e = errno;
    if (e == ERANGE) return Error("qrcode: content too long");
    return Error(std::string("qrcode: ") + (e ? std::strerror(e) : "encoding failed"));
  }
  std::unique_ptr<QRcode, decltype(&QRcode_free)> hold(code, QRcode_free);

  // Example: a 21-module symbol plus 4 quiet modules on each side gives 29. side is raised to at
  // least 29 so every module gets a pixel.
  const int modules = code->width + 2 * kQuietZone;
  if (side < modules) side = modules;
  Image img(side, side, PixelFormat::Gray8);
  // Module index of each pixel column (and row: the square is the same both ways).
  std::vector<int> moduleAt(static_cast<size_t>(side));
  for (int p = 0; p < side; ++p) {
    // Example: side 100 with 29 modules maps p=0 to -4 (quiet zone) and p=14 to 406/100-4=0, the
    // first data module. The int64 product avoids overflow for large sides.
    moduleAt[static_cast<size_t>(p)] = static_cast<int>(static_cast<int64_t>(modules) * p / side) - kQuietZone;
  }
  for (int py = 0; py < side; ++py) {
    const int my = moduleAt[static_cast<size_t>(py)];
    if (my < 0 || my >= code->width) continue;
    uint8_t* row = img.row(py);
    const unsigned char* data = code->data + static_cast<size_t>(my) * static_cast<size_t>(code->width);
    for (int px = 0; px < side; ++px) {
      const int mx = moduleAt[static_cast<size_t>(px)];
      // Bit 0 of each qrencode byte marks a dark module.
      if (mx >= 0 && mx < code->width && (data[mx] & 1)) row[px] = 0;
    }
  }
  return img;
}

}  // namespace tessaly::printing
