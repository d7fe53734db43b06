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

// Every download here is https only, first request and redirects, with the
// server's certificate verified (host/download_trust.h).

// GET url into dir/name (dir empty: a new "download<digits>" folder under the
// system temporary directory; name empty: the URL after its last "/"). A
// status other than 200 gives an empty path and the status code as the error.
Result<std::string> Download(const std::string& url, const std::string& dir, const std::string& name,
                             const ProgressCb& progress);
// GET url and save the body at path. An answer other than 2xx fails with
// "HTTP NNN" and saves nothing; the file is made once a 2xx body starts.
Error DownloadFile(const std::string& url, const std::string& path);

// Why a driver download failed, as the page tells its causes apart.
enum class DownloadCause { None, HttpStatus, ChecksumMismatch, Unreachable, Certificate, NeedsHttps, LocalFile };
// The message's lead for a cause: "checksum mismatch", "server unreachable",
// "certificate not trusted", "driver downloads need https or a checksum",
// "cannot save the download"; empty for HttpStatus, whose "HTTP NNN" leads.
std::string DownloadCauseText(DownloadCause cause);

struct DriverDownload {
  std::string path;  // the file, or " " on failure
  std::string msg;   // on failure: "CAUSE: detail" (or "HTTP NNN: detail")
  DownloadCause cause = DownloadCause::None;
};
// Downloads into a new temporary file named stem (or "driver.7z") plus
// digits. https only, unless an MD5 is given: then plain http is accepted
// too, since the file must hash to it. Any failure, the MD5 mismatch
// included, leaves no file behind.
DriverDownload DownloadDriverWithCause(const std::string& url, const std::string& stem, const std::string& md5);
// The same, answering only the path or " ".
std::string DownloadDriver(const std::string& url, const std::string& stem, const std::string& md5);

struct HttpResponse {
  long status = 0;
  std::string body;
  Error err;  // transport or read error only
};
// A GET with the default client rules (https, redirects followed, no time-out);
// a body longer than maxBytes ends it with an error.
HttpResponse HttpGet(const std::string& url, size_t maxBytes = 4u << 20);

// Creates a new file (or folder when `dir`) under `parent` named prefix plus
// random decimal digits; returns its path.
Result<std::string> CreateTempNamed(const std::string& parent, const std::string& prefix, bool dir);

}  // namespace tessaly::host
