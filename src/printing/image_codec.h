#pragma once
// Reading pictures the user sends (PNG, JPEG, GIF, BMP, TIFF) and the BMP
// files that carry a page to the printer band by band.
#include <string>
#include <string_view>

#include "core/error.h"
#include "printing/image.h"

namespace tessaly::printing {

// Decodes a picture file into 32-bit colour; transparent parts are laid on
// white, as paper is. Other formats fail with "image: unknown format"; a
// picture that declares more than 64 Mi pixels is refused before it is
// decoded, and one whose data stops short of its declared rows is refused
// too (both in the UI language, saying why).
Result<Image> DecodeImage(std::string_view bytes);

// Writes a BMP file: 24-bit colour, or 8-bit with a gray palette for gray.
Error SaveBmp(const Image& img, const std::string& path);

// Reads an uncompressed 8-, 24- or 32-bit BMP file.
Result<Image> LoadBmp(const std::string& path);
// The same for a BMP file's bytes.
Result<Image> DecodeBmp(std::string_view bytes);

}  // namespace tessaly::printing
