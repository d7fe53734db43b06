#include "net/tls_client.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

namespace tessaly::net {

namespace {

// Loaded trust stores, shared by every session (GnuTLS allows that once they are set up).
class Credentials {
 public:
  explicit Credentials(gnutls_certificate_credentials_t c) : c_(c) {}
  ~Credentials() { gnutls_certificate_free_credentials(c_); }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  gnutls_certificate_credentials_t get() const { return c_; }

 private:
  gnutls_certificate_credentials_t c_;
};

// One store per CA file (and one for the system's), loaded again when the file changes.
Result<std::shared_ptr<Credentials>> credentialsFor(const std::string& caFile) {
  static std::mutex mu;
  static std::map<std::string, std::pair<int64_t, std::shared_ptr<Credentials>>> cache;
  int64_t stamp = 0;
  if (!caFile.empty()) {
    struct stat st {};
    if (::stat(caFile.c_str(), &st) != 0) return Error::fromErrno("tls: CA file " + caFile, errno);
    stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  std::lock_guard lock(mu);
  if (auto it = cache.find(caFile); it != cache.end() && it->second.first == stamp) return it->second.second;
  gnutls_certificate_credentials_t c = nullptr;
  if (gnutls_certificate_allocate_credentials(&c) < 0) return Error("tls: cannot allocate credentials");
  auto creds = std::make_shared<Credentials>(c);
  int n = caFile.empty() ? gnutls_certificate_set_x509_system_trust(c)
                         : gnutls_certificate_set_x509_trust_file(c, caFile.c_str(), GNUTLS_X509_FMT_PEM);
  if (n <= 0) {
    std::string what = caFile.empty() ? "the system trust store" : "CA file " + caFile;
    return Error("tls: no certificate authority loaded from " + what + (n < 0 ? std::string(": ") + gnutls_strerror(n) : ""));
  }
  cache[caFile] = {stamp, creds};
  return creds;
}

class TlsConn final : public Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(ConnPtr raw, std::shared_ptr<Credentials> creds, std::string serverName)
      : raw_(std::move(raw)), creds_(std::move(creds)), serverName_(std::move(serverName)) {}

  ~TlsConn() override {
    if (session_) gnutls_deinit(session_);
  }

  Error init() {
    int rc = gnutls_init(&session_, GNUTLS_CLIENT);
    if (rc < 0) {
      session_ = nullptr;
      return Error(std::string("tls: ") + gnutls_strerror(rc));
    }
    if ((rc = gnutls_set_default_priority(session_)) < 0 ||
        (rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_->get())) < 0 ||
        (rc = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, serverName_.data(), serverName_.size())) < 0)
      return Error(std::string("tls: ") + gnutls_strerror(rc));
    // The certificate chain and the name are checked inside the handshake, which fails otherwise.
    gnutls_session_set_verify_cert(session_, serverName_.c_str(), 0);
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, &TlsConn::push);
    gnutls_transport_set_pull_function(session_, &TlsConn::pull);
    gnutls_transport_set_pull_timeout_function(session_, &TlsConn::pullTimeout);
    // Time limits come from the connection's deadlines, not from GnuTLS.
    gnutls_handshake_set_timeout(session_, GNUTLS_INDEFINITE_TIMEOUT);
    return {};
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (closed_) return Error::closed("read tls " + raw_->remoteAddr() + ": " + kClosedText);
    if (Error e = handshake(deadlines_.read())) return e;
    for (;;) {
      ssize_t r = gnutls_record_recv(session_, buf, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return Error::eof();
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_REHANDSHAKE) continue;
      if (closed_) return Error::closed("read tls " + raw_->remoteAddr() + ": " + kClosedText);
      if (r == GNUTLS_E_PULL_ERROR) return takeError(readErr_);
      // A peer that closes the connection without a closing alert still ended the stream.
      if (r == GNUTLS_E_PREMATURE_TERMINATION) return Error::eof();
      if (r == GNUTLS_E_INVALID_SESSION) return whatBrokeTheSession();
      return Error(std::string("tls: ") + gnutls_strerror(static_cast<int>(r)));
    }
  }

  Result<size_t> write(std::string_view data) override {
    std::lock_guard lock(writeMu_);
    if (closed_ || writeShut_) return Error::closed("write tls " + raw_->remoteAddr() + ": " + kClosedText);
    if (Error e = handshake(deadlines_.write())) return e;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t r = gnutls_record_send(session_, data.data() + done, data.size() - done);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (closed_) return Result<size_t>(done, Error::closed("write tls " + raw_->remoteAddr() + ": " + kClosedText));
      if (r == GNUTLS_E_PUSH_ERROR) return Result<size_t>(done, takeError(writeErr_));
      if (r == GNUTLS_E_INVALID_SESSION) return Result<size_t>(done, whatBrokeTheSession());
      return Result<size_t>(done, Error(std::string("tls: ") + gnutls_strerror(static_cast<int>(r))));
    }
    return done;
  }

  Error close() override {
    if (closed_.exchange(true)) return {};
    // A closing alert tells the peer the stream ended on purpose; skipped
    // when a write is under way, since records must not interleave.
    if (handshakeDone_ && writeMu_.try_lock()) {
      raw_->setWriteDeadline(deadlineIn(std::chrono::seconds(1)));
      if (!writeShut_) gnutls_bye(session_, GNUTLS_SHUT_WR);
      writeMu_.unlock();
    }
    return raw_->close();
  }

  // The closing alert first, so the peer reads a clean end of stream, then
  // the transport's own half-close; records from the peer are still read.
  // Bounded by the write deadline the caller set.
  Error closeWrite() override {
    if (closed_) return {};
    std::lock_guard lock(writeMu_);
    if (closed_ || writeShut_) return {};
    writeShut_ = true;
    if (handshakeDone_) {
      int rc;
      do {
        rc = gnutls_bye(session_, GNUTLS_SHUT_WR);
      } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
      if (rc < 0) {
        if (closed_) return {};
        if (rc == GNUTLS_E_PUSH_ERROR) return takeError(writeErr_);
        return Error(std::string("tls: ") + gnutls_strerror(rc));
      }
    }
    return raw_->closeWrite();
  }

  void setReadDeadline(Deadline d) override {
    deadlines_.setRead(d);
    raw_->setReadDeadline(d);
  }
  void setWriteDeadline(Deadline d) override {
    deadlines_.setWrite(d);
    raw_->setWriteDeadline(d);
  }
  std::string localAddr() const override { return raw_->localAddr(); }
  std::string remoteAddr() const override { return raw_->remoteAddr(); }

 private:
  // Runs the handshake once; both directions of it are bounded by `limit`
  // (the deadline of the call that started it), so a silent server cannot
  // hold the caller beyond it.
  Error handshake(Deadline limit) {
    if (handshakeDone_) return {};
    std::lock_guard lock(handshakeMu_);
    if (handshakeDone_) return {};
    if (handshakeErr_) return handshakeErr_;
    raw_->setReadDeadline(limit);
    raw_->setWriteDeadline(limit);
    int rc;
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    raw_->setReadDeadline(deadlines_.read());
    raw_->setWriteDeadline(deadlines_.write());
    if (rc >= 0) {
      handshakeDone_ = true;
      return {};
    }
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      unsigned status = gnutls_session_get_verify_cert_status(session_);
      gnutls_datum_t text{};
      std::string why = "certificate not trusted";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        why.assign(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      handshakeErr_ = Error("tls: failed to verify certificate for " + serverName_ + ": " + why);
    } else if (rc == GNUTLS_E_PULL_ERROR) {
      handshakeErr_ = takeError(readErr_);
    } else if (rc == GNUTLS_E_PUSH_ERROR) {
      handshakeErr_ = takeError(writeErr_);
    } else if (rc == GNUTLS_E_PREMATURE_TERMINATION) {
      handshakeErr_ = Error("tls: handshake: " + std::string(gnutls_strerror(rc)), ErrorKind::EndOfStream);
    } else {
      handshakeErr_ = Error("tls: handshake: " + std::string(gnutls_strerror(rc)));
    }
    return handshakeErr_;
  }

  Error takeError(const Error& e) {
    std::lock_guard lock(errMu_);
    return e ? e : Error("tls: transport failed");
  }

  // A transport failure in one direction invalidates the session for the
  // other too; that direction then reports the failure itself (a reset
  // stays a reset), not GnuTLS's "session invalidated".
  Error whatBrokeTheSession() {
    std::lock_guard lock(errMu_);
    if (writeErr_) return writeErr_;
    if (readErr_) return readErr_;
    return Error(std::string("tls: ") + gnutls_strerror(GNUTLS_E_INVALID_SESSION));
  }

  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
    auto* self = static_cast<TlsConn*>(p);
    auto r = self->raw_->write(std::string_view(static_cast<const char*>(data), n));
    if (r.ok()) return static_cast<ssize_t>(n);
    std::lock_guard lock(self->errMu_);
    self->writeErr_ = r.err;
    gnutls_transport_set_errno(self->session_, EIO);
    return -1;
  }

  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n) {
    auto* self = static_cast<TlsConn*>(p);
    auto r = self->raw_->read(static_cast<char*>(data), n);
    if (r.ok()) return static_cast<ssize_t>(r.value);
    if (r.err.is(ErrorKind::EndOfStream)) return 0;
    std::lock_guard lock(self->errMu_);
    self->readErr_ = r.err;
    gnutls_transport_set_errno(self->session_, EIO);
    return -1;
  }

  // Reads block until data or the connection's deadline, so data is always "ready".
  static int pullTimeout(gnutls_transport_ptr_t, unsigned int) { return 1; }

  ConnPtr raw_;
  std::shared_ptr<Credentials> creds_;
  std::string serverName_;
  gnutls_session_t session_ = nullptr;
  std::atomic<bool> closed_{false};
  std::atomic<bool> writeShut_{false};
  std::atomic<bool> handshakeDone_{false};
  std::mutex handshakeMu_;
  Error handshakeErr_;
  std::mutex writeMu_;
  std::mutex errMu_;
  Error readErr_, writeErr_;
  Deadlines deadlines_;
};

}  // namespace

Result<ConnPtr> TlsClient(ConnPtr raw, const TlsClientConfig& config) {
  auto creds = credentialsFor(config.caFile);
  if (!creds.ok()) return creds.err;
  auto conn = std::make_shared<TlsConn>(std::move(raw), creds.value, config.serverName);
  if (Error e = conn->init()) return e;
  return ConnPtr(conn);
}

}  // namespace tessaly::net
