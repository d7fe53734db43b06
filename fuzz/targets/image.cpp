// Pictures the page sends for a test print (PNG, JPEG, GIF, BMP, TIFF), and
// the BMP band files the page is sent to the printer in.
#include "harness/fuzz_target.h"
#include "printing/image_codec.h"
#include "printing/image_scale.h"

TESSALY_FUZZ_TARGET(image) {
  using namespace tessaly::printing;
  const std::string_view bytes = tessaly::fuzz::Bytes(data, size);
  if (auto picture = DecodeImage(bytes); picture.ok()) {
    (void)ScaleLinear(picture.value, 17, 11);
    (void)ScaleLinear(picture.value, 3, 900);
  }
  if (auto band = DecodeBmp(bytes); band.ok()) {
    (void)GetBlackHeight(band.value, band.value.bounds());
    (void)GetBlackWidth(band.value, band.value.bounds());
  }
  return 0;
}
