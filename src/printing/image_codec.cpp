#include "printing/image_codec.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/lang.h"

namespace tessaly::printing {

namespace {

// The loader for the formats we accept, by their magic bytes.
const char* loaderFor(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xff\xd8\xff")) return "jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  if (starts("BM")) return "bmp";
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "tiff";
  return nullptr;
}

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A header of a few bytes can claim any size. Printing has no use for more
// than this: a 600 dpi A4 page is 35 megapixels, a large camera's photo 50.
constexpr int64_t kMaxPicturePixels = int64_t{64} << 20;
// Bytes handed to the loader at a time, so that a refused size stops it early.
constexpr size_t kFeedBytes = 64 * 1024;

// What the loader has told us while decoding.
struct LoadWatch {
  GdkPixbufLoader* loader = nullptr;
  int64_t width = 0, height = 0;
  bool tooLarge = false;
  std::vector<bool> rowsSeen;  // rows the loader has written
  int64_t rowsLeft = 0;
};

void onSizePrepared(GdkPixbufLoader*, gint width, gint height, gpointer data) {
  auto* w = static_cast<LoadWatch*>(data);
  w->width = width, w->height = height;
  if (int64_t{width} * int64_t{height} > kMaxPicturePixels) {
    w->tooLarge = true;
    // A size of 0 makes every loader stop before it allocates the picture.
    gdk_pixbuf_loader_set_size(w->loader, 0, 0);
    return;
  }
  w->rowsSeen.assign(static_cast<size_t>(std::max(height, 0)), false);
  w->rowsLeft = std::max(height, 0);
}

void onAreaUpdated(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer data) {
  auto* w = static_cast<LoadWatch*>(data);
  const int64_t end = std::min<int64_t>(int64_t{y} + height, static_cast<int64_t>(w->rowsSeen.size()));
  for (int64_t r = std::max(y, 0); r < end; ++r) {
    if (!w->rowsSeen[static_cast<size_t>(r)]) {
      w->rowsSeen[static_cast<size_t>(r)] = true;
      --w->rowsLeft;
    }
  }
}

// A PNG ends with its IEND chunk; without it the file was cut short.
bool pngHasEnd(std::string_view b) {
  size_t at = 8;
  while (b.size() - at >= 12) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
    const uint64_t len = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
    if (std::string_view(b.data() + at + 4, 4) == "IEND") return true;
    if (len > b.size() - at - 12) return false;
    at += 12 + static_cast<size_t>(len);
  }
  return false;
}

// What a JPEG's markers say: whether its EOI marker is there (without it
// the file was cut short; for a progressive one possibly after a first
// blurry scan that already covers every row), how many bytes of coded data
// its scans hold, and the fewest 8 x 8 blocks any of its components has.
struct JpegShape {
  bool ends = false;
  int64_t width = 0, height = 0;
  uint64_t codedBytes = 0;
  uint64_t fewestBlocks = 0;
};

JpegShape jpegShape(std::string_view b) {
  JpegShape out;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  const size_t n = b.size();
  size_t at = 2;  // after SOI
  while (at < n) {
    if (p[at] != 0xff) return out;
    while (at < n && p[at] == 0xff) ++at;  // fill bytes
    if (at >= n) return out;
    const uint8_t marker = p[at++];
    if (marker == 0xd9) {
      out.ends = true;
      return out;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;  // no length
    if (n - at < 2) return out;
    const size_t len = (size_t{p[at]} << 8) | p[at + 1];
    if (len < 2 || len > n - at) return out;
    // A frame header (SOF0-3, 5-7, 9-11, 13-15): its size and sampling.
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame && len >= 8 && out.fewestBlocks == 0) {
      const uint64_t h = (uint64_t{p[at + 3]} << 8) | p[at + 4], w = (uint64_t{p[at + 5]} << 8) | p[at + 6];
      const size_t comps = p[at + 7];
      unsigned hMax = 1, vMax = 1;
      for (size_t c = 0; c < comps && 8 + 3 * c + 2 < len; ++c) {
        hMax = std::max(hMax, static_cast<unsigned>(p[at + 9 + 3 * c] >> 4));
        vMax = std::max(vMax, static_cast<unsigned>(p[at + 9 + 3 * c] & 15));
      }
      for (size_t c = 0; c < comps && 8 + 3 * c + 2 < len; ++c) {
        const unsigned hs = std::max(1u, static_cast<unsigned>(p[at + 9 + 3 * c] >> 4));
        const unsigned vs = std::max(1u, static_cast<unsigned>(p[at + 9 + 3 * c] & 15));
        const uint64_t blocks = ((w * hs + 8 * hMax - 1) / (8 * hMax)) * ((h * vs + 8 * vMax - 1) / (8 * vMax));
        if (out.fewestBlocks == 0 || blocks < out.fewestBlocks) out.fewestBlocks = blocks;
      }
      out.width = static_cast<int64_t>(w), out.height = static_cast<int64_t>(h);
    }
    at += len;
    if (marker != 0xda) continue;
    // Coded data runs to the next marker that is neither a stuffed zero nor
    // a restart.
    const size_t from = at;
    while (at + 1 < n && !(p[at] == 0xff && p[at + 1] != 0 && !(p[at + 1] >= 0xd0 && p[at + 1] <= 0xd7))) ++at;
    out.codedBytes += at - from;
    if (at + 1 >= n) return out;
  }
  return out;
}

Error tooLargeError(int64_t w, int64_t h) {
  const std::string size = std::to_string(w) + " x " + std::to_string(h);
  const std::string most = std::to_string(kMaxPicturePixels);
  if (Lang() == "en") return Error("image: picture too large (" + size + " pixels; printing uses at most " + most + ")");
  return Error("图片太大（" + size + " 像素，打印最多使用 " + most + " 像素）");
}

// rowsMissing 0: every row came, but the file stops before its end; -1: a
// GIF's first frame leaves part of its screen empty; -2: the data is too
// little for that many pixels.
Error incompleteError(int64_t w, int64_t h, int64_t rowsMissing) {
  const std::string size = std::to_string(w) + " x " + std::to_string(h);
  const std::string rows = std::to_string(rowsMissing);
  if (Lang() == "en") {
    const std::string why = rowsMissing > 0    ? rows + " rows missing"
                            : rowsMissing == 0 ? "the file ends early"
                            : rowsMissing == -1 ? "the first frame does not cover it"
                                                : "too little data for them";
    return Error("image: picture data incomplete (" + size + " pixels declared; " + why + ")");
  }
  const std::string why = rowsMissing > 0    ? "缺少 " + rows + " 行"
                          : rowsMissing == 0 ? "文件提前结束"
                          : rowsMissing == -1 ? "第一帧未覆盖整幅图片"
                                              : "数据不足";
  return Error("图片数据不完整（声明 " + size + " 像素，" + why + "）");
}

// The BMP loader reserves what the header's sizes say before it checks
// them (the info header's length, the pixels' offset, the palette, a row):
// they are checked here against the file and the picture bound first.
Error bmpHeaderCheck(std::string_view b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  const Error bad("bmp: invalid format");
  if (b.size() < 26) return bad;
  const uint32_t headerSize = get32(p + 14);
  // The longest info header there is has 124 bytes; pixels start inside the file.
  if (headerSize < 12 || headerSize > 124 || get32(p + 10) > b.size()) return bad;
  int64_t w = 0, h = 0;
  if (headerSize == 12) {
    w = get16(p + 18), h = get16(p + 20);
  } else {
    w = static_cast<int32_t>(get32(p + 18)), h = static_cast<int32_t>(get32(p + 22));
  }
  w = w < 0 ? -w : w, h = h < 0 ? -h : h;
  if (w * h > kMaxPicturePixels || w > kMaxPicturePixels || h > kMaxPicturePixels) return tooLargeError(w, h);
  // A palette has at most 256 entries.
  if (headerSize >= 40 && b.size() >= 50 && get32(p + 46) > 256) return bad;
  return Error();
}

// Sub-blocks of a GIF (a length byte, then that many bytes, until 0) from
// `at`; `data` gets their bytes when given. False when the file ends first.
bool gifSubBlocks(std::string_view b, size_t& at, std::string* data) {
  while (at < b.size()) {
    const size_t n = static_cast<uint8_t>(b[at++]);
    if (n == 0) return true;
    if (n > b.size() - at) return false;
    if (data) data->append(b.data() + at, n);
    at += n;
  }
  return false;
}

// How many pixels a GIF frame's LZW data yields, counted by string lengths
// alone (nothing is decoded); stops once `needed` are there.
int64_t gifLzwPixels(std::string_view data, int minCodeSize, int64_t needed) {
  const int clear = 1 << minCodeSize, eoi = clear + 1;
  std::vector<uint16_t> lens(4096, 1);
  int next = clear + 2, codeSize = minCodeSize + 1, prev = -1;
  int64_t total = 0;
  uint32_t bits = 0;
  int have = 0;
  for (size_t at = 0; total < needed;) {
    while (have < codeSize && at < data.size()) {
      bits |= static_cast<uint32_t>(static_cast<uint8_t>(data[at++])) << have;
      have += 8;
    }
    if (have < codeSize) break;
    const int code = static_cast<int>(bits & ((1u << codeSize) - 1));
    bits >>= codeSize;
    have -= codeSize;
    if (code == clear) {
      next = clear + 2, codeSize = minCodeSize + 1, prev = -1;
      continue;
    }
    if (code == eoi) break;
    if (prev < 0) {
      if (code >= clear) break;
      total += 1;
      prev = code;
      continue;
    }
    int64_t len = 0;
    if (code < next) {
      len = lens[static_cast<size_t>(code)];
    } else if (code == next) {
      len = lens[static_cast<size_t>(prev)] + 1;
    } else {
      break;
    }
    total += len;
    if (next < 4096) {
      lens[static_cast<size_t>(next)] = static_cast<uint16_t>(std::min<int>(lens[static_cast<size_t>(prev)] + 1, 4096));
      if (++next == (1 << codeSize) && codeSize < 12) ++codeSize;
    }
    prev = code;
  }
  return total;
}

// The GIF loader lays the first frame on a screen as large as the header
// says and fills the rest, and fills a frame whose data ends early: a few
// bytes would make a picture of many megabytes. The first frame must cover
// the screen and its data must hold its pixels.
Error gifCheck(std::string_view b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  const Error bad("gif: invalid format");
  if (b.size() < 13) return bad;
  const int64_t w = get16(p + 6), h = get16(p + 8);
  if (w * h > kMaxPicturePixels) return tooLargeError(w, h);
  size_t at = 13;
  if (p[10] & 0x80) at += 3u * (1u << ((p[10] & 7) + 1));
  while (at < b.size()) {
    const uint8_t kind = p[at++];
    if (kind == 0x21) {
      if (++at > b.size() || !gifSubBlocks(b, at, nullptr)) return incompleteError(w, h, h);
      continue;
    }
    if (kind != 0x2c) return bad;
    if (b.size() - at < 10) return incompleteError(w, h, h);
    const int64_t fx = get16(p + at), fy = get16(p + at + 2), fw = get16(p + at + 4), fh = get16(p + at + 6);
    const uint8_t flags = p[at + 8];
    at += 9;
    if (flags & 0x80) at += 3u * (1u << ((flags & 7) + 1));
    if (at >= b.size()) return incompleteError(w, h, h);
    const int minCodeSize = p[at++];
    if (minCodeSize < 1 || minCodeSize > 11) return bad;
    if (fx != 0 || fy != 0 || fw < w || fh < h) return incompleteError(w, h, -1);
    std::string data;
    gifSubBlocks(b, at, &data);
    const int64_t needed = fw * h;
    const int64_t got = gifLzwPixels(data, minCodeSize, needed);
    if (got < needed) return incompleteError(w, h, fw > 0 ? (needed - got + fw - 1) / fw : h);
    return Error();
  }
  return incompleteError(w, h, h);
}

}  // namespace

Result<Image> DecodeImage(std::string_view bytes) {
  const char* type = loaderFor(bytes);
  if (!type) return Error("image: unknown format");
  if (std::string_view(type) == "bmp") {
    if (Error e = bmpHeaderCheck(bytes)) return e;
  }
  if (std::string_view(type) == "gif") {
    if (Error e = gifCheck(bytes)) return e;
  }
  if (std::string_view(type) == "jpeg") {
    // Every block of every component costs its scans a bit at least (its
    // DC code); the decoder fills in blocks whose data is not there.
    const JpegShape j = jpegShape(bytes);
    if (!j.ends) return incompleteError(j.width, j.height, 0);
    if (j.codedBytes * 8 < j.fewestBlocks) return incompleteError(j.width, j.height, -2);
  }
  GError* gerr = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &gerr);
  if (!loader) {
    Error e(gerr ? gerr->message : "image: unknown format");
    if (gerr) g_error_free(gerr);
    return e;
  }
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> hold(loader, g_object_unref);
  LoadWatch watch;
  watch.loader = loader;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &watch);
  g_signal_connect(loader, "area-updated", G_CALLBACK(onAreaUpdated), &watch);
  bool ok = true;
  for (size_t at = 0; ok && !watch.tooLarge && at < bytes.size(); at += kFeedBytes) {
    const size_t n = std::min(kFeedBytes, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &gerr);
  }
  if (watch.tooLarge) {
    gdk_pixbuf_loader_close(loader, nullptr);
    if (gerr) g_error_free(gerr);
    return tooLargeError(watch.width, watch.height);
  }
  // Close even after a write error, so the loader does not complain when freed.
  GError* closeErr = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader, ok ? &closeErr : nullptr);
  if (!ok || !closed) {
    GError* e = gerr ? gerr : closeErr;
    Error out(e ? e->message : "image: decoding failed");
    if (gerr) g_error_free(gerr);
    if (closeErr) g_error_free(closeErr);
    return out;
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pb) return Error("image: decoding failed");
  // Loaders fill in what a cut file lacks; a picture is printed whole or not
  // at all.
  if (watch.rowsLeft > 0) return incompleteError(watch.width, watch.height, watch.rowsLeft);
  if (std::string_view(type) == "png" && !pngHasEnd(bytes)) return incompleteError(watch.width, watch.height, 0);


  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int n = gdk_pixbuf_get_n_channels(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const int rowstride = gdk_pixbuf_get_rowstride(pb);
  const guchar* src = gdk_pixbuf_read_pixels(pb);
  Image img;
  try {
    img = Image(w, h, PixelFormat::Rgba32);
  } catch (const std::bad_alloc&) {
    return Error("image: not enough memory for " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
  }
  for (int y = 0; y < h; ++y) {
    const guchar* s = src + static_cast<size_t>(y) * static_cast<size_t>(rowstride);
    uint8_t* d = img.row(y);
    for (int x = 0; x < w; ++x, s += n, d += 4) {
      if (alpha) {
        const unsigned a = s[3];
        for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * a + 255u * (255u - a) + 127u) / 255u);
      } else {
        d[0] = s[0], d[1] = s[1], d[2] = s[2];
      }
      d[3] = 255;
    }
  }
  return img;
}

Error SaveBmp(const Image& img, const std::string& path) {
  const bool gray = img.format() == PixelFormat::Gray8;
  const uint32_t bpp = gray ? 8 : 24;
  const uint32_t rowBytes = ((static_cast<uint32_t>(img.width()) * bpp / 8) + 3u) & ~3u;
  const uint32_t paletteBytes = gray ? 1024 : 0;
  const uint32_t offset = 14 + 40 + paletteBytes;
  const uint64_t fileSize = offset + static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(img.height());
  if (fileSize > 0xffffffffu) return Error("bmp: image too large");

  std::vector<uint8_t> head(offset, 0);
  head[0] = 'B', head[1] = 'M';
  put32(head, 2, static_cast<uint32_t>(fileSize));
  put32(head, 10, offset);
  put32(head, 14, 40);
  put32(head, 18, static_cast<uint32_t>(img.width()));
  put32(head, 22, static_cast<uint32_t>(img.height()));  // bottom-up rows
  put16(head, 26, 1);
  put16(head, 28, bpp);
  put32(head, 34, rowBytes * static_cast<uint32_t>(img.height()));
  if (gray) {
    put32(head, 46, 256);
    for (uint32_t i = 0; i < 256; ++i) {
      head[54 + i * 4] = head[55 + i * 4] = head[56 + i * 4] = static_cast<uint8_t>(i);
    }
  }

  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Error::fromErrno("open " + path, errno);
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  std::vector<uint8_t> line(rowBytes, 0);
  for (int y = img.height() - 1; ok && y >= 0; --y) {
    const uint8_t* s = img.row(y);
    if (gray) {
      std::memcpy(line.data(), s, static_cast<size_t>(img.width()));
    } else {
      uint8_t* d = line.data();
      for (int x = 0; x < img.width(); ++x, s += 4, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
    ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  int werr = ok ? 0 : errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    werr = errno;
  }
  if (!ok) return Error::fromErrno("write " + path, werr);
  return Error();
}

Result<Image> LoadBmp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::fromErrno("open " + path, errno);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodeBmp(data);
}

Result<Image> DecodeBmp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const Error bad("bmp: invalid format");
  if (bytes.size() < 54 || data[0] != 'B' || data[1] != 'M') return bad;
  const uint32_t offset = get32(&data[10]);
  const uint32_t headerSize = get32(&data[14]);
  const int32_t width = static_cast<int32_t>(get32(&data[18]));
  const int32_t signedHeight = static_cast<int32_t>(get32(&data[22]));
  const uint32_t bpp = get16(&data[28]);
  const uint32_t compression = get32(&data[30]);
  uint32_t colours = get32(&data[46]);
  const bool topDown = signedHeight < 0;
  // The most negative height has no positive counterpart; it is refused below.
  const int32_t height = topDown ? (signedHeight == INT32_MIN ? INT32_MAX : -signedHeight) : signedHeight;
  if (headerSize < 40 || width <= 0 || height <= 0 || width > 1 << 20 || height > 1 << 20) return bad;
  if (!(compression == 0 || (compression == 3 && bpp == 32))) return bad;
  if (bpp != 8 && bpp != 24 && bpp != 32) return bad;
  const uint64_t rowBytes = ((static_cast<uint64_t>(width) * bpp / 8) + 3u) & ~uint64_t{3};
  if (offset > bytes.size() || bytes.size() - offset < rowBytes * static_cast<uint64_t>(height)) return bad;

  std::vector<uint8_t> palette;  // BGRA quads
  bool grayPalette = false;
  if (bpp == 8) {
    if (colours == 0 || colours > 256) colours = 256;
    const size_t at = 14 + headerSize;
    if (at + colours * 4 > offset) return bad;
    palette.assign(data + at, data + at + colours * 4);
    palette.resize(1024, 0);
    grayPalette = true;
    for (uint32_t i = 0; i < colours; ++i) {
      const uint8_t* q = &palette[i * 4];
      if (q[0] != i || q[1] != i || q[2] != i) grayPalette = false;
    }
  }

  Image img(width, height, grayPalette ? PixelFormat::Gray8 : PixelFormat::Rgba32);
  for (int32_t r = 0; r < height; ++r) {
    const uint8_t* s = &data[offset + static_cast<size_t>(r) * rowBytes];
    uint8_t* d = img.row(topDown ? r : height - 1 - r);
    if (grayPalette) {
      std::memcpy(d, s, static_cast<size_t>(width));
      continue;
    }
    for (int32_t x = 0; x < width; ++x, d += 4) {
      if (bpp == 8) {
        const uint8_t* q = &palette[static_cast<size_t>(s[x]) * 4];
        d[0] = q[2], d[1] = q[1], d[2] = q[0];
      } else {
        const uint8_t* p = s + static_cast<size_t>(x) * (bpp / 8);
        d[0] = p[2], d[1] = p[1], d[2] = p[0];
      }
      d[3] = 255;
    }
  }
  return img;
}

}  // namespace tessaly::printing
