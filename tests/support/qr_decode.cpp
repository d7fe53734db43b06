/*
 * Scans an 8-bit greyscale picture with zbar for QR codes only and returns each decoded payload.
 * An input smaller than width times height gives an empty list.
 */
#include "support/qr_decode.h"

#include <zbar.h>

using namespace zbar;  // the C interface, declared in a namespace when included from C++

namespace testsupport {

std::vector<std::string> DecodeQrCodes(const std::vector<uint8_t>& grey, int width, int height) {
  std::vector<std::string> out;
  if (width <= 0 || height <= 0 || grey.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) return out;
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // All symbologies are switched off first, then only QR is switched on.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* image = zbar_image_create();
  // Y800 is one grey byte per pixel, matching the buffer.
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // The null cleanup handler leaves the buffer to the vector that owns it.
  zbar_image_set_data(image, grey.data(), static_cast<unsigned long>(width) * static_cast<unsigned long>(height),
                      nullptr);
  if (zbar_scan_image(scanner, image) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s))
      out.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return out;
}

}  // namespace testsupport
