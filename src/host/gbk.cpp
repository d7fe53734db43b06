/*
 * Converts text between GBK and UTF-8 with iconv, collecting the output in 4096-byte chunks.
 * GBK-to-UTF-8 replaces bad input and goes on, while UTF-8-to-GBK stops at the first character it
 * cannot convert.
 */
#include "host/gbk.h"

#include <iconv.h>

#include <cerrno>

namespace tessaly::host {

namespace {

enum class OnBad { Replace, Fail };

Result<std::string> convert(std::string_view in, const char* to, const char* from, OnBad onBad) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Error::fromErrno(std::string("iconv_open ") + from, errno);
  std::string out;
  char buf[4096];
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  Error err;
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    // iconv advances src and dst, and whatever it wrote is appended before its result is judged,
    // so a chunk that filled the buffer (E2BIG) loses nothing and the loop simply resumes.
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (onBad == OnBad::Fail) {
      err = Error("encoding: rune not supported by encoding.");
      break;
    }
    // Invalid or cut-off input: one replacement character, then go on.
    out += "\xEF\xBF\xBD";
    ++src;
    --srcLeft;
  }
  iconv_close(cd);
  if (err) return err;
  return out;
}

}  // namespace

Result<std::string> GbkToUtf8(std::string_view gbk) { return convert(gbk, "UTF-8", "GBK", OnBad::Replace); }

Result<std::string> Utf8ToGbk(std::string_view utf8) { return convert(utf8, "GBK", "UTF-8", OnBad::Fail); }

}  // namespace tessaly::host
