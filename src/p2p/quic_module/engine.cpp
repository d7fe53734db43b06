/*
 * Runs QUIC over one UDP socket with ngtcp2 and BoringSSL. An Endpoint owns the socket, an I/O
 * thread, and one mutex and condition variable that guard every Connection and Stream. Callers
 * block on that variable while the thread reads datagrams and routes each one, to the dialed
 * client or by destination connection ID, into Connection::readPacket; it then runs handleExpiry
 * and flush on each connection. ngtcp2 callbacks run inside those calls with the lock held and
 * only change stream and connection state. Writes copy into chunks that flush hands to ngtcp2 and
 * acknowledgements free; received bytes wait in a string, and only reading or discarding them
 * returns flow-control credit.
 */
#include "engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/rand.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "../quic_module_api.h"
#include "../stun_demux.h"

namespace tq {
namespace {

// Length of the connection IDs this side issues. onDatagram also passes it to the decoder to size
// short-header destination IDs.
constexpr size_t kCidLen = 16;
// Largest UDP payload written per packet, and the size of each slot in the send buffer.
constexpr size_t kMaxPacket = 1500;
// Windows and limits as the box's QUIC stack has them by default; the
// windows grow on their own up to the maxima.
constexpr uint64_t kStreamWindow = 512 * 1024;
constexpr uint64_t kConnWindow = 768 * 1024;
constexpr uint64_t kMaxStreamWindow = 6 * 1024 * 1024;
constexpr uint64_t kMaxConnWindow = 15 * 1024 * 1024;
// ngtcp2 closes a connection that has had no traffic for this long. handleExpiry reports it as an
// idle timeout.
constexpr uint64_t kIdleTimeout = 30 * NGTCP2_SECONDS;
// Half the idle limit, so a quiet but healthy link stays up.
constexpr uint64_t kKeepAlive = 15 * NGTCP2_SECONDS;
// Streams of each kind the peer may have open at once. openStream waits instead when the peer's
// own limit is reached.
constexpr uint64_t kMaxStreams = 100;
// A writer waits while this much is queued and not yet acknowledged.
constexpr uint64_t kSendBufferLimit = 4 * 1024 * 1024;
// Number of STUN datagrams kept for rawRead; the oldest goes when the queue is full.
constexpr size_t kRawQueueLimit = 64;
// Batching: packets per flush (and per GSO send), datagrams per receive call.
constexpr size_t kMaxBurst = 64;
constexpr size_t kRxSlots = 16;
// 64 KiB per slot fits any UDP datagram and a GRO message of coalesced datagrams, so a slot does
// not truncate them.
constexpr size_t kRxSlotSize = 65536;
// Bytes per GSO send, kept under the 65535-byte limit of one IP datagram with room for headers.
constexpr size_t kMaxGsoBytes = 65000;

// ngtcp2's log hook, set only when the debug environment variable exists. Each call prints one
// line to stderr.
void logPrintf(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// Accepts host:port with a numeric IPv4 or IPv6 host; names are not resolved. It splits at the
// last colon, so "[::1]:9000" and "::1:9000" both give host ::1 and port 9000. An empty host such
// as ":0" means every IPv4 address. Port 0 is allowed, while "80x" or "70000" fail.
bool parseAddr(const std::string& text, sockaddr_storage* out, socklen_t* len) {
  std::string host = text, port;
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || p < 0 || p > 65535) return false;
  std::memset(out, 0, sizeof *out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (host.empty()) host = "0.0.0.0";
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Inverse of parseAddr. IPv6 comes back in brackets so the last colon still splits off the port.
// Other families give an empty string.
std::string formatAddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "";
}

// Codes 0x100 to 0x1ff are QUIC's CRYPTO_ERROR range, a TLS alert plus 0x100, so 0x128 reads as
// TLS alert 40. Other codes print in hex, with the peer's reason appended when it sent one.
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

// BoringSSL returns 1 on success. Any other result becomes false, and callers fail their
// operation.
bool randomBytes(uint8_t* out, size_t n) { return RAND_bytes(out, n) == 1; }

}  // namespace

// Nanoseconds on the monotonic clock. ngtcp2 timestamps, expiry times and all deadlines here share
// this scale.
int64_t monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Waits on cv_ with mu_ released until pred holds, rechecking after every wake-up, including
// spurious ones. INT64_MAX means no deadline. Returns true once pred holds; at the deadline it
// returns pred's last value, so false means the wait timed out.
template <class Pred>
bool Endpoint::waitUntil(std::unique_lock<std::mutex>& lk, int64_t deadline, Pred pred) {
  while (!pred()) {
    if (deadline == INT64_MAX) {
      cv_.wait(lk);
      continue;
    }
    int64_t left = deadline - monotonicNow();
    if (left <= 0) return pred();
    cv_.wait_for(lk, std::chrono::nanoseconds(left));
  }
  return true;
}

// ---------------------------------------------------------------- Stream

size_t Stream::unsentContiguous(const uint8_t** at) const {
  // Points *at to the unsent bytes after sent_ and returns how many there are up to the end of
  // their chunk. flush therefore hands over one chunk's tail per call. chunkBase_ is the stream
  // offset of chunks_.front(), so rel / kChunk picks the chunk and rel % kChunk the position
  // inside it.
  if (sent_ >= queued_) return 0;
  uint64_t rel = sent_ - chunkBase_;
  const Chunk& c = chunks_[rel / kChunk];
  size_t in = rel % kChunk;
  *at = c.data.get() + in;
  return c.size - in;
}

// acked_ only moves forward, so an older, lower report changes nothing. Only full chunks wholly
// below acked_ are freed; the last, partly filled chunk stays so write can keep appending to it.
void Stream::ack(uint64_t upTo) {
  acked_ = std::max(acked_, upTo);
  while (!chunks_.empty() && chunks_.front().size == kChunk && chunkBase_ + kChunk <= acked_) {
    chunks_.pop_front();
    chunkBase_ += kChunk;
  }
}

// Unread data is dropped and its share of the windows given back, so the
// connection's flow control does not stall on a stream nobody reads.
void Stream::discardReceived() {
  // rbuf_ holds rpos_ bytes that were already read in front of the unread ones. Only the unread
  // part has not yet given its credit back.
  size_t unread = rbuf_.size() - rpos_;
  rbuf_.clear();
  rpos_ = 0;
  if (unread && !conn_->dead_ && !gone_) {
    ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, unread);
    ngtcp2_conn_extend_max_offset(conn_->conn_, unread);
  }
}

// Returns up to n buffered bytes as soon as any exist, and otherwise blocks. Buffered data is
// handed out before fin, reset or a dead connection is reported, so bytes that arrived before the
// end are not lost. Each read returns its byte count to both flow-control windows and wakes the
// I/O thread to announce them.
int64_t Stream::read(void* buf, size_t n, Status* st) {
  Endpoint& ep = *conn_->ep_;
  std::unique_lock lk(ep.mu_);
  for (;;) {
    if (closedLocal_) return st->code = TQ_CLOSED;
    if (rpos_ < rbuf_.size()) {
      size_t k = std::min(n, rbuf_.size() - rpos_);
      std::memcpy(buf, rbuf_.data() + rpos_, k);
      rpos_ += k;
      if (rpos_ == rbuf_.size()) {
        rbuf_.clear();
        rpos_ = 0;
      } else if (rpos_ > 256 * 1024 && rpos_ * 2 > rbuf_.size()) {
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
      }
      if (!conn_->dead_ && !gone_) {
        ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, k);
        ngtcp2_conn_extend_max_offset(conn_->conn_, k);
        ep.wake();
      }
      return static_cast<int64_t>(k);
    }
    if (fin_) return st->code = TQ_EOF;
    if (reset_) {
      st->text = "stream reset by peer";
      return st->code = TQ_RESET;
    }
    if (conn_->dead_) {
      *st = conn_->deadStatus();
      return st->code;
    }
    // A deadline already past fails at once. Otherwise the wait ends on a notification or at the
    // deadline, and the loop rechecks everything.
    if (readDeadline_ != INT64_MAX && monotonicNow() >= readDeadline_) return st->code = TQ_TIMEOUT;
    if (readDeadline_ == INT64_MAX) {
      ep.cv_.wait(lk);
    } else {
      ep.cv_.wait_for(lk, std::chrono::nanoseconds(readDeadline_ - monotonicNow()));
    }
  }
}

// Copies all n bytes into the send queue, blocking while kSendBufferLimit bytes are queued but
// unacknowledged. *written tracks the copied total, so a caller learns the partial count on error.
// Example: with the 4 MiB limit and 3.5 MiB outstanding, a 1 MiB write queues 0.5 MiB, wakes the
// I/O thread, waits for acknowledgements, then queues the rest.
int64_t Stream::write(const void* data, size_t n, size_t* written, Status* st) {
  Endpoint& ep = *conn_->ep_;
  std::unique_lock lk(ep.mu_);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  *written = 0;
  while (done < n) {
    if (closedLocal_) return st->code = TQ_CLOSED;
    if (conn_->dead_) {
      *st = conn_->deadStatus();
      return st->code;
    }
    // finQueued_ means our end was already requested by closeWrite or close. writeShut_ without it
    // is reported as a reset by the peer.
    if (writeShut_ || finQueued_) {
      st->text = finQueued_ ? "write after the stream's end" : "stream stopped by peer";
      return st->code = finQueued_ ? TQ_CLOSED : TQ_RESET;
    }
    if (writeDeadline_ != INT64_MAX && monotonicNow() >= writeDeadline_) return st->code = TQ_TIMEOUT;
    if (queued_ - acked_ >= kSendBufferLimit) {
      if (writeDeadline_ == INT64_MAX) {
        ep.cv_.wait(lk);
      } else {
        ep.cv_.wait_for(lk, std::chrono::nanoseconds(writeDeadline_ - monotonicNow()));
      }
      continue;
    }
    size_t room = static_cast<size_t>(kSendBufferLimit - (queued_ - acked_));
    size_t take = std::min(n - done, room);
    size_t left = take;
    while (left) {
      // Data goes into the last chunk until it holds kChunk bytes, and then a new chunk starts.
      // Every chunk but the last is therefore full, which the index arithmetic in unsentContiguous
      // relies on.
      if (chunks_.empty() || chunks_.back().size == kChunk) chunks_.emplace_back();
      Chunk& c = chunks_.back();
      size_t k = std::min(left, kChunk - c.size);
      std::memcpy(c.data.get() + c.size, p + done, k);
      c.size += k;
      done += k;
      left -= k;
      queued_ += k;
    }
    *written = done;
    ep.wake();
  }
  return static_cast<int64_t>(done);
}

// which selects the directions to change. Waiting readers and writers are woken to recheck against
// the new deadline.
void Stream::setDeadlines(int64_t readDeadline, int64_t writeDeadline, int which) {
  Endpoint& ep = *conn_->ep_;
  std::lock_guard lk(ep.mu_);
  if (which & TQ_DEADLINE_READ) readDeadline_ = readDeadline;
  if (which & TQ_DEADLINE_WRITE) writeDeadline_ = writeDeadline;
  ep.cv_.notify_all();
}

// Only marks the end; flush sends FIN with or after the last queued byte. Reading stays possible.
int Stream::closeWrite() {
  Endpoint& ep = *conn_->ep_;
  std::lock_guard lk(ep.mu_);
  if (closedLocal_) return TQ_CLOSED;
  finQueued_ = true;
  ep.wake();
  return 0;
}

// Ends both directions. It queues our FIN, asks the peer to stop sending with code 0 unless its
// data already ended, and drops unread bytes together with their window credit. Later calls do
// nothing.
void Stream::close() {
  Endpoint& ep = *conn_->ep_;
  std::lock_guard lk(ep.mu_);
  if (closedLocal_) return;
  closedLocal_ = true;
  finQueued_ = true;
  if (!fin_ && !reset_ && !conn_->dead_ && !gone_) ngtcp2_conn_shutdown_stream_read(conn_->conn_, id_, 0);
  discardReceived();
  ep.cv_.notify_all();
  ep.wake();
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<Endpoint> ep, bool server) : ep_(std::move(ep)), server_(server) {
  // ref_ becomes the SSL object's app data, and ngtcp2's crypto callbacks reach the ngtcp2_conn
  // through fromRef.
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

// Client and server differ only in the Initial callbacks. Every other event goes to the handlers
// below, which run inside ngtcp2 calls made with mu_ held.
ngtcp2_callbacks Connection::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = onHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = onRecvStreamData;
  cb.acked_stream_data_offset = onAcked;
  cb.stream_open = onStreamOpen;
  cb.stream_close = onStreamClose;
  cb.extend_max_local_streams_bidi = onExtendStreams;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewCid;
  cb.remove_connection_id = onRemoveCid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = onStreamReset;
  cb.extend_max_stream_data = onExtendStreamData;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = onStopSending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

// Flow-control windows start at the constants above and may grow to the maxima. The connection's
// clock origin is the current time.
void Connection::setCommon(ngtcp2_settings* s, ngtcp2_transport_params* p) {
  ngtcp2_settings_default(s);
  s->initial_ts = static_cast<ngtcp2_tstamp>(monotonicNow());
  s->max_window = kMaxConnWindow;
  s->max_stream_window = kMaxStreamWindow;
  // BBR: under random loss on a long path (the print job's upload) the
  // loss-based controllers back off at every drop; this one keeps sending at
  // the measured bottleneck rate. (BBR v2 does as well there but let the
  // download on loopback stall now and then.)
  s->cc_algo = NGTCP2_CC_ALGO_BBR;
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

// The client offers exactly one ALPN protocol in wire form, a length byte followed by the name, so
// "abc" becomes 3 then abc. onHandshakeCompleted later insists on that same protocol.
bool Connection::initTls(bool server, std::string* err) {
  const TlsConfig* tls = ep_->tls_;
  ssl_ = SSL_new(server ? tls->server : tls->client);
  if (!ssl_) {
    *err = "SSL_new failed";
    return false;
  }
  SSL_set_app_data(ssl_, &ref_);
  SSL_set_quic_use_legacy_codepoint(ssl_, 0);
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    std::string wire(1, static_cast<char>(tls->alpn.size()));
    wire += tls->alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  }
  ngtcp2_conn_set_tls_native_handle(conn_, ssl_);
  return true;
}

// Picks random IDs: an 18-byte destination for the first Initial, which the server replaces, and a
// kCidLen-byte source. Client IDs are not put in cids_, because onDatagram routes every packet to
// client_ instead.
bool Connection::initClient(const sockaddr* remote, socklen_t len, std::string* err) {
  std::memcpy(&remote_, remote, len);
  remoteLen_ = len;
  ngtcp2_cid dcid{}, scid{};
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

// hd comes from ngtcp2_accept on the client's Initial. The peer's source ID becomes our
// destination, and original_dcid plus a fresh stateless reset token go into our transport
// parameters. Both our new ID and the client's chosen destination are recorded for routing.
bool Connection::initServer(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t len, std::string* err) {
  std::memcpy(&remote_, remote, len);
  remoteLen_ = len;
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setCommon(&settings, &params);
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
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) {
    *err = std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv);
    return false;
  }
  ngtcp2_conn_set_keep_alive_timeout(conn_, kKeepAlive);
  cids_.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  cids_.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  return initTls(true, err);
}

std::string Connection::remoteAddr() const {
  std::lock_guard lk(ep_->mu_);
  return formatAddr(reinterpret_cast<const sockaddr*>(&remote_));
}

// Null once ngtcp2 has closed the stream or if it never existed; the callbacks ignore such ids.
Stream* Connection::findStream(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Idempotent, and it needs mu_. It marks every stream gone and write-shut so blocked calls return,
// empties the connection's maps, removes it from the endpoint and wakes every waiter. The
// ngtcp2_conn itself lives until the destructor, and deadStatus reports code and text from now on.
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
  ep_->cv_.notify_all();
}

// Tries twice, waiting up to 10 ms between tries for the socket to drain. Any other error, or a
// buffer still full after the wait, drops the packet silently.
void Connection::sendPacket(const uint8_t* data, size_t n) {
  for (int tries = 0; tries < 2; ++tries) {
    ssize_t rv = ::sendto(ep_->fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&remote_), remoteLen_);
    if (rv >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    pollfd pfd{ep_->fd_, POLLOUT, 0};
    ::poll(&pfd, 1, 10);
  }
  // Still full: the packet counts as lost and is sent again later.
}

namespace {

// Sends the messages with sendmsg (one) or sendmmsg (several), waiting once
// for room as sendPacket does. Returns how many went out, or -1 with errno
// when the first could not.
int sendMessages(int fd, mmsghdr* msgs, unsigned n) {
  unsigned done = 0;
  bool waited = false;
  while (done < n) {
    int rv;
    if (n - done == 1) {
      // sendmsg returns a byte count, which is mapped to a count of one message.
      rv = ::sendmsg(fd, &msgs[done].msg_hdr, 0) < 0 ? -1 : 1;
    } else {
      rv = ::sendmmsg(fd, msgs + done, n - done, 0);
    }
    if (rv > 0) {
      done += static_cast<unsigned>(rv);
      continue;
    }
    // Stops after the single wait or on a hard error; the messages already sent still count.
    if (waited || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 10);
    waited = true;
  }
  return done == 0 && n > 0 ? -1 : static_cast<int>(done);
}

}  // namespace

// data holds count packets back to back and lens holds their sizes. With GSO each run of packets
// goes as one message carrying UDP_SEGMENT; without it there is one message per packet. Each
// system call sends at most kMaxBurst messages.
void Connection::sendBatch(const uint8_t* data, const size_t* lens, size_t count) {
  iovec iov[kMaxBurst];
  mmsghdr msgs[kMaxBurst];
  alignas(cmsghdr) char ctl[kMaxBurst][CMSG_SPACE(sizeof(uint16_t))];
  size_t i = 0, off = 0;
  while (i < count) {
    std::memset(msgs, 0, sizeof msgs);
    unsigned n = 0;
    if (ep_->gso_) {
      // Runs of equal-size packets (the last may be shorter) as one GSO send each.
      while (i < count && n < kMaxBurst) {
        size_t seg = lens[i], j = i + 1, bytes = lens[i];
        // The kernel takes at most 64 segments and one IP datagram's worth of bytes per send.
        while (j < count && lens[j - 1] == seg && lens[j] <= seg && bytes + lens[j] <= kMaxGsoBytes) bytes += lens[j++];
        msghdr& h = msgs[n].msg_hdr;
        iov[n] = {const_cast<uint8_t*>(data + off), bytes};
        h.msg_name = &remote_;
        h.msg_namelen = remoteLen_;
        h.msg_iov = &iov[n];
        h.msg_iovlen = 1;
        // A run of one goes as a plain datagram without the segment header.
        if (j - i > 1) {
          h.msg_control = ctl[n];
          h.msg_controllen = sizeof ctl[n];
          cmsghdr* cm = CMSG_FIRSTHDR(&h);
          cm->cmsg_level = SOL_UDP;
          cm->cmsg_type = UDP_SEGMENT;
          cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          const auto segSize = static_cast<uint16_t>(seg);
          std::memcpy(CMSG_DATA(cm), &segSize, sizeof segSize);
        }
        off += bytes;
        i = j;
        ++n;
      }
    } else {
      for (; i < count && n < kMaxBurst; ++i, ++n) {
        iov[n] = {const_cast<uint8_t*>(data + off), lens[i]};
        msghdr& h = msgs[n].msg_hdr;
        h.msg_name = &remote_;
        h.msg_namelen = remoteLen_;
        h.msg_iov = &iov[n];
        h.msg_iovlen = 1;
        off += lens[i];
      }
    }
    int sent = sendMessages(ep_->fd_, msgs, n);
    // These errors mean segmentation offload was refused. gso_ is cleared on the endpoint for all
    // its connections, and the batch is rebuilt from its first packet.
    if (sent < 0 && ep_->gso_ && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      // No segmentation offload on this path: from now on one datagram per message.
      ep_->gso_ = false;
      off = 0;
      i = 0;
      continue;
    }
    // Whatever did not go out counts as lost and is sent again later.
  }
}

// ngtcp2 writes no close frame once in the closing or draining period, so this returns early
// there. The close goes out as a single packet of its own.
void Connection::sendClose(const ngtcp2_connection_close_error& ccerr) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr,
                                              static_cast<ngtcp2_tstamp>(monotonicNow()));
  if (n > 0) sendPacket(buf, static_cast<size_t>(n));
}

// Closes with the application code: it flushes the data queued so far, sends CONNECTION_CLOSE,
// then kills the connection locally with TQ_CLOSED. Does nothing on a dead connection.
void Connection::close(uint64_t appCode, const std::string& reason) {
  std::lock_guard lk(ep_->mu_);
  if (dead_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, appCode, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  flush(monotonicNow());  // what was queued before the close goes first
  sendClose(ccerr);
  kill(TQ_CLOSED, "connection closed");
}

void Connection::readPacket(const uint8_t* data, size_t n, const sockaddr* from, socklen_t fromLen, int64_t ts) {
  if (dead_) return;
  // The path uses the datagram's real source, which lets ngtcp2 notice a peer that changed
  // address.
  ngtcp2_path path{
      {reinterpret_cast<sockaddr*>(&ep_->local_), ep_->localLen_}, {const_cast<sockaddr*>(from), fromLen}, nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, static_cast<ngtcp2_tstamp>(ts));
  // Data and windows may have moved: let blocked writers and streams retry.
  for (auto& [id, s] : streams_) s->blocked_ = false;
  ep_->cv_.notify_all();
  if (rv == 0) return;
  // The peer sent CONNECTION_CLOSE. Nothing is sent back, and its code and reason become the
  // status.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    kill(TQ_RESET, describeClose(ccerr));
    return;
  }
  // Ended without sending a close frame.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    kill(TQ_RESET, std::string("connection dropped: ") + ngtcp2_strerror(rv));
    return;
  }
  // Non-fatal results other than these two are ignored, and the connection carries on. CRYPTO and
  // CALLBACK_FAILURE always end it here; the latter is how onHandshakeCompleted rejects a wrong
  // ALPN.
  if (!ngtcp2_err_is_fatal(rv) && rv != NGTCP2_ERR_CRYPTO && rv != NGTCP2_ERR_CALLBACK_FAILURE) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO) {
    // The peer gets the TLS alert as a CRYPTO_ERROR code, so alert 40 goes out as 0x128.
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

// Does nothing before the earliest ngtcp2 timer; after that the library runs loss recovery,
// keep-alive and idle checks. Idle and handshake timeouts end the connection without a close
// frame, while other failures send one first.
void Connection::handleExpiry(int64_t ts) {
  if (dead_ || ngtcp2_conn_get_expiry(conn_) > static_cast<ngtcp2_tstamp>(ts)) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, static_cast<ngtcp2_tstamp>(ts));
  if (rv == 0) return;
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

// Writes at most one burst of packets into txBuf_ and sends them as one batch. burst is the send
// quantum in whole packets, clamped from 1 to kMaxBurst; a 36000-byte quantum with 1200-byte
// packets gives 30. sendCursor_ rotates the stream order so each flush starts with a different
// stream.
void Connection::flush(int64_t ts) {
  if (dead_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const size_t maxPkt = std::min(kMaxPacket, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  const size_t burst = std::max<size_t>(1, std::min<size_t>(kMaxBurst, ngtcp2_conn_get_send_quantum(conn_) / maxPkt));
  // The burst's packets are written back to back and sent together at the end.
  txBuf_.resize(burst * kMaxPacket);
  size_t lens[kMaxBurst];
  size_t packets = 0, used = 0;
  auto sendWritten = [&] {
    if (packets) sendBatch(txBuf_.data(), lens, packets);
    packets = 0;
    used = 0;
  };
  // Streams that have something to send, taken in turn.
  std::vector<Stream*> ready;
  for (auto& [id, s] : streams_) ready.push_back(s.get());
  if (!ready.empty()) std::rotate(ready.begin(), ready.begin() + (sendCursor_++ % ready.size()), ready.end());
  // Returns null when no stream has data or a pending FIN. ngtcp2 is then called with stream id -1
  // and writes only acknowledgements, control frames or retransmissions.
  auto pick = [&]() -> Stream* {
    for (Stream* s : ready) {
      if (s->blocked_ || s->writeShut_ || s->gone_) continue;
      if (s->sent_ < s->queued_ || (s->finQueued_ && !s->finSent_)) return s;
    }
    return nullptr;
  };
  for (;;) {
    Stream* s = pick();
    ngtcp2_vec vec{};
    size_t vcnt = 0;
    int64_t sid = -1;
    // With MORE set, ngtcp2 answers WRITE_MORE while the packet still has room. The loop then adds
    // more stream data at the same offset in txBuf_.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id_;
      const uint8_t* at = nullptr;
      size_t len = s->unsentContiguous(&at);
      if (len) {
        vec.base = const_cast<uint8_t*>(at);
        vec.len = len;
        vcnt = 1;
      }
      // FIN goes only with the write that carries the stream's last queued byte. If ngtcp2 takes
      // less, finSent_ stays false and the FIN is retried.
      if (s->finQueued_ && s->sent_ + len == s->queued_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txBuf_.data() + used, maxPkt, &ndatalen, flags, sid,
                                       vcnt ? &vec : nullptr, vcnt, static_cast<ngtcp2_tstamp>(ts));
    // ndatalen is valid even when the packet is unfinished (WRITE_MORE), so sent_ advances before
    // the checks on n.
    if (s && ndatalen >= 0) {
      s->sent_ += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<size_t>(ndatalen) == vec.len) s->finSent_ = true;
    }
    if (n < 0) {
      // The stream is out of flow-control credit. pick skips it until onExtendStreamData or the
      // next received packet clears blocked_.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked_ = true;
        continue;
      }
      // The stream can no longer be written, and writers are woken to report it.
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->writeShut_ = true;
        ep_->cv_.notify_all();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // Any other error ends the connection, after the packets already written have been sent.
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      sendWritten();
      sendClose(ccerr);
      kill(TQ_RESET, std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    // Zero means nothing more may go out now, because of congestion control, pacing or an empty
    // queue.
    if (n == 0) break;
    lens[packets] = static_cast<size_t>(n);
    used += static_cast<size_t>(n);
    if (++packets >= burst) break;
  }
  sendWritten();
  // Records the send time so ngtcp2's pacer schedules the next packet, which then shows up in its
  // expiry.
  ngtcp2_conn_update_pkt_tx_time(conn_, static_cast<ngtcp2_tstamp>(ts));
}

// Fails the handshake unless the peer agreed to exactly our ALPN protocol; readPacket then sends a
// close and kills the connection. Server connections join the accept queue only here, so accept
// never returns one mid-handshake.
int Connection::onHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  const uint8_t* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(c->ssl_, &alpn, &alpnLen);
  const std::string& want = c->ep_->tls_->alpn;
  if (alpnLen != want.size() || std::memcmp(alpn, want.data(), alpnLen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  c->open_ = true;
  if (c->server_) c->ep_->acceptQueue_.push_back(c->shared_from_this());
  c->ep_->cv_.notify_all();
  return 0;
}

// Data for an unknown or locally closed stream is dropped, but its credit is returned at once so
// the connection window does not shrink. Otherwise credit comes back only when the data is read or
// handed to a receiver.
int Connection::onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                                 void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  Stream* s = c->findStream(id);
  if (!s || s->closedLocal_) {
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
    ngtcp2_conn_extend_max_offset(c->conn_, len);
    return 0;
  }
  s->rbuf_.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_ = true;
  return 0;
}

// off + len is the end of the acknowledged range. The notify in readPacket then wakes writers
// waiting for room.
int Connection::onAcked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (Stream* s = c->findStream(id)) s->ack(off + len);
  return 0;
}

// Called for streams the peer opens; openStream registers our own. Bidirectional ones wait in
// incoming_ for acceptStream.
int Connection::onStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  auto s = std::make_shared<Stream>(c->shared_from_this(), id);
  c->streams_[id] = s;
  if (ngtcp2_is_bidi_stream(id)) {
    c->incoming_.push_back(s);
  } else {
    s->closedLocal_ = true;  // nothing of ours runs on one-way streams
  }
  return 0;
}

// ngtcp2 is done with the stream, so it leaves streams_ and later callbacks ignore its id, while
// the handle keeps its buffered data. A close with an application error code and no FIN reads as a
// reset.
int Connection::onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  Stream& s = *it->second;
  s.gone_ = true;
  s.writeShut_ = true;
  if (!s.fin_ && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s.reset_ = true;
  c->streams_.erase(it);
  return 0;
}

// read reports TQ_RESET only after the buffered data is drained.
int Connection::onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (Stream* s = c->findStream(id)) s->reset_ = true;
  return 0;
}

// The peer sent STOP_SENDING: write fails with TQ_RESET, and flush skips the stream.
int Connection::onStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (Stream* s = c->findStream(id)) s->writeShut_ = true;
  return 0;
}

// ngtcp2 raised the stream's limit, so flush may pick the stream again.
int Connection::onExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (Stream* s = c->findStream(id)) s->blocked_ = false;
  return 0;
}

// Wakes openStream callers that are waiting for the peer to allow more streams.
int Connection::onExtendStreams(ngtcp2_conn*, uint64_t, void* ud) {
  static_cast<Connection*>(ud)->ep_->cv_.notify_all();
  return 0;
}

void Connection::onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  if (!randomBytes(dest, len)) std::memset(dest, 0, len);
}

// Only a server records its IDs in byCid_; a client's packets all go to client_.
int Connection::onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (!randomBytes(cid->data, len) || !randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = len;
  if (c->server_) {
    std::string key(reinterpret_cast<const char*>(cid->data), len);
    c->cids_.push_back(key);
    c->ep_->byCid_[key] = c->shared_from_this();
  }
  return 0;
}

int Connection::onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (c->server_) c->ep_->byCid_.erase(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
  return 0;
}

// Each wake-up retries the open. STREAM_ID_BLOCKED keeps waiting until onExtendStreams notifies,
// and any other ngtcp2 error ends the wait with TQ_ERROR.
std::shared_ptr<Stream> Connection::openStream(int64_t deadline, Status* st) {
  std::unique_lock lk(ep_->mu_);
  std::shared_ptr<Stream> s;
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
  if (dead_) {
    *st = deadStatus();
  } else if (!ok) {
    st->code = TQ_TIMEOUT;
    st->text = "timeout: the peer allowed no stream";
  }
  return nullptr;
}

// Returns peer streams in the order they opened. Fails with the connection's status once it is
// dead, or with TQ_TIMEOUT at the deadline.
std::shared_ptr<Stream> Connection::acceptStream(int64_t deadline, Status* st) {
  std::unique_lock lk(ep_->mu_);
  bool ok = ep_->waitUntil(lk, deadline, [&] { return dead_ || !incoming_.empty(); });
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

// ---------------------------------------------------------------- Endpoint

std::shared_ptr<Endpoint> Endpoint::open(const std::string& localAddr, const TlsConfig* tls, std::string* err) {
  // On any error it writes to *err and returns null. The I/O thread starts last and gets a raw
  // pointer, so it does not keep the endpoint alive.
  auto ep = std::shared_ptr<Endpoint>(new Endpoint());
  ep->tls_ = tls;
  if (!parseAddr(localAddr, &ep->local_, &ep->localLen_)) {
    *err = "bad local address \"" + localAddr + "\"";
    return nullptr;
  }
  ep->fd_ = ::socket(ep->local_.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ep->fd_ < 0) {
    *err = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  // Room for bursts at full speed; the forced form works only with privilege.
  int size = 4 * 1024 * 1024;
  if (::setsockopt(ep->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(ep->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(ep->fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(ep->fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Coalesced receives where the kernel offers them; the receive loop splits them either way.
  int on = 1;
  ::setsockopt(ep->fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
  ep->rxBuf_.resize(kRxSlots * kRxSlotSize);
  if (::bind(ep->fd_, reinterpret_cast<sockaddr*>(&ep->local_), ep->localLen_) != 0) {
    *err = "listen udp " + localAddr + ": bind: " + std::strerror(errno);
    return nullptr;
  }
  // Reading the name back resolves port 0 to the port the kernel chose.
  socklen_t len = sizeof ep->local_;
  ::getsockname(ep->fd_, reinterpret_cast<sockaddr*>(&ep->local_), &len);
  ep->localLen_ = len;
  ep->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep->wakeFd_ < 0) {
    *err = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  ep->io_ = std::thread([raw = ep.get()] { raw->run(); });
  return ep;
}

Endpoint::~Endpoint() {
  close();
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Every call writes. The eventfd sums the counts, and run drains them with one read.
void Endpoint::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto rv = ::write(wakeFd_, &one, sizeof one);
}

// Only after this does onDatagram create server connections.
bool Endpoint::listen(std::string*) {
  std::lock_guard lk(mu_);
  listening_ = true;
  return true;
}

std::string Endpoint::localAddr() {
  std::lock_guard lk(mu_);
  return formatAddr(reinterpret_cast<const sockaddr*>(&local_));
}

// Clears routes only where they still point at c, then drops c from the list, the accept queue and
// the client slot. Runs with mu_ held, from kill.
void Endpoint::forget(Connection* c) {
  for (auto& key : c->cids_) {
    auto it = byCid_.find(key);
    if (it != byCid_.end() && it->second.get() == c) byCid_.erase(it);
  }
  std::erase_if(conns_, [&](auto& p) { return p.get() == c; });
  std::erase_if(acceptQueue_, [&](auto& p) { return p.get() == c; });
  if (client_.get() == c) client_.reset();
}

// One client connection per endpoint. It blocks, with mu_ released, until the handshake completes,
// the connection dies or the deadline passes; wake makes the I/O thread send the first Initial at
// once.
std::shared_ptr<Connection> Endpoint::dial(const std::string& remoteAddr, int64_t deadline, Status* st) {
  sockaddr_storage ra{};
  socklen_t raLen = 0;
  if (!parseAddr(remoteAddr, &ra, &raLen)) {
    *st = {TQ_ERROR, "bad remote address \"" + remoteAddr + "\""};
    return nullptr;
  }
  std::unique_lock lk(mu_);
  if (closed_) {
    *st = {TQ_CLOSED, "endpoint closed"};
    return nullptr;
  }
  if (client_) {
    *st = {TQ_ERROR, "endpoint already dialed"};
    return nullptr;
  }
  auto c = std::make_shared<Connection>(shared_from_this(), false);
  std::string err;
  if (!c->initClient(reinterpret_cast<sockaddr*>(&ra), raLen, &err)) {
    *st = {TQ_ERROR, err};
    return nullptr;
  }
  client_ = c;
  conns_.push_back(c);
  wake();
  bool ok = waitUntil(lk, deadline, [&] { return c->open_ || c->dead_; });
  if (c->open_ && !c->dead_) return c;
  if (c->dead_) {
    *st = c->deadStatus();
  } else {
    *st = {ok ? TQ_ERROR : TQ_TIMEOUT, "timeout: no handshake with " + remoteAddr};
    // Reaching this branch means the deadline passed, and the killed connection stops retrying.
    c->kill(TQ_CLOSED, "connection closed");
  }
  return nullptr;
}

std::shared_ptr<Connection> Endpoint::accept(int64_t deadline, Status* st) {
  std::unique_lock lk(mu_);
  bool ok = waitUntil(lk, deadline, [&] { return closed_ || !acceptQueue_.empty(); });
  if (!acceptQueue_.empty()) {
    auto c = acceptQueue_.front();
    acceptQueue_.pop_front();
    return c;
  }
  *st = closed_ ? Status{TQ_CLOSED, "server closed"} : Status{TQ_TIMEOUT, ok ? "" : "timeout: no connection"};
  return nullptr;
}

// Returns one STUN datagram per call; anything past n is dropped.
int64_t Endpoint::rawRead(void* buf, size_t n, int64_t deadline, Status* st) {
  std::unique_lock lk(mu_);
  waitUntil(lk, deadline, [&] { return closed_ || !raw_.empty(); });
  if (!raw_.empty()) {
    std::string d = std::move(raw_.front());
    raw_.pop_front();
    size_t k = std::min(n, d.size());
    std::memcpy(buf, d.data(), k);
    return static_cast<int64_t>(k);
  }
  if (closed_) return st->code = TQ_CLOSED;
  return st->code = TQ_TIMEOUT;
}

// Only the first call kills connections, clears the maps and wakes all waiters. It then signals
// the I/O thread and waits for it to leave run.
void Endpoint::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // kill reaches forget, which erases from conns_, so the loop walks a copy.
    auto conns = conns_;
    for (auto& c : conns) c->kill(TQ_CLOSED, "connection closed");
    conns_.clear();
    byCid_.clear();
    acceptQueue_.clear();
    client_.reset();
    cv_.notify_all();
  }
  wake();
  if (io_.joinable()) io_.join();
}

// STUN goes to raw_. Everything else goes to client_ once dialed; otherwise it is routed by
// destination ID, or it starts a new server connection when listening.
void Endpoint::onDatagram(const uint8_t* data, size_t n, const sockaddr* from, socklen_t fromLen, int64_t ts) {
  // STUN and QUIC share the socket after the hole punch.
  if (tessaly::p2p::LooksLikeStun(data, n)) {
    if (raw_.size() >= kRawQueueLimit) raw_.pop_front();
    raw_.emplace_back(reinterpret_cast<const char*>(data), n);
    cv_.notify_all();
    return;
  }
  std::shared_ptr<Connection> c = client_;
  if (!c) {
    if (!listening_) return;
    ngtcp2_version_cid vc;
    // Packets that fail to decode are dropped here.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
    auto it = byCid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != byCid_.end()) {
      c = it->second;
    } else {
      ngtcp2_pkt_hd hd;
      // Only a valid client Initial creates a connection.
      if (ngtcp2_accept(&hd, data, n) != 0) return;
      c = std::make_shared<Connection>(shared_from_this(), true);
      std::string err;
      if (!c->initServer(hd, from, fromLen, &err)) return;
      conns_.push_back(c);
      for (auto& key : c->cids_) byCid_[key] = c;
    }
  }
  c->readPacket(data, n, from, fromLen, ts);
}

// Each loop turn sleeps in poll, with mu_ released, until the next ngtcp2 timer, a datagram or a
// wake-up. It then reads and routes datagrams, and finally runs the timers and flush on every
// connection.
void Endpoint::run() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    int64_t now = monotonicNow();
    int64_t next = INT64_MAX;
    for (auto& c : conns_)
      if (!c->dead_)
        next = std::min<int64_t>(
            next, static_cast<int64_t>(std::min<ngtcp2_tstamp>(ngtcp2_conn_get_expiry(c->conn_), INT64_MAX)));
    int timeoutMs = -1;
    if (next != INT64_MAX)
      timeoutMs = next <= now ? 0 : static_cast<int>(std::min<int64_t>((next - now + 999'999) / 1'000'000, 60'000));
    pollfd pfds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    lk.unlock();
    ::poll(pfds, 2, timeoutMs);
    lk.lock();
    if (closed_) break;
    if (pfds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto rv = ::read(wakeFd_, &v, sizeof v);
    }
    if (pfds[0].revents & POLLIN) {
      // Up to 16 calls of up to 16 messages; with GRO a message holds several datagrams of one size.
      for (int call = 0; call < 16; ++call) {
        mmsghdr msgs[kRxSlots];
        iovec iov[kRxSlots];
        sockaddr_storage from[kRxSlots];
        alignas(cmsghdr) char ctl[kRxSlots][CMSG_SPACE(sizeof(int))];
        std::memset(msgs, 0, sizeof msgs);
        for (size_t k = 0; k < kRxSlots; ++k) {
          iov[k] = {rxBuf_.data() + k * kRxSlotSize, kRxSlotSize};
          msgs[k].msg_hdr.msg_name = &from[k];
          msgs[k].msg_hdr.msg_namelen = sizeof from[k];
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
          msgs[k].msg_hdr.msg_control = ctl[k];
          msgs[k].msg_hdr.msg_controllen = sizeof ctl[k];
        }
        // recvmmsg returns -1 or 0 once the nonblocking socket's queue is empty, which ends the
        // loop.
        int got = ::recvmmsg(fd_, msgs, kRxSlots, 0, nullptr);
        if (got <= 0) break;
        const int64_t ts = monotonicNow();
        for (int k = 0; k < got; ++k) {
          const uint8_t* data = rxBuf_.data() + static_cast<size_t>(k) * kRxSlotSize;
          const size_t len = msgs[k].msg_len;
          size_t seg = len;
          for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[k].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[k].msg_hdr, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
              int size = 0;
              std::memcpy(&size, CMSG_DATA(cm), sizeof size);
              // With GRO one message holds several datagrams of size seg, the last possibly
              // shorter: 3000 bytes with seg 1200 split into 1200, 1200 and 600.
              if (size > 0) seg = static_cast<size_t>(size);
            }
          }
          auto* src = reinterpret_cast<sockaddr*>(&from[k]);
          for (size_t at = 0; at < len && !closed_; at += seg)
            onDatagram(data + at, std::min(seg, len - at), src, msgs[k].msg_hdr.msg_namelen, ts);
        }
        // Fewer than kRxSlots messages means the queue is drained, and the limit of 16 rounds
        // bounds the time before timers run.
        if (closed_ || got < static_cast<int>(kRxSlots)) break;
      }
    }
    now = monotonicNow();
    // Walks a copy, since kill inside handleExpiry or flush erases from conns_.
    auto conns = conns_;
    for (auto& c : conns) {
      c->handleExpiry(now);
      c->flush(now);
    }
  }
}

}  // namespace tq
