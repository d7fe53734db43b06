// The endpoint: the UDP socket, its connections by peer and connection ID,
// dialing and accepting, and datagrams that are not QUIC (STUN).
#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "../quic_module_api.h"
#include "../stun_demux.h"
#include "address.h"
#include "engine.h"
#include "limits.h"
#include "path_probe.h"

namespace tq {

// Nanoseconds on the monotonic clock, the same scale that ngtcp2 timestamps and every deadline
// here use. Wall-clock changes cannot move it.
int64_t monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// On any setup error it writes a message to *err and returns null. The I/O thread starts only once
// the socket is bound and the wake-up eventfd exists.
std::shared_ptr<Endpoint> Endpoint::open(const std::string& localAddr, const TlsConfig* tls, std::string* err) {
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
  // Reads the bound address back, so a request for port 0 reports the port the kernel chose.
  socklen_t len = sizeof ep->local_;
  ::getsockname(ep->fd_, reinterpret_cast<sockaddr*>(&ep->local_), &len);
  ep->localLen_ = len;
  ep->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep->wakeFd_ < 0) {
    *err = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  // The thread gets a raw pointer, not a shared one, so it does not keep the endpoint alive.
  // close, which the destructor calls, signals the thread to leave run.
  ep->io_ = std::thread([raw = ep.get()] { raw->run(); });
  return ep;
}

Endpoint::~Endpoint() {
  close();
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Any nonzero count makes the eventfd readable, which returns the I/O thread from its poll. run
// drains the count with one read.
void Endpoint::signalIoThread() {
  uint64_t one = 1;
  [[maybe_unused]] auto rv = ::write(wakeFd_, &one, sizeof one);
}

void Endpoint::wake() {
  // One write per turn of the I/O loop: it clears the flag under the lock
  // before it looks at the streams, so a later change is seen either way.
  if (wakePending_) return;
  wakePending_ = true;
  signalIoThread();
}

// Only sets the flag. From then on, onDatagram creates server connections for new Initial packets
// instead of dropping them. It never fails.
bool Endpoint::listen(std::string*) {
  std::lock_guard lk(mu_);
  listening_ = true;
  return true;
}

std::string Endpoint::localAddr() {
  std::lock_guard lk(mu_);
  return formatAddr(reinterpret_cast<const sockaddr*>(&local_));
}

// Drops every reference the endpoint holds to c: the CID routes that still point at it, the
// connection list, the accept queue and the client slot. Routes that another connection has taken
// over are kept. Called from Connection::kill with mu_ held.
void Endpoint::forget(Connection* c) {
  for (auto& key : c->cids_) {
    auto it = byCid_.find(key);
    if (it != byCid_.end() && it->second.get() == c) byCid_.erase(it);
  }
  std::erase_if(conns_, [&](auto& p) { return p.get() == c; });
  std::erase_if(acceptQueue_, [&](auto& p) { return p.get() == c; });
  if (client_.get() == c) client_.reset();
}

// Blocks until the handshake completes, the connection dies or the deadline passes. There is one
// client connection per endpoint, and once client_ is set every non-STUN datagram goes to it.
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
  if (client_ || probe_) {  // a second dial, or one still probing
    *st = {TQ_ERROR, "endpoint already dialed"};
    return nullptr;
  }
  auto c = std::make_shared<Connection>(shared_from_this(), false);
  // probePath waits on the condition variable, which releases mu_, so close can run in the
  // meantime; hence the second closed_ check. The measured round trip, or 0, is stored in the
  // connection.
  c->probeRtt_ = probePath(reinterpret_cast<sockaddr*>(&ra), raLen, lk);
  if (closed_) {
    *st = {TQ_CLOSED, "endpoint closed"};
    return nullptr;
  }
  std::string err;
  if (!c->initClient(reinterpret_cast<sockaddr*>(&ra), raLen, &err)) {
    *st = {TQ_ERROR, err};
    return nullptr;
  }
  client_ = c;
  conns_.push_back(c);
  wake();
  // The handshake runs on the I/O thread, and wake above makes it send the first Initial now.
  // Reaching the else branch means the deadline passed. The half-open connection is then killed so
  // it stops retrying.
  bool ok = waitUntil(lk, deadline, [&] { return c->open_ || c->dead_; });
  if (c->open_ && !c->dead_) return c;
  if (c->dead_) {
    *st = c->deadStatus();
  } else {
    *st = {ok ? TQ_ERROR : TQ_TIMEOUT, "timeout: no handshake with " + remoteAddr};
    c->kill(TQ_CLOSED, "connection closed");
  }
  return nullptr;
}

// Sends one probe packet and waits up to kProbeWait for onDatagram to match an answer by scid.
// Returns the round trip in nanoseconds, or 0 on a random-source or send failure, on close, or
// with no answer. Example: sent at 1000000 and answered at 41000000 gives 40000000, that is 40 ms.
int64_t Endpoint::probePath(const sockaddr* to, socklen_t len, std::unique_lock<std::mutex>& lk) {
  auto p = std::make_unique<Probe>();
  std::memcpy(&p->to, to, len);
  uint8_t dcid[8], first = 0;
  if (!randomBytes(dcid, sizeof dcid) || !randomBytes(p->scid, sizeof p->scid) || !randomBytes(&first, 1)) return 0;
  const auto packet = BuildProbe(dcid, sizeof dcid, p->scid, sizeof p->scid, first);
  p->sentAt = monotonicNow();
  if (::sendto(fd_, packet.data(), packet.size(), 0, to, len) < 0) return 0;
  // probe_ owns the Probe until the reset below, so this reference stays valid across the wait
  // while onDatagram writes answeredAt through probe_.
  const Probe& mine = *p;
  probe_ = std::move(p);
  waitUntil(lk, mine.sentAt + kProbeWait, [&] { return closed_ || mine.answeredAt != 0; });
  const int64_t rtt = mine.answeredAt ? mine.answeredAt - mine.sentAt : 0;
  probe_.reset();
  return rtt;
}

// As RFC 9000 (6.1) asks of a server: the client learns which versions we
// speak, and a prober its round trip.
void Endpoint::answerUnknownVersion(const ngtcp2_version_cid& vc, const sockaddr* from, socklen_t fromLen) {
  // First byte, 4-byte version, two connection IDs each with a length byte and up to 255 bytes,
  // then one 4-byte supported version.
  uint8_t buf[1 + 4 + 1 + 255 + 1 + 255 + 4], unused = 0;  // IDs of any length an unknown version allows
  randomBytes(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The client's source ID is passed as our destination and its destination as our source, so the
  // reply echoes them swapped.
  auto len = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                  versions, 1);
  if (len > 0) ::sendto(fd_, buf, static_cast<size_t>(len), 0, from, fromLen);
}

// Hands out server connections in the order their handshakes completed. Returns TQ_CLOSED once the
// endpoint closes, or TQ_TIMEOUT at the deadline.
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

// Returns one queued STUN datagram per call. Bytes beyond n are lost; they are not kept for the
// next call.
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

// Only the first call kills connections and clears the maps, but every call signals the I/O thread
// and may join it.
void Endpoint::close() {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      // kill calls forget, which erases from conns_, so the loop walks a copy.
      auto conns = conns_;
      for (auto& c : conns) c->kill(TQ_CLOSED, "connection closed");
      conns_.clear();
      byCid_.clear();
      acceptQueue_.clear();
      client_.reset();
      cv_.notify_all();
    }
  }
  signalIoThread();
  // The I/O thread cannot wait for itself (a receiver that closes the
  // endpoint); the next close from elsewhere, or the destructor, joins it.
  std::lock_guard join(joinMu_);
  if (io_.joinable() && !onIoThread()) io_.join();
}

// The order matters: STUN first, then the answer to a pending probe, then the dialed client
// connection. Only when there is no client does it look up the destination connection ID or create
// a new server connection.
void Endpoint::onDatagram(const uint8_t* data, size_t n, const sockaddr* from, socklen_t fromLen, int64_t ts) {
  // STUN and QUIC share the socket after the hole punch.
  if (tessaly::p2p::LooksLikeStun(data, n)) {
    // Keeps at most kRawQueueLimit datagrams, dropping the oldest, so an unread queue cannot grow
    // without bound.
    if (raw_.size() >= kRawQueueLimit) raw_.pop_front();
    raw_.emplace_back(reinterpret_cast<const char*>(data), n);
    cv_.notify_all();
    return;
  }
  if (probe_ && !probe_->answeredAt && AnswersProbe(data, n, probe_->scid, sizeof probe_->scid)) {
    probe_->answeredAt = ts;
    cv_.notify_all();
    return;
  }
  std::shared_ptr<Connection> c = client_;
  if (!c) {
    if (!listening_) return;
    ngtcp2_version_cid vc;
    // kCidLen tells the decoder how long destination IDs are in short-header packets, which carry
    // no length. It matches the IDs this endpoint issues.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      answerUnknownVersion(vc, from, fromLen);
      return;
    }
    if (rv != 0) return;
    auto it = byCid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != byCid_.end()) {
      c = it->second;
    } else {
      ngtcp2_pkt_hd hd;
      // Only a valid client Initial passes. Anything else for an unknown ID is dropped silently.
      if (ngtcp2_accept(&hd, data, n) != 0) return;
      c = std::make_shared<Connection>(shared_from_this(), true);
      std::string err;
      if (!c->initServer(hd, from, fromLen, &err)) return;
      conns_.push_back(c);
      // Both the server's own ID and the client's first destination ID route here, so later
      // Initials that still carry the client's choice find this connection.
      for (auto& key : c->cids_) byCid_[key] = c;
    }
  }
  c->readPacket(data, n, from, fromLen, ts);
}

}  // namespace tq
