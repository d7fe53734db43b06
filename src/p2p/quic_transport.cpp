/*
 * Drives the loaded QUIC module through its C table to build one tunnel stream over a UDP
 * endpoint. getTLSConfig() initialises the module once per process. DialRemote, or StartListen
 * then Accept, opens an endpoint, makes a connection and a stream, and parks all three in fields
 * guarded by mu_, so that CloseWithReason can take them together and tear them down. The dialer
 * writes kTunnelMagic first, and the acceptor refuses a stream whose first byte differs.
 * QuicStreamConn forwards stream calls to the module and turns negative statuses into Error kinds
 * through fromStatus.
 */
#include "p2p/quic_transport.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/logger.h"
#include "core/settings.h"
#include "p2p/quic_module_loader.h"

namespace tessaly::p2p {
namespace {

// The longest a dial waits for the handshake.
constexpr std::chrono::seconds kHandshakeLimit{10};
// The longest it then waits for the peer to allow the tunnel's stream.
constexpr std::chrono::seconds kStreamOpenLimit{5};

// Deadlines cross to the module as nanoseconds of the steady clock, and an absent deadline becomes
// TQ_NO_DEADLINE.
int64_t toModuleDeadline(net::Deadline d) {
  // steady_clock is CLOCK_MONOTONIC, the module's clock.
  return d ? std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count() : TQ_NO_DEADLINE;
}

// End of stream, closed, timeout and reset each map to their own Error kind so callers can tell
// them apart. Any other status becomes a plain error carrying the module's text, or "QUIC error"
// when the module gave none.
Error fromStatus(int64_t status, const tq_error& err, const char* what) {
  std::string text = err.text;
  switch (status) {
    case TQ_EOF:
      return Error::eof();
    case TQ_CLOSED:
      return Error::closed(std::string(what) + ": " + net::kClosedText);
    case TQ_TIMEOUT:
      return Error::timeout(std::string(what) + ": i/o timeout" + (text.empty() ? "" : " (" + text + ")"));
    case TQ_RESET:
      return Error(std::string(what) + ": " + text + ": " + net::kResetText, ErrorKind::Reset);
    default:
      return Error(std::string(what) + ": " + (text.empty() ? "QUIC error" : text));
  }
}

// The connection's controller, probed round trip and GSO state, for the log.
std::string describePath(const tq_api* api, tq_conn* conn) {
  char path[160] = "";
  api->conn_describe_path(conn, path, sizeof path);
  return path;
}

}  // namespace

// Runs once per process: the module is loaded, then initialised with the p2pAlpn setting. The
// first error, or the table on success, is cached and returned to every later caller.
Result<const tq_api*> getTLSConfig() {
  static std::once_flag once;
  static Result<const tq_api*> result;
  std::call_once(once, [] {
    logLine("generateTLSConfig...");
    auto api = QuicModule();
    if (!api.ok()) {
      result = api.err;
    } else {
      tq_error err{};
      if (api.value->init(Settings::get().text("p2pAlpn").c_str(), &err) != 0) {
        result = Error(std::string("TLS configuration: ") + err.text);
      } else {
        result = api.value;
      }
    }
    if (!result.ok()) logLine("generateTLSConfig error:", result.err.text());
    logLine("generateTLSConfig FIN");
  });
  return result;
}

// ------------------------------------------------------------ QuicStreamConn

QuicStreamConn::QuicStreamConn(const tq_api* api, tq_stream* s, std::shared_ptr<tq_conn> conn, std::string local,
                               std::string remote)
    : api_(api), s_(s), conn_(std::move(conn)), local_(std::move(local)), remote_(std::move(remote)) {}

QuicStreamConn::~QuicStreamConn() { api_->stream_free(s_); }

Result<size_t> QuicStreamConn::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  tq_error err{};
  int64_t rv = api_->stream_read(s_, buf, n, &err);
  if (rv < 0) return fromStatus(rv, err, "read");
  return static_cast<size_t>(rv);
}

Result<size_t> QuicStreamConn::write(std::string_view data) {
  tq_error err{};
  size_t written = 0;
  int64_t rv = api_->stream_write(s_, data.data(), data.size(), &written, &err);
  // A failed write still reports how many bytes the module took before the error.
  if (rv < 0) return {written, fromStatus(rv, err, "write")};
  return written;
}

Error QuicStreamConn::close() {
  api_->stream_close(s_);
  return {};
}

Error QuicStreamConn::closeWrite() {
  if (api_->stream_close_write(s_) != 0) return Error::closed(std::string("close write: ") + net::kClosedText);
  return {};
}

void QuicStreamConn::setReadDeadline(net::Deadline d) {
  api_->stream_set_deadlines(s_, toModuleDeadline(d), 0, TQ_DEADLINE_READ);
}

void QuicStreamConn::setWriteDeadline(net::Deadline d) {
  api_->stream_set_deadlines(s_, 0, toModuleDeadline(d), TQ_DEADLINE_WRITE);
}

bool QuicStreamConn::deliverTo(Receiver fn) {
  // The receiver goes to the heap so the module can hold it as an opaque context, with release as
  // its deleter. If registration fails, it is deleted here instead.
  auto* r = new Receiver(std::move(fn));
  auto call = [](void* ctx, const uint8_t* data, size_t n, int status, const char* text) {
    auto& receiver = *static_cast<Receiver*>(ctx);
    // Status 0 carries data. Any other status has its text copied into a tq_error, truncated to
    // that buffer, and is mapped like a read error.
    if (status == 0) {
      receiver(std::string_view(reinterpret_cast<const char*>(data), n), {});
      return;
    }
    tq_error err{};
    std::snprintf(err.text, sizeof err.text, "%s", text ? text : "");
    receiver({}, fromStatus(status, err, "read"));
  };
  auto release = [](void* ctx) { delete static_cast<Receiver*>(ctx); };
  if (api_->stream_set_receiver(s_, call, release, r) == 0) return true;
  delete r;
  return false;
}

// ------------------------------------------------------------ QuicTransport

QuicTransport::QuicTransport(std::string localAddr, std::string remoteAddr)
    : localAddr_(std::move(localAddr)), remoteAddr_(std::move(remoteAddr)) {}

QuicTransport::~QuicTransport() { Close(); }

Result<std::shared_ptr<tq_endpoint>> QuicTransport::openSocket(const tq_api* api) {
  tq_error err{};
  // The endpoint is bound to localAddr_ and owned by a shared_ptr whose deleter is endpoint_free.
  tq_endpoint* ep = api->endpoint_open(localAddr_.c_str(), &err);
  if (!ep) return Error(err.text);
  return std::shared_ptr<tq_endpoint>(ep, api->endpoint_free);
}

std::string QuicTransport::boundAddr() const {
  std::lock_guard lk(mu_);
  if (!udpConn_) return "";
  char buf[80] = "";
  api_->endpoint_local_addr(udpConn_.get(), buf, sizeof buf);
  return buf;
}

std::string QuicTransport::pathInfo() const {
  std::lock_guard lk(mu_);
  // While a connection is live, the path is read fresh from the module; otherwise the snapshot
  // saved at dial or close is returned.
  return quicConn_ ? describePath(api_, quicConn_.get()) : pathInfo_;
}

Result<net::ConnPtr> QuicTransport::DialRemote() {
  auto api = getTLSConfig();
  if (!api.ok()) return api.err;
  auto udp = openSocket(api.value);
  if (!udp.ok()) return udp.err;
  {
    std::lock_guard lk(mu_);
    // The endpoint is stored before the handshake so that boundAddr can report it and a Close
    // during the dial can shut it.
    api_ = api.value;
    udpConn_ = udp.value;
  }
  tq_error err{};
  // The handshake gets 10 seconds and stream opening a fresh 5 seconds after it, and the magic
  // byte below another 5, so a dial can take about 20 seconds in all.
  int64_t deadline = toModuleDeadline(net::Clock::now() + kHandshakeLimit);
  tq_conn* raw = api_->dial(udp.value.get(), remoteAddr_.c_str(), deadline, &err);
  // On a failed handshake the socket stays with the transport until Close.
  if (!raw) return Error(std::string("quic dial ") + remoteAddr_ + ": " + err.text);
  std::shared_ptr<tq_conn> conn(raw, api_->conn_free);
  const std::string path = describePath(api_, conn.get());
  logLine("quic dial", remoteAddr_ + ":", path);
  {
    std::lock_guard lk(mu_);
    pathInfo_ = path;
  }
  int status = 0;
  tq_stream* s =
      api_->conn_open_stream(conn.get(), toModuleDeadline(net::Clock::now() + kStreamOpenLimit), &status, &err);
  if (!s) {
    // A refused stream closes the connection with the stream reason, shuts the endpoint and drops
    // it from the transport. A failed handshake, by contrast, leaves the endpoint in place.
    api_->conn_close(conn.get(), 0, kReasonFailOpenStream);
    api_->endpoint_close(udp.value.get());
    std::lock_guard lk(mu_);
    udpConn_.reset();
    return fromStatus(status, err, "open stream");
  }
  char local[80] = "";
  api_->endpoint_local_addr(udp.value.get(), local, sizeof local);
  auto stream = std::make_shared<QuicStreamConn>(api_, s, conn, local, remoteAddr_);
  {
    std::lock_guard lk(mu_);
    quicConn_ = conn;
    quicStream_ = stream;
  }
  // The magic byte gets its own 5-second write deadline, which is cleared afterwards so the
  // caller's stream starts with none.
  const char magic = static_cast<char>(kTunnelMagic);
  stream->setWriteDeadline(net::Clock::now() + kStreamOpenLimit);
  auto w = stream->write(std::string_view(&magic, 1));
  stream->setWriteDeadline(std::nullopt);
  if (!w.ok()) return w.err;
  return net::ConnPtr(stream);
}

Error QuicTransport::StartListen() {
  auto api = getTLSConfig();
  if (!api.ok()) return api.err;
  auto udp = openSocket(api.value);
  if (!udp.ok()) return udp.err;
  tq_error err{};
  if (api.value->endpoint_listen(udp.value.get(), &err) != 0) return Error(err.text);
  std::lock_guard lk(mu_);
  api_ = api.value;
  udpConn_ = udp.value;
  listening_ = true;
  return {};
}

Result<net::ConnPtr> QuicTransport::Accept() {
  std::shared_ptr<tq_endpoint> udp;
  {
    std::lock_guard lk(mu_);
    // Accept works only after StartListen and before Close. The endpoint is copied out so the
    // blocking accept runs without holding mu_.
    if (!listening_ || !udpConn_) return Error::closed(std::string("accept: ") + net::kClosedText);
    udp = udpConn_;
  }
  tq_error err{};
  int status = 0;
  tq_conn* raw = api_->endpoint_accept(udp.get(), TQ_NO_DEADLINE, &status, &err);
  if (!raw) return fromStatus(status, err, "accept");
  std::shared_ptr<tq_conn> conn(raw, api_->conn_free);
  {
    std::lock_guard lk(mu_);
    // The connection is published before waiting for its stream, so a Close while blocked there
    // can close it.
    quicConn_ = conn;
  }
  tq_stream* s = api_->conn_accept_stream(conn.get(), TQ_NO_DEADLINE, &status, &err);
  if (!s) {
    api_->conn_close(conn.get(), 0, kReasonFailOpenStream);
    return fromStatus(status, err, "accept stream");
  }
  char local[80] = "", remote[80] = "";
  api_->endpoint_local_addr(udp.get(), local, sizeof local);
  api_->conn_remote_addr(conn.get(), remote, sizeof remote);
  auto stream = std::make_shared<QuicStreamConn>(api_, s, conn, local, remote);
  char first = 0;
  auto r = stream->read(&first, 1);
  if (!r.ok()) {
    api_->conn_close(conn.get(), 0, kReasonFailOpenStream);
    return r.err;
  }
  // A first byte other than kTunnelMagic closes the connection with kReasonBadAnswer, which is
  // also the text of the returned error.
  if (static_cast<unsigned char>(first) != kTunnelMagic) {
    api_->conn_close(conn.get(), 0, kReasonBadAnswer);
    return Error(kReasonBadAnswer);
  }
  std::lock_guard lk(mu_);
  quicStream_ = stream;
  return net::ConnPtr(stream);
}

Error QuicTransport::CloseWithReason(const Error&) {
  std::shared_ptr<tq_endpoint> udp;
  std::shared_ptr<tq_conn> conn;
  std::shared_ptr<QuicStreamConn> stream;
  {
    std::lock_guard lk(mu_);
    // All three handles are moved out under the lock, so a second Close finds them empty and
    // closes nothing; the teardown itself runs unlocked.
    udp = std::move(udpConn_);
    conn = std::move(quicConn_);
    stream = std::move(quicStream_);
    listening_ = false;
  }
  // Whatever the cause, the peer is told the proxy closed.
  if (conn) {
    // The path is saved before closing so that pathInfo() still reports it after the connection is
    // gone.
    const std::string path = describePath(api_, conn.get());
    char remote[80] = "";
    api_->conn_remote_addr(conn.get(), remote, sizeof remote);
    logLine("quic close", std::string(remote) + ":", path);
    {
      std::lock_guard lk(mu_);
      pathInfo_ = path;
    }
    api_->conn_close(conn.get(), 0, kReasonProxyClosed);
  }
  if (stream) stream->close();
  if (udp) api_->endpoint_close(udp.get());
  return {};
}

Error QuicTransport::Close() { return CloseWithReason(Error()); }

Result<size_t> QuicTransport::RawRead(char* buf, size_t n) {
  std::shared_ptr<tq_endpoint> udp;
  {
    std::lock_guard lk(mu_);
    udp = udpConn_;
  }
  if (!udp) return Error::closed(std::string("read udp: ") + net::kClosedText);
  tq_error err{};
  int64_t rv = api_->endpoint_raw_read(udp.get(), buf, n, TQ_NO_DEADLINE, &err);
  if (rv < 0) return fromStatus(rv, err, "read udp");
  return static_cast<size_t>(rv);
}

}  // namespace tessaly::p2p
