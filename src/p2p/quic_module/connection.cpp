// A connection's life: set-up (settings, TLS), packets in, timers, the end,
// and the streams its callers open and accept.
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../quic_module_api.h"
#include "address.h"
#include "engine.h"
#include "limits.h"
#include "path_probe.h"

namespace tq {
namespace {

// ngtcp2's log hook, enabled only when TESSALY_QUIC_DEBUG is set; it appends a newline to each
// message.
void logPrintf(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// The reason bytes are not null-terminated, so their length is used. Transport codes 0x100–0x1ff
// carry a TLS alert: 0x12a is shown as "TLS alert 42".
std::string describeClose(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  char code[64];
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    std::snprintf(code, sizeof code, "application error 0x%llx", static_cast<unsigned long long>(e.error_code));
  } else if (e.error_code >= 0x100 && e.error_code <= 0x1ff) {
    std::snprintf(code, sizeof code, "TLS alert %llu", static_cast<unsigned long long>(e.error_code - 0x100));
  } else {
    std::snprintf(code, sizeof code, "transport error 0x%llx", static_cast<unsigned long long>(e.error_code));
  }
  return "peer closed the connection: " + std::string(code) + (reason.empty() ? "" : ": " + reason);
}

}  // namespace

bool randomBytes(uint8_t* out, size_t n) { return RAND_bytes(out, n) == 1; }

// ref_ lets the crypto callbacks find the ngtcp2 connection from the SSL object; initTls attaches
// it to the SSL as app data.
Connection::Connection(std::shared_ptr<Endpoint> ep, bool server) : ep_(std::move(ep)), server_(server) {
  ref_.get_conn = fromRef;
  ref_.user_data = this;
}

Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (ssl_) SSL_free(ssl_);
}

ngtcp2_conn* Connection::fromRef(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

// The settings and parameters both roles share. probeRtt_ is in nanoseconds, and zero means the
// probe gave no value, so the library's default initial RTT is kept.
void Connection::setCommon(ngtcp2_settings* s, ngtcp2_transport_params* p) {
  ngtcp2_settings_default(s);
  s->initial_ts = static_cast<ngtcp2_tstamp>(monotonicNow());
  s->max_window = kMaxConnWindow;
  s->max_stream_window = kMaxStreamWindow;
  // BBR on long paths: under random loss (the print job's upload) the
  // loss-based controllers back off at every drop; this one keeps sending at
  // the measured bottleneck rate. (BBR v2 does as well there but let the
  // download on loopback stall now and then.) CUBIC on paths the probe
  // found shorter than a millisecond (path_probe.h).
  s->cc_algo = ControllerFor(probeRtt_);
  if (probeRtt_ > 0) s->initial_rtt = static_cast<ngtcp2_duration>(probeRtt_);
  if (std::getenv("TESSALY_QUIC_DEBUG")) s->log_printf = logPrintf;
  ngtcp2_transport_params_default(p);
  p->initial_max_stream_data_bidi_local = kStreamWindow;
  p->initial_max_stream_data_bidi_remote = kStreamWindow;
  p->initial_max_stream_data_uni = kStreamWindow;
  p->initial_max_data = kConnWindow;
  p->initial_max_streams_bidi = kMaxStreams;
  p->initial_max_streams_uni = kMaxStreams;
  p->max_idle_timeout = kIdleTimeout;
}

// Must run after conn_ exists, since it hands the SSL to the connection; both init methods call it
// last.
bool Connection::initTls(bool server, std::string* err) {
  const TlsConfig* tls = ep_->tls_;
  ssl_ = SSL_new(server ? tls->server : tls->client);
  if (!ssl_) {
    *err = "SSL_new failed";
    return false;
  }
  SSL_set_app_data(ssl_, &ref_);
  // Zero selects the standard QUIC transport-parameters extension codepoint, not the draft one.
  SSL_set_quic_use_legacy_codepoint(ssl_, 0);
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    // ALPN goes on the wire as a length byte followed by the name: "tq" becomes "\x02tq".
    std::string wire(1, static_cast<char>(tls->alpn.size()));
    wire += tls->alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  }
  ngtcp2_conn_set_tls_native_handle(conn_, ssl_);
  return true;
}

bool Connection::initClient(const sockaddr* remote, socklen_t len, std::string* err) {
  // The caller must pass a len that fits remote_; the path below points into remote_ and the
  // endpoint's local address, not at the caller's buffer.
  std::memcpy(&remote_, remote, len);
  remoteLen_ = len;
  ngtcp2_cid dcid{}, scid{};
  // The client's first destination ID is 18 random bytes, above the 8-byte minimum QUIC sets for
  // it.
  dcid.datalen = 18;
  scid.datalen = kCidLen;
  if (!randomBytes(dcid.data, dcid.datalen) || !randomBytes(scid.data, scid.datalen)) {
    *err = "no random source";
    return false;
  }
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&ep_->local_), ep_->localLen_},
                   {reinterpret_cast<sockaddr*>(&remote_), remoteLen_},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setCommon(&settings, &params);
  auto cb = callbacks(false);
  int rv =
      ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
  if (rv != 0) {
    *err = std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv);
    return false;
  }
  ngtcp2_conn_set_keep_alive_timeout(conn_, kKeepAlive);
  return initTls(false, err);
}

bool Connection::initServer(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t len, std::string* err) {
  std::memcpy(&remote_, remote, len);
  remoteLen_ = len;
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setCommon(&settings, &params);
  // The client's original destination ID must be echoed in the transport parameters for the client
  // to accept the handshake.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  if (!randomBytes(scid.data, scid.datalen) ||
      !randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token)) {
    *err = "no random source";
    return false;
  }
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&ep_->local_), ep_->localLen_},
                   {reinterpret_cast<sockaddr*>(&remote_), remoteLen_},
                   nullptr};
  auto cb = callbacks(true);
  // The client's source ID becomes our destination ID.
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) {
    *err = std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv);
    return false;
  }
  ngtcp2_conn_set_keep_alive_timeout(conn_, kKeepAlive);
  // The ID we chose and the one the client first addressed are both kept, since the client's early
  // packets still carry the latter.
  cids_.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  cids_.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  return initTls(true, err);
}

std::string Connection::describePath() const {
  std::lock_guard lk(ep_->mu_);
  std::string text = std::string("congestion control ") + ControllerName(ControllerFor(probeRtt_));
  if (probeRtt_ > 0) {
    char rtt[48];
    // Nanoseconds shown as milliseconds: 1250000 becomes "1.250 ms".
    std::snprintf(rtt, sizeof rtt, ", probe round trip %.3f ms", static_cast<double>(probeRtt_) / 1e6);
    text += rtt;
  } else if (!server_) {
    // Only a client reports an unanswered probe; a server leaves it out.
    text += ", probe unanswered";
  }
  if (!ep_->gso_) text += ", GSO refused: one datagram per message";
  return text;
}

std::string Connection::remoteAddr() const {
  std::lock_guard lk(ep_->mu_);
  return formatAddr(reinterpret_cast<const sockaddr*>(&remote_));
}

Stream* Connection::findStream(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Called with the endpoint's lock held. Only the first call records the code and text; later calls
// return at once.
void Connection::kill(int code, std::string text) {
  if (dead_) return;
  dead_ = true;
  deadCode_ = code;
  deadText_ = std::move(text);
  // The library is done with every stream; their handles keep what was
  // received. Dropping ours also ends the stream <-> connection cycle.
  for (auto& [id, s] : streams_) {
    s->gone_ = true;
    s->writeShut_ = true;
  }
  streams_.clear();
  incoming_.clear();
  ep_->forget(this);
  // Wakes callers blocked in openStream and acceptStream, which then see dead_.
  ep_->cv_.notify_all();
  ep_->wake();  // receivers hear the end from the I/O thread
}

// A second close, or a close after the connection died, does nothing.
void Connection::close(uint64_t appCode, const std::string& reason) {
  std::lock_guard lk(ep_->mu_);
  if (dead_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, appCode, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  // Queued stream data is sent before the CONNECTION_CLOSE, so the peer can still receive it.
  flush(monotonicNow());  // what was queued before the close goes first
  sendClose(ccerr);
  kill(TQ_CLOSED, "connection closed");
}

void Connection::readPacket(const uint8_t* data, size_t n, const sockaddr* from, socklen_t fromLen, int64_t ts) {
  if (dead_) return;
  ngtcp2_path path{
      {reinterpret_cast<sockaddr*>(&ep_->local_), ep_->localLen_}, {const_cast<sockaddr*>(from), fromLen}, nullptr};
  ngtcp2_pkt_info pi{};
  // The path carries the datagram's sender, so ngtcp2 can notice a changed peer address.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, static_cast<ngtcp2_tstamp>(ts));
  // Data and windows may have moved: let blocked writers and streams retry
  // (the loop wakes waiting callers once per batch of datagrams).
  for (auto& [id, s] : streams_) s->blocked_ = false;
  ep_->notifyWaiters_ = true;
  if (rv == 0) return;
  // The peer closed the connection; no close of ours is sent back.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    kill(TQ_RESET, describeClose(ccerr));
    return;
  }
  // These end the connection without sending a close frame.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    kill(TQ_RESET, std::string("connection dropped: ") + ngtcp2_strerror(rv));
    return;
  }
  // Other non-fatal errors only drop this packet. CRYPTO and CALLBACK_FAILURE, the latter raised
  // for example by an ALPN mismatch in onHandshakeCompleted, end the connection with a close
  // frame.
  if (!ngtcp2_err_is_fatal(rv) && rv != NGTCP2_ERR_CRYPTO && rv != NGTCP2_ERR_CALLBACK_FAILURE) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    text = "TLS handshake failed (alert " + std::to_string(alert) + ")";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    text = std::string("QUIC error: ") + ngtcp2_strerror(rv);
  }
  sendClose(ccerr);
  kill(TQ_RESET, text);
}

void Connection::handleExpiry(int64_t ts) {
  // Does nothing until the library's timer is due.
  if (dead_ || ngtcp2_conn_get_expiry(conn_) > static_cast<ngtcp2_tstamp>(ts)) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, static_cast<ngtcp2_tstamp>(ts));
  if (rv == 0) return;
  // Idle and handshake timeouts end the connection quietly, with no close frame; any other error
  // sends one.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    kill(TQ_RESET, "idle timeout: no recent network activity");
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    kill(TQ_RESET, "handshake did not complete in time");
  } else {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    sendClose(ccerr);
    kill(TQ_RESET, std::string("QUIC error: ") + ngtcp2_strerror(rv));
  }
}

std::shared_ptr<Stream> Connection::openStream(int64_t deadline, Status* st) {
  std::unique_lock lk(ep_->mu_);
  std::shared_ptr<Stream> s;
  // Waits, under the lock, for the connection to die, a stream to open or a hard error.
  // STREAM_ID_BLOCKED means the peer's stream limit is reached, so the wait goes on;
  // onExtendStreams wakes it when the limit grows.
  bool ok = ep_->waitUntil(lk, deadline, [&] {
    if (dead_) return true;
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return false;
    if (rv == 0) {
      s = std::make_shared<Stream>(shared_from_this(), id);
      streams_[id] = s;
    } else {
      st->code = TQ_ERROR;
      st->text = std::string("open stream: ") + ngtcp2_strerror(rv);
    }
    return true;
  });
  if (s) return s;
  // Death takes priority over a timeout. A hard open error returns here with st already filled in
  // and ok true.
  if (dead_) {
    *st = deadStatus();
  } else if (!ok) {
    st->code = TQ_TIMEOUT;
    st->text = "timeout: the peer allowed no stream";
  }
  return nullptr;
}

std::shared_ptr<Stream> Connection::acceptStream(int64_t deadline, Status* st) {
  std::unique_lock lk(ep_->mu_);
  bool ok = ep_->waitUntil(lk, deadline, [&] { return dead_ || !incoming_.empty(); });
  // kill empties incoming_, so after death this queue is already empty.
  if (!incoming_.empty()) {
    auto s = incoming_.front();
    incoming_.pop_front();
    return s;
  }
  if (dead_) {
    *st = deadStatus();
  } else if (!ok) {
    st->code = TQ_TIMEOUT;
    st->text = "timeout: no stream from the peer";
  }
  return nullptr;
}

}  // namespace tq
