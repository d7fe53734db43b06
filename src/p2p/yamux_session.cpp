/*
 * Runs the session side of the multiplexer: opening and accepting streams, pings, the single
 * writer path, and shutdown. sendFrame is the only place that writes to the connection, serialized
 * by writeMu_. Frames the receive side needs sent are queued by queueControl and sent by the
 * housekeeping task, which also enforces the open and close timeouts and starts keepalive pings.
 * shutdown is the single end point: it clears every stream, wakes every waiter and closes the
 * connection.
 */
#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/task.h"
#include "p2p/yamux_core.h"

namespace tessaly::p2p::yamux {

namespace {

void muxLog(const char* level, const std::string& text) { std::fprintf(stderr, "[%s] yamux: %s\n", level, text.c_str()); }

Error sessionShutdown() { return Error::closed("session shutdown"); }

// These kinds of end are not logged as errors.
bool quietEnd(const Error& e) {
  return e.is(ErrorKind::EndOfStream) || e.is(ErrorKind::Closed) || e.is(ErrorKind::Reset);
}

}  // namespace

// A client numbers its streams 1, 3, 5 and so on, and a server 2, 4, 6, matching ownId.
Core::Core(net::ConnPtr conn, const Config& cfg, bool client)
    : conn_(std::move(conn)), cfg_(cfg), client_(client), nextId_(client ? 1 : 2) {}

// Relies on shared_from_this, so the Core must already be owned by a shared_ptr. The Server and
// Client factories call this once, right after make_shared.
void Core::start() {
  auto self = shared_from_this();
  startReceiving();
  goTask("yamux keep", [self] { self->housekeepingLoop(); });
}

Result<std::shared_ptr<StreamState>> Core::open(net::Deadline d) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (shutdown_) return sessionShutdown();
    if (remoteGoAway_) return Error("remote end is not accepting connections");
    // open() blocks while the number of unacknowledged opens has reached acceptBacklog.
    if (synInFlight_ < cfg_.acceptBacklog) break;
    if (!d) {
      openCv_.wait(lk);
    } else if (openCv_.wait_until(lk, *d) == std::cv_status::timeout && synInFlight_ >= cfg_.acceptBacklog) {
      return Error::timeout("open stream: i/o deadline reached");
    }
  }
  // Stops before nextId_ += 2 could wrap past the uint32 range.
  if (nextId_ > std::numeric_limits<uint32_t>::max() - 2) return Error("streams exhausted");
  auto st = std::make_shared<StreamState>();
  st->id = nextId_;
  nextId_ += 2;
  st->phase = StreamState::Phase::SynSent;
  st->openedAt = Clock::now();
  // The SYN announces how much the receive window grows beyond the initial one. For example, with
  // maxStreamWindowSize at 1 MiB, grow is 768 KiB and recvWindow becomes 1 MiB. At 256 KiB or
  // below, grow is 0.
  const uint32_t grow = cfg_.maxStreamWindowSize > kInitialWindow ? cfg_.maxStreamWindowSize - kInitialWindow : 0;
  st->recvWindow += grow;
  st->windowMax = st->recvWindow;
  st->windowEpoch = Clock::now();
  streams_[st->id] = st;
  ++synInFlight_;
  // The write can block, so mu_ is released before sending.
  lk.unlock();
  if (Error e = sendFrame(FrameType::WindowUpdate, kFlagSyn, st->id, grow)) {
    lk.lock();
    // Removing the stream also gives back its synInFlight_ slot.
    removeLocked(*st);
    return e;
  }
  return st;
}

Result<std::shared_ptr<StreamState>> Core::accept() {
  std::unique_lock lk(mu_);
  // shutdown clears the queue, so an empty queue after waking means the session ended.
  acceptCv_.wait(lk, [&] { return shutdown_ || !acceptQueue_.empty(); });
  if (acceptQueue_.empty()) return sessionShutdown();
  auto st = acceptQueue_.front();
  acceptQueue_.pop_front();
  st->phase = StreamState::Phase::Established;
  const uint32_t grow = cfg_.maxStreamWindowSize > kInitialWindow ? cfg_.maxStreamWindowSize - kInitialWindow : 0;
  st->recvWindow += grow;
  st->windowMax = st->recvWindow;
  st->windowEpoch = Clock::now();
  // A stream reset before it was accepted gets no ACK but is still returned; its reads report the
  // reset.
  bool live = st->inMap;
  lk.unlock();
  if (live) {
    if (Error e = sendFrame(FrameType::WindowUpdate, kFlagAck, st->id, grow)) return e;
  }
  return st;
}

Error Core::close() {
  // An empty reason ends the session without logging anything, and the result is always success.
  shutdown(Error());
  return {};
}

bool Core::isClosed() const {
  std::lock_guard lk(mu_);
  return shutdown_;
}

size_t Core::numStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

Result<std::chrono::nanoseconds> Core::ping(std::chrono::milliseconds timeout, bool boundLock) {
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return sessionShutdown();
    id = nextPingId_++;
    // The id is registered before sending, so even a very fast answer finds it.
    pings_[id] = false;
  }
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  // With boundLock, the wait for the write lock uses the same deadline as the answer.
  Error err = sendFrame(FrameType::Ping, kFlagSyn, 0, id, nullptr, 0, boundLock ? net::Deadline(deadline) : std::nullopt);
  std::unique_lock lk(mu_);
  if (!err) {
    pingCv_.wait_until(lk, deadline, [&] { return shutdown_ || pings_[id]; });
    if (pings_[id]) {
      pings_.erase(id);
      rtt_ = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
      return rtt_;
    }
    err = shutdown_ ? sessionShutdown() : Error::timeout("i/o deadline reached");
  }
  // Erasing the id makes any late answer fall on nothing in handlePing.
  pings_.erase(id);
  return err;
}

// Idempotent through inMap. Removing a stream still waiting on its SYN frees an open() slot.
void Core::removeLocked(StreamState& st) {
  if (!st.inMap) return;
  st.inMap = false;
  streams_.erase(st.id);
  if (st.phase == StreamState::Phase::SynSent && synInFlight_ > 0) {
    --synInFlight_;
    openCv_.notify_one();
  }
}

// Only the first call acts. Every stream is marked out of the map and every waiter is woken, so
// blocked reads, writes, opens, accepts and pings all return. The connection is closed outside
// mu_.
void Core::shutdown(const Error& reason) {
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    for (auto& [id, st] : streams_) {
      st->inMap = false;
      st->recvCv.notify_all();
      st->sendCv.notify_all();
    }
    streams_.clear();
    acceptQueue_.clear();
    synInFlight_ = 0;
    acceptCv_.notify_all();
    openCv_.notify_all();
    pingCv_.notify_all();
    housekeepingCv_.notify_all();
  }
  if (reason && !quietEnd(reason)) muxLog("ERR", reason.text());
  conn_->close();
}

// The frame is built before locking. writeMu_ makes each frame go out whole, so frames from
// different streams never interleave.
Error Core::sendFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length, const char* payload, size_t n,
                      net::Deadline lockBy) {
  std::string frame = EncodeHeader({kProtocolVersion, static_cast<uint8_t>(type), flags, id, length});
  if (n > 0) frame.append(payload, n);
  std::unique_lock w(writeMu_, std::defer_lock);
  if (!lockBy) {
    w.lock();
  } else if (!w.try_lock_until(*lockBy)) {
    // Another frame is stuck on the connection; nothing of this one went out.
    return isClosed() ? sessionShutdown() : Error::timeout("i/o deadline reached");
  }
  // The session may have ended while this call waited for the lock.
  if (isClosed()) return sessionShutdown();
  // Each write is bounded by connectionWriteTimeout, whatever lockBy was.
  conn_->setWriteDeadline(Clock::now() + cfg_.connectionWriteTimeout);
  auto r = conn_->write(frame);
  if (!r.err) return {};
  Error e = r.err.is(ErrorKind::Timeout) ? Error("connection write timeout", ErrorKind::Timeout) : r.err;
  if (isClosed()) return sessionShutdown();
  if (!quietEnd(e)) muxLog("ERR", "Failed to write frame: " + e.text());
  // Any failed write ends the session. If it had already ended, the caller sees a session shutdown
  // instead of the write error.
  shutdown(e);
  return e;
}

void Core::queueControl(const Header& h) {
  std::lock_guard lk(mu_);
  control_.push_back(h);
  housekeepingCv_.notify_one();
}

// Wakes at least once a second, or earlier when control frames are queued. It sends those frames,
// resets locally closed streams whose peer never sent FIN within streamCloseTimeout, and ends the
// session if any open went unacknowledged past streamOpenTimeout.
void Core::housekeepingLoop() {
  auto nextKeepAlive = Clock::now() + cfg_.keepAliveInterval;
  std::unique_lock lk(mu_);
  while (!shutdown_) {
    auto wake = std::min(Clock::now() + std::chrono::seconds(1), nextKeepAlive);
    if (!cfg_.enableKeepAlive) wake = Clock::now() + std::chrono::seconds(1);
    housekeepingCv_.wait_until(lk, wake, [&] { return shutdown_ || !control_.empty(); });
    if (shutdown_) break;
    std::vector<Header> frames;
    frames.swap(control_);
    bool openTimedOut = false;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<StreamState>> expired;
    for (auto& [id, st] : streams_) {
      if (st->phase == StreamState::Phase::SynSent && now - st->openedAt > cfg_.streamOpenTimeout) openTimedOut = true;
      if (st->appClosed && !st->remoteFin && now - st->closedAt > cfg_.streamCloseTimeout) expired.push_back(st);
    }
    for (auto& st : expired) {
      st->reset = true;
      removeLocked(*st);
      st->recvCv.notify_all();
      st->sendCv.notify_all();
      frames.push_back({kProtocolVersion, static_cast<uint8_t>(FrameType::WindowUpdate), kFlagRst, st->id, 0});
    }
    // keepAliveRunning_ keeps pings from overlapping. nextKeepAlive still moves ahead when a ping
    // is skipped.
    bool pingNow = cfg_.enableKeepAlive && now >= nextKeepAlive && !keepAliveRunning_;
    if (now >= nextKeepAlive) nextKeepAlive = now + cfg_.keepAliveInterval;
    if (pingNow) keepAliveRunning_ = true;
    lk.unlock();
    // Sent with mu_ released. Failures are ignored here because sendFrame ends the session itself.
    for (const auto& f : frames) sendFrame(static_cast<FrameType>(f.type), f.flags, f.streamId, f.length);
    if (openTimedOut) {
      muxLog("ERR", "aborted stream open: i/o deadline reached");
      shutdown(Error("aborted stream open", ErrorKind::Timeout));
    }
    if (pingNow) {
      auto self = shared_from_this();
      // The ping blocks until its answer arrives, so it runs on its own task and this loop keeps
      // going.
      goTask("yamux ping", [self] { self->keepAlive(); });
    }
    lk.lock();
  }
}

void Core::keepAlive() {
  // Waits for the write lock without a bound; the answer must come within connectionWriteTimeout.
  auto r = ping(cfg_.connectionWriteTimeout, false);
  {
    std::lock_guard lk(mu_);
    keepAliveRunning_ = false;
    // A ping that failed because the session was already ending is not reported.
    if (shutdown_) return;
  }
  if (r.err) {
    muxLog("ERR", "keepalive failed: " + r.err.text());
    shutdown(Error("keepalive timeout", ErrorKind::Timeout));
  }
}

std::shared_ptr<Session> Session::Server(net::ConnPtr conn, const Config& cfg) {
  auto core = std::make_shared<Core>(std::move(conn), cfg, false);
  core->start();
  return std::shared_ptr<Session>(new Session(core));
}

std::shared_ptr<Session> Session::Client(net::ConnPtr conn, const Config& cfg) {
  auto core = std::make_shared<Core>(std::move(conn), cfg, true);
  core->start();
  return std::shared_ptr<Session>(new Session(core));
}

// Dropping the Session ends the session, including every open stream.
Session::~Session() { core_->close(); }

Result<StreamPtr> Session::open(net::Deadline d) {
  auto r = core_->open(d);
  if (r.err) return r.err;
  return StreamPtr(std::make_shared<Stream>(core_, r.value));
}

Result<StreamPtr> Session::accept() {
  auto r = core_->accept();
  if (r.err) return r.err;
  return StreamPtr(std::make_shared<Stream>(core_, r.value));
}

Error Session::close() { return core_->close(); }
bool Session::isClosed() const { return core_->isClosed(); }
Result<std::chrono::nanoseconds> Session::ping() { return core_->ping(core_->writeTimeout(), false); }
Result<std::chrono::nanoseconds> Session::ping(std::chrono::milliseconds timeout) { return core_->ping(timeout, true); }
size_t Session::numStreams() const { return core_->numStreams(); }

}  // namespace tessaly::p2p::yamux
