/*
 * Finds a font that can draw Chinese text and draws multi-line labels with FreeType. getFontPath
 * first tries preferred file names, then common Linux CJK file names. Each name goes through
 * findFontFile over FontFolders, which walks every folder recursively in name order. As a last
 * resort it asks fontconfig for a zh-cn font. addLabel loads the whole font into memory and sizes
 * it at 72 dpi, so points equal pixels. It renders each UTF-8 code point unhinted at its
 * fractional pen position and blends the coverage over an RGBA copy of the image.
 */
#include "printing/text_label.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace tessaly::printing {

namespace fs = std::filesystem;

namespace {

// The page's own choice of fonts first, then CJK fonts that Linux systems
// ship (the installer brings the first of them).
constexpr const char* kPreferredFonts[] = {"msyh.ttc", "msyh.ttf", "simhei.ttf", "simsun.ttc", "simsum.ttf"};
// Tried in this order, after every preferred name has failed.
constexpr const char* kLinuxCjkFonts[] = {
    "wqy-microhei.ttc",
    "wqy-zenhei.ttc",
    "NotoSansCJK-Regular.ttc",
    "NotoSansCJKsc-Regular.otf",
    "NotoSerifCJK-Regular.ttc",
    "DroidSansFallbackFull.ttf",
    "uming.ttc",
    "ukai.ttc",
};

std::string lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 0x7f.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string stem(const std::string& name) {
  // The last dot splits the name, so "NotoSansCJK-Regular.ttc" gives "NotoSansCJK-Regular"; a name
  // with no dot is its own stem.
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool isFontFile(const std::string& lowerName) {
  for (const char* ext : {".ttf", ".ttc", ".otf"}) {
    const std::string e = ext;
    // The strict size test keeps a bare ".ttf" from counting as a font file.
    if (lowerName.size() > e.size() && lowerName.compare(lowerName.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

// Font files under `dir`, depth first, each folder's entries by name.
void walk(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A folder that is missing or cannot be read, or that fails partway, just adds no further
  // entries.
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  // Sorting by file name makes the result, and so which of equal partial matches wins, independent
  // of the order the file system lists entries in.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::error_code ec2;
    // An entry whose type cannot be read counts as a file and is then judged by its extension.
    if (e.is_directory(ec2)) {
      walk(e.path(), out);
    } else if (isFontFile(lower(e.path().filename().string()))) {
      out.push_back(e.path());
    }
  }
}

// A CJK font that fontconfig knows of, for systems whose fonts have other names.
std::string fontconfigCjkFont() {
  // FcFontMatch returns the nearest font even when it lacks the language, so the match's language
  // set is checked below.
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(":lang=zh-cn"));
  if (!pat) return "";
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pat, &res);
  std::string out;
  if (match) {
    FcChar8* file = nullptr;
    FcLangSet* langs = nullptr;
    // The file is taken only when the font's languages cover zh-cn exactly; otherwise the result
    // is empty.
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetLangSet(match, FC_LANG, 0, &langs) == FcResultMatch &&
        FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>("zh-cn")) == FcLangEqual) {
      out = reinterpret_cast<const char*>(file);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pat);
  return out;
}

// Next code point of UTF-8 text; malformed bytes read as U+FFFD.
char32_t nextCodePoint(const std::string& s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  // Lead bytes 0xC0–0xDF take one continuation byte, 0xE0–0xEF two and 0xF0–0xF4 three. Stray
  // continuation bytes and leads above 0xF4 give U+FFFD after consuming one byte.
  int extra = b0 >= 0xf0 ? 3 : b0 >= 0xe0 ? 2 : b0 >= 0xc0 ? 1 : -1;
  if (extra < 0 || b0 > 0xf4) return 0xfffd;
  // Example: the bytes E4 B8 AD give 0xE4 & 0x0F = 4, then (4 << 6) | 0x38 = 0x138, then (0x138 <<
  // 6) | 0x2D = U+4E2D.
  char32_t cp = b0 & (0x3f >> extra);
  for (int k = 0; k < extra; ++k) {
    // A bad or absent continuation byte is not consumed, so the next call reads it as a new lead
    // byte.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
  }
  return cp;
}

Error ftError(const char* what, FT_Error code) {
  // FT_Error_String can yield null, in which case the numeric code is shown.
  const char* text = FT_Error_String(code);
  return Error(std::string("freetype: ") + what + ": " + (text ? text : "error " + std::to_string(code)));
}

void blend(Image& img, const FT_Bitmap& bm, int left, int top, Rgb c) {
  // Rows and columns outside the image are clipped one pixel at a time, so glyphs may hang over
  // any edge.
  for (unsigned r = 0; r < bm.rows; ++r) {
    const int y = top + static_cast<int>(r);
    if (y < 0 || y >= img.height()) continue;
    const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
    uint8_t* row = img.row(y);
    for (unsigned col = 0; col < bm.width; ++col) {
      const int x = left + static_cast<int>(col);
      if (x < 0 || x >= img.width()) continue;
      const unsigned a = src[col];
      if (a == 0) continue;
      // Pixels are four bytes with red, green and blue first; the fourth byte is left as it was.
      uint8_t* p = row + static_cast<size_t>(x) * 4;
      // Rounded blend: black text at coverage 128 over white gives (0 + 255 * 127 + 127) / 255 =
      // 127.
      p[0] = static_cast<uint8_t>((c.r * a + p[0] * (255u - a) + 127u) / 255u);
      p[1] = static_cast<uint8_t>((c.g * a + p[1] * (255u - a) + 127u) / 255u);
      p[2] = static_cast<uint8_t>((c.b * a + p[2] * (255u - a) + 127u) / 255u);
    }
  }
}

}  // namespace

// Follows the XDG base-directory rules, with "/usr/local/share:/usr/share" when XDG_DATA_DIRS is
// unset or empty.
std::vector<std::string> FontFolders() {
  std::vector<std::string> out;
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string dirs = (dataDirs && *dataDirs) ? dataDirs : "/usr/local/share:/usr/share";
  // Empty segments are skipped, and the loop runs past the last colon so the final segment counts:
  // "/a::/b" gives "/a/fonts" and "/b/fonts".
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    if (colon > start) out.push_back(dirs.substr(start, colon - start) + "/fonts");
    start = colon + 1;
  }
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome) {
    out.push_back(std::string(dataHome) + "/fonts");
  } else if (home && *home) {
    out.push_back(std::string(home) + "/.local/share/fonts");
  }
  // The older ~/.fonts is added whenever HOME is set, after the data-home folder.
  if (home && *home) out.push_back(std::string(home) + "/.fonts");
  return out;
}

Result<std::string> findFontFile(const std::string& name, const std::vector<std::string>& folders) {
  std::error_code ec;
  // A name that exists as given, relative to the working folder or absolute, wins before any
  // folder is walked.
  if (fs::exists(name, ec)) return name;

  const std::string want = lower(name);
  const std::string wantStem = stem(want);
  std::string partial;
  for (const auto& folder : folders) {
    std::vector<fs::path> files;
    walk(folder, files);
    for (const auto& f : files) {
      const std::string fname = lower(f.filename().string());
      if (fname == want) return f.string();
      // Of several variants, the shortest name is most likely the regular one.
      if (stem(fname).find(wantStem) != std::string::npos &&
          (partial.empty() || fname.size() < lower(fs::path(partial).filename().string()).size())) {
        partial = f.string();
      }
    }
  }
  // An exact match in a later folder still beats a partial match from an earlier one, since
  // partial matches are used only after every folder is walked.
  if (!partial.empty()) return partial;
  return Error("cannot find font '" + name + "' in user or system directories");
}

Result<std::string> getFontPath() {
  const auto folders = FontFolders();
  // When every name fails, the error returned is the lookup error for the last CJK name tried.
  Error last;
  for (const char* name : kPreferredFonts) {
    auto r = findFontFile(name, folders);
    if (r.ok()) return r;
    last = r.err;
  }
  for (const char* name : kLinuxCjkFonts) {
    auto r = findFontFile(name, folders);
    if (r.ok()) return r;
    last = r.err;
  }
  std::string any = fontconfigCjkFont();
  if (!any.empty()) return any;
  return last;
}

Result<Image> addLabel(const Image& img, const std::string& text, int x, int y, double spacing, Rgb colour, double size,
                       const std::string& fontPath) {
  // Converted first so that every error path below can return the copy as it is so far.
  Image out = img.toRgba();

  std::ifstream in(fontPath, std::ios::binary);
  if (!in) return {std::move(out), Error::fromErrno("open " + fontPath, errno)};
  // FreeType reads the face from this buffer, and it is declared before the face holder, so it
  // outlives the face.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  FT_Library lib = nullptr;
  if (FT_Error e = FT_Init_FreeType(&lib)) return {std::move(out), ftError("init", e)};
  // The face holder is declared after the library holder, so the face is freed before the library.
  std::unique_ptr<FT_LibraryRec_, decltype(&FT_Done_FreeType)> libHold(lib, FT_Done_FreeType);
  FT_Face face = nullptr;
  if (FT_Error e = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(data.data()),
                                      static_cast<FT_Long>(data.size()), 0, &face)) {
    return {std::move(out), ftError("parse font", e)};
  }
  std::unique_ptr<FT_FaceRec_, decltype(&FT_Done_Face)> faceHold(face, FT_Done_Face);
  // The size goes in as 26.6 fixed point at 72 dpi, so size 32 renders a 32-pixel em.
  if (FT_Error e = FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72)) {
    return {std::move(out), ftError("size", e)};
  }
  const bool kerning = FT_HAS_KERNING(face);

  size_t lineStart = 0;
  // The <= test makes a trailing line feed yield one more, empty line, and empty text one empty
  // line.
  for (int line = 0; lineStart <= text.size(); ++line) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string lineText = text.substr(lineStart, lineEnd - lineStart);
    const int baseline = y + static_cast<int>(std::floor(line * size * spacing + size));

    FT_Pos pen = static_cast<FT_Pos>(x) * 64;  // 26.6
    FT_UInt prev = 0;
    for (size_t i = 0; i < lineText.size();) {
      const FT_UInt glyph = FT_Get_Char_Index(face, nextCodePoint(lineText, i));
      // No kerning is applied before the first glyph or around a glyph the font lacks (index 0).
      if (kerning && prev && glyph) {
        FT_Vector k;
        if (FT_Get_Kerning(face, prev, glyph, FT_KERNING_UNFITTED, &k) == 0) pen += k.x;
      }
      // Place the glyph at its fractional pen position.
      FT_Vector delta{pen & 63, 0};
      FT_Set_Transform(face, nullptr, &delta);
      if (FT_Error e = FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_RENDER)) {
        return {std::move(out), ftError("draw", e)};
      }
      const FT_GlyphSlot g = face->glyph;
      // bitmap_top counts upward from the baseline, so it is subtracted to get the image row.
      blend(out, g->bitmap, static_cast<int>(pen >> 6) + g->bitmap_left, baseline - g->bitmap_top, colour);
      // linearHoriAdvance is 16.16 fixed point and >> 10 turns it into 26.6, so a 32-pixel advance
      // (32 << 16) adds 2048.
      pen += g->linearHoriAdvance >> 10;
      prev = glyph;
    }
    // Steps past the line feed; at the end of the text this passes size() and ends the loop.
    lineStart = lineEnd + 1;
  }
  return out;
}

}  // namespace tessaly::printing
