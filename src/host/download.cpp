/*
 * Runs single HTTP GETs through libcurl and streams each body into a per-call sink callback, which
 * can inspect the response status before taking bytes and can stop the transfer by returning
 * false. The shared get helper applies the trust settings, follows at most ten redirects, and
 * turns a curl failure into an Error unless the sink itself stopped the transfer. Download writes
 * into a file and reports progress, while saveTo and DownloadFile create the file only once a 2xx
 * answer starts. DownloadDriverWithCause adds a scheme check, a temporary name, MD5 verification
 * and removal of the file on failure; HttpGet keeps a capped body in memory.
 */
#include "host/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>

#include "core/digest.h"
#include "core/logger.h"
#include "host/curl_global.h"
#include "host/download_trust.h"
#include "host/temp_dir.h"

namespace tessaly::host {

namespace {

// One GET whose body goes to `sink`; the sink sees the easy handle so it can
// look at the status before taking the first bytes. A false from the sink
// stops the transfer.
using Sink = std::function<bool(CURL*, const char*, size_t)>;

// Handed to curl as the write data so onBody can reach both the sink and the handle; sinkFailed
// separates a sink refusal from a network failure, since both end the transfer with a curl error.
struct Transfer {
  CURL* easy;
  Sink* sink;
  bool sinkFailed = false;
};

// Any return value other than size*n makes curl abort with a write error, so returning 0 is how a
// false from the sink stops the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!(*t->sink)(t->easy, data, size * n)) {
    t->sinkFailed = true;
    return 0;
  }
  return size * n;
}

// status and contentLength are read after the transfer whatever its outcome; status stays 0 when
// no response arrived and contentLength stays -1 when no length was sent.
struct GetResult {
  long status = 0;
  int64_t contentLength = -1;
  CURLcode code = CURLE_OK;
  Error err;
  bool sinkFailed = false;
};

GetResult get(const std::string& url, Sink sink, bool allowHttp) {
  EnsureCurlGlobalInit();
  GetResult r;
  CURL* easy = curl_easy_init();
  if (!easy) {
    r.err = Error("curl_easy_init failed");
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  // t lives on this stack frame, and curl uses it only while curl_easy_perform runs.
  Transfer t{easy, &sink};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Applied before the transfer starts, so the protocol limits cover every redirect as well as the
  // first request.
  ApplyDownloadTrust(easy, allowHttp);
  // Stops libcurl from using signals for its time-outs, which matters when several threads
  // download at once.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "tessaly");
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
  curl_off_t len = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  r.contentLength = len;
  r.sinkFailed = t.sinkFailed;
  r.code = rc;
  // A sink refusal is not made into an error here; callers learn the reason from sinkFailed, the
  // status, or their own write error.
  if (rc != CURLE_OK && !t.sinkFailed) {
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    // This code also comes back when a redirect leads to a protocol outside the allowed list, for
    // example from https to http.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) why = "only https is allowed here: " + why;
    r.err = Error("Get \"" + url + "\": " + why,
                  rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Generic);
  }
  curl_easy_cleanup(easy);
  return r;
}

// Owns one file descriptor; the destructor closes it if the caller has not, and a second close
// does nothing.
class FileOut {
 public:
  ~FileOut() { close(); }
  Error open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Error::fromErrno("open " + path, errno);
    return {};
  }
  bool isOpen() const { return fd_ >= 0; }
  // Loops because write may accept fewer bytes than it was given; a call interrupted by a signal
  // is simply retried.
  Error write(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno("write", errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  Error close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // fd_ is cleared before the result is reported, so a failed close is never repeated on a
    // descriptor number that may already be reused.
    fd_ = -1;
    return rc == 0 ? Error() : Error::fromErrno("close", errno);
  }

 private:
  int fd_ = -1;
};

// Lower-cases any text, not only hex digits; it is also used for case-insensitive URL prefixes.
std::string lowerHex(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// A Total of 0 with a callback set means no length is known, so Total follows Wrote: after 4096
// bytes the callback gets (4096, 4096). A Total of -1 is passed on unchanged.
void WriteCounter::add(int64_t n) {
  Wrote += n;
  if (UpdateCb) {
    if (Total == 0) Total = Wrote;
    UpdateCb(Total, Wrote);
  }
}

Result<std::string> CreateTempNamed(const std::string& parent, const std::string& prefix, bool dir) {
  // A slash in the prefix would place the new entry outside parent.
  if (prefix.find('/') != std::string::npos) return Error("pattern contains path separator");
  static std::mutex mu;
  // Shared by every caller; the mutex guards only the drawing of a number, and the file system
  // call then runs without the lock.
  static std::mt19937 rng{std::random_device{}()};
  // Only EEXIST leads to another try; any other error ends the search at once, and 10000
  // collisions give up.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t n;
    {
      std::lock_guard lock(mu);
      n = rng();
    }
    std::string path = (std::filesystem::path(parent) / (prefix + std::to_string(n))).string();
    if (dir) {
      if (::mkdir(path.c_str(), 0700) == 0) return path;
    } else {
      // O_EXCL makes the call fail with EEXIST when the name is taken, so two callers never
      // receive the same file.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        return path;
      }
    }
    if (errno != EEXIST) return Error::fromErrno((dir ? "mkdir " : "open ") + path, errno);
  }
  return Error("could not find a free temporary name under " + parent);
}

Result<std::string> Download(const std::string& url, const std::string& dirIn, const std::string& nameIn,
                             const ProgressCb& progress) {
  std::string dir = dirIn;
  if (dir.empty()) {
    auto made = CreateTempNamed(SystemTempDir(), "download", true);
    if (made.err) return made.err;
    dir = made.value;
  }
  std::string name = nameIn;
  if (name.empty()) name = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
  std::string path = (std::filesystem::path(dir) / name).lexically_normal().string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the file is created

  FileOut file;
  if (Error e = file.open(path)) return {path, e};
  // Total starts at 0 and is replaced by the Content-Length when the first body bytes of a 200
  // answer arrive.
  WriteCounter counter{.Total = 0, .Wrote = 0, .UpdateCb = progress};
  bool counterReady = false;
  Error writeErr;
  auto r = get(
      url,
      [&](CURL* easy, const char* data, size_t n) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // Any status other than 200 stops the transfer at its first body bytes, so none of that
        // body reaches the file.
        if (status != 200) return false;
        // The length is read once, at the first chunk, when the headers are complete.
        if (!counterReady) {
          curl_off_t len = -1;
          curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
          counter.Total = len;
          counterReady = true;
        }
        if ((writeErr = file.write(data, n))) return false;
        counter.add(static_cast<int64_t>(n));
        return true;
      },
      false);
  // Closed before the checks, so the descriptor is released on every return path.
  Error closeErr = file.close();
  if (r.err) return {path, r.err};
  // A non-200 answer, e.g. 404, gives just "404" as the error text and no path.
  if (r.status != 200) return Error(std::to_string(r.status));
  if (writeErr) return {path, writeErr};
  if (closeErr) return {path, closeErr};
  return path;
}

namespace {

// One GET saved at `path`, with the cause of a failure for the page.
struct Saved {
  Error err;
  DownloadCause cause = DownloadCause::None;
};

// The sink rejects any status outside 200..299 before opening the file, so the body of a 404
// answer never creates one.
Saved saveTo(const std::string& url, const std::string& path, bool allowHttp) {
  FileOut file;
  Error openErr, writeErr;
  // The file is made once a 2xx answer starts, so a failure before it leaves
  // no file behind; any other answer's body is not saved.
  auto r = get(
      url,
      [&](CURL* easy, const char* data, size_t n) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return false;
        // The file is opened at the first accepted chunk; an open failure is kept and stops the
        // transfer.
        if (!file.isOpen() && (openErr = file.open(path))) return false;
        if ((writeErr = file.write(data, n))) return false;
        return true;
      },
      allowHttp);
  // openErr is checked first because a sink refusal leaves r.err empty, so only these saved errors
  // tell why the transfer stopped.
  if (openErr) return {openErr, DownloadCause::LocalFile};
  if (r.err) {
    if (r.code == CURLE_UNSUPPORTED_PROTOCOL) return {r.err, DownloadCause::NeedsHttps};
    if (IsCertificateFailure(r.code)) return {r.err, DownloadCause::Certificate};
    return {r.err, DownloadCause::Unreachable};
  }
  if (r.status < 200 || r.status > 299) return {Error("HTTP " + std::to_string(r.status)), DownloadCause::HttpStatus};
  if (writeErr) return {writeErr, DownloadCause::LocalFile};
  // A 2xx answer with an empty body never calls the sink, so the empty file is made here; a 204
  // answer, for example, gives a zero-byte file.
  if (!file.isOpen())
    if (Error e = file.open(path)) return {e, DownloadCause::LocalFile};
  if (Error e = file.close()) return {e, DownloadCause::LocalFile};
  return {};
}

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && lowerHex(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

// Always https only, because no checksum is available here to admit http.
Error DownloadFile(const std::string& url, const std::string& path) { return saveTo(url, path, false).err; }

std::string DownloadCauseText(DownloadCause cause) {
  switch (cause) {
    case DownloadCause::None:
      return "";
    case DownloadCause::HttpStatus:
      return "";  // the status itself ("HTTP 404") leads the message
    case DownloadCause::ChecksumMismatch:
      return "checksum mismatch";
    case DownloadCause::Unreachable:
      return "server unreachable";
    case DownloadCause::Certificate:
      return "certificate not trusted";
    case DownloadCause::NeedsHttps:
      return "driver downloads need https or a checksum";
    case DownloadCause::LocalFile:
      return "cannot save the download";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

DriverDownload DownloadDriverWithCause(const std::string& url, const std::string& stem, const std::string& md5) {
  DriverDownload out;
  auto fail = [&](DownloadCause cause, const Error& e) {
    std::string lead = DownloadCauseText(cause);
    out.path = " ";
    out.cause = cause;
    out.msg = lead.empty() ? e.text() + ": " + url : lead + ": " + e.text();
    logLine("download driver fail", out.msg);
    return out;
  };
  // Plain http is taken only for a file whose checksum the page knows: the
  // bytes are then what the page asked for, whoever carried them.
  const bool allowHttp = !md5.empty();
  if (!startsWithNoCase(url, "https://") && !(allowHttp && startsWithNoCase(url, "http://")))
    return fail(DownloadCause::NeedsHttps, Error(url));
  // CreateTempNamed already makes the empty file with mode 0600; saveTo then truncates it and
  // fills it.
  auto made = CreateTempNamed(SystemTempDir(), stem.empty() ? "driver.7z" : stem, false);
  if (made.err) return fail(DownloadCause::LocalFile, made.err);
  const std::string& path = made.value;
  logLine("download for url, filepath", url, path);
  auto removeFile = [&] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };
  Saved saved = saveTo(url, path, allowHttp);
  if (saved.err) {
    removeFile();
    return fail(saved.cause, saved.err);
  }
  // The archive is unpacked and installed next: a wrong file must not get there.
  if (!md5.empty()) {
    auto sum = Md5sumFile(path);
    // Both sides are lowered so that an upper-case MD5 from the page still matches; a failure to
    // hash also removes the file.
    if (sum.err || lowerHex(sum.value) != lowerHex(md5)) {
      removeFile();
      if (sum.err) return fail(DownloadCause::LocalFile, sum.err);
      return fail(DownloadCause::ChecksumMismatch, Error("want " + md5 + " got " + sum.value));
    }
  }
  out.path = path;
  return out;
}

// Drops msg and cause, so callers see only the path or " ".
std::string DownloadDriver(const std::string& url, const std::string& stem, const std::string& md5) {
  return DownloadDriverWithCause(url, stem, md5).path;
}

HttpResponse HttpGet(const std::string& url, size_t maxBytes) {
  HttpResponse out;
  bool tooLong = false;
  auto r = get(
      url,
      [&](CURL*, const char* data, size_t n) {
        // Written as a subtraction so the sum cannot overflow; the body never exceeds maxBytes, so
        // the right side is the room left. With maxBytes 10 and 8 bytes stored, a 3-byte chunk is
        // refused.
        if (n > maxBytes - out.body.size()) {
          tooLong = true;
          return false;
        }
        out.body.append(data, n);
        return true;
      },
      false);
  out.status = r.status;
  // The size error replaces r.err, which is empty in that case because get does not turn a sink
  // refusal into an error.
  out.err = tooLong ? Error("Get \"" + url + "\": answer longer than " + std::to_string(maxBytes) + " bytes") : r.err;
  return out;
}

}  // namespace tessaly::host
