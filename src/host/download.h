#pragma once
// HTTP downloads on libcurl: into a file with progress, a plain save, and
// the driver download whose failure signal is a single blank.
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace tessaly::host {

using ProgressCb = std::function<void(int64_t total, int64_t wrote)>;

// Progress of one download. Total is the Content-Length, -1 when the server
// sent none; with a callback set, a Total of 0 follows the bytes written.
struct WriteCounter {
  int64_t Total = 0;
  int64_t Wrote = 0;
  ProgressCb UpdateCb;

  void add(int64_t n);
};

// GET url into dir/name (dir empty: a new "download<digits>" folder under the
// system temporary directory; name empty: the URL after its last "/"). A
// status other than 200 gives an empty path and the status code as the error.
Result<std::string> Download(const std::string& url, const std::string& dir, const std::string& name,
                             const ProgressCb& progress);
// GET url and save whatever body arrives at path (status not looked at).
Error DownloadFile(const std::string& url, const std::string& path);
// Downloads into a new temporary file named stem (or "driver.7z") plus
// digits; returns its path, or " " on failure (also on an MD5 mismatch when
// an MD5 is expected).
std::string DownloadDriver(const std::string& url, const std::string& stem, const std::string& md5);

struct HttpResponse {
  long status = 0;
  std::string body;
  Error err;  // transport or read error only
};
// A GET with the default client rules (redirects followed, no time-out); a
// body longer than maxBytes ends it with an error.
HttpResponse HttpGet(const std::string& url, size_t maxBytes = 4u << 20);

// Creates a new file (or folder when `dir`) under `parent` named prefix plus
// random decimal digits; returns its path.
Result<std::string> CreateTempNamed(const std::string& parent, const std::string& prefix, bool dir);

}  // namespace tessaly::host
