#pragma once
// Reads QR codes back out of a picture, with a decoder that is not ours
// (zbar), so a test sees what a phone's camera would read from the page.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The texts of every QR code found in a grey picture (one byte a pixel,
// 0 black, row after row without padding).
std::vector<std::string> DecodeQrCodes(const std::vector<uint8_t>& grey, int width, int height);

}  // namespace testsupport
