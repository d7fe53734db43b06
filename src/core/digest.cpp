/*
 * Computes MD5 digests through GLib's checksum object and converts between bytes and padded
 * standard Base64. Md5Stream owns one GChecksum for its whole life; Md5sum and Md5sumFile feed it
 * in one piece or in 64 KiB chunks and read the hex digest once at the end. The decoder builds its
 * reverse lookup table from the same alphabet the encoder uses.
 */
#include "core/digest.h"

#include <glib.h>

#include <array>
#include <cerrno>
#include <fstream>

namespace tessaly {

Md5Stream::Md5Stream() : checksum_(g_checksum_new(G_CHECKSUM_MD5)) {}
Md5Stream::~Md5Stream() { g_checksum_free(static_cast<GChecksum*>(checksum_)); }

void Md5Stream::update(std::string_view bytes) {
  g_checksum_update(static_cast<GChecksum*>(checksum_), reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
}

// GLib closes the checksum once its string is read, so update must not follow hexDigest on the
// same stream.
std::string Md5Stream::hexDigest() { return g_checksum_get_string(static_cast<GChecksum*>(checksum_)); }

std::string Md5sum(std::string_view bytes) {
  Md5Stream s;
  s.update(bytes);
  return s.hexDigest();
}

Result<std::string> Md5sumFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::fromErrno("open " + path, errno);
  Md5Stream s;
  std::array<char, 65536> buf{};
  // A short final read sets the fail state but still reports its byte count, so the tail is hashed
  // before the loop ends; bad() then tells a real read error apart from reaching end of file.
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) s.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return Error("read " + path + ": input/output error");
  return s.hexDigest();
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Four output characters per started group of three bytes, e.g. 4 input bytes reserve (6/3)*4 =
  // 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte gives 12 bits, two characters and two pads; two leftover bytes give 18 bits,
  // three characters and one pad.
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    // Every byte outside the alphabet, '=' included, stays -1 and is rejected below.
    for (int k = 0; k < 64; ++k) t[static_cast<uint8_t>(kAlphabet[k])] = static_cast<int8_t>(k);
    return t;
  }();
  // Line breaks are skipped, as standard decoders do.
  std::string clean;
  clean.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return Error("illegal base64 data at input byte " + std::to_string(clean.size()));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + static_cast<size_t>(k)];
      bool last = i + 4 == clean.size();
      // '=' counts as padding only in the third or fourth place of the last group; after the first
      // pad any non-pad character fails, so "ab=c" is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || table[static_cast<uint8_t>(c)] < 0)
        return Error("illegal base64 data at input byte " + std::to_string(i + static_cast<size_t>(k)));
      v[k] = table[static_cast<uint8_t>(c)];
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace tessaly
