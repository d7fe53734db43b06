#pragma once
// Text on the test page: finding a font that has Chinese glyphs, and
// drawing labelled lines with it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "printing/image.h"

namespace tessaly::printing {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// The font for the page's labels: the first of the preferred font files
// found (by path relative to the working folder, then in the font folders),
// then a CJK font of the system. Fails with the last lookup's error.
Result<std::string> getFontPath();

// One lookup of a font file by name in `folders` (walked recursively, in
// order): the name as a path when it exists, else an exact file name match
// (any case) among .ttf, .ttc and .otf files, else a file whose name holds
// the wanted name (a variant), else "cannot find font '%s' in user or
// system directories".
Result<std::string> findFontFile(const std::string& name, const std::vector<std::string>& folders);

// The font folders of this system: the system's first, then the user's.
std::vector<std::string> FontFolders();

// Draws `text` onto a 32-bit colour copy of `img`: lines split at line
// feeds, line i with its pen at x and its baseline at
// y + whole part of (i * size * spacing + size); the font rasterised at 72
// dots per inch (size in points = pixels), unhinted. Errors come back with
// the copy as it is so far.
Result<Image> addLabel(const Image& img, const std::string& text, int x, int y, double spacing, Rgb colour, double size,
                       const std::string& fontPath);

}  // namespace tessaly::printing
