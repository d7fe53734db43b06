#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/task.h"
#include "p2p/yamux_core.h"

namespace tessaly::p2p::yamux {

namespace {

void muxLog(const char* level, const std::string& text) { std::fprintf(stderr, "[%s] yamux: %s\n", level, text.c_str()); }

Error sessionShutdown() { return Error::closed("session shutdown"); }

// Reads whole frames from the connection through one buffer.
class FrameReader {
 public:
  explicit FrameReader(const net::ConnPtr& conn) : conn_(conn), buf_(64 * 1024) {}

  Error readFull(char* out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        auto r = conn_->read(buf_.data(), buf_.size());
        if (r.err) return r.err;
        pos_ = 0;
        end_ = r.value;
      }
      size_t take = std::min(n, end_ - pos_);
      std::copy_n(buf_.data() + pos_, take, out);
      pos_ += take;
      out += take;
      n -= take;
    }
    return {};
  }

 private:
  const net::ConnPtr& conn_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

bool quietEnd(const Error& e) {
  return e.is(ErrorKind::EndOfStream) || e.is(ErrorKind::Closed) || e.is(ErrorKind::Reset);
}

}  // namespace

Core::Core(net::ConnPtr conn, const Config& cfg, bool client)
    : conn_(std::move(conn)), cfg_(cfg), client_(client), nextId_(client ? 1 : 2) {}

void Core::start() {
  auto self = shared_from_this();
  goTask("yamux recv", [self] { self->readLoop(); });
  goTask("yamux keep", [self] { self->housekeepingLoop(); });
}

Result<std::shared_ptr<StreamState>> Core::open(net::Deadline d) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (shutdown_) return sessionShutdown();
    if (remoteGoAway_) return Error("remote end is not accepting connections");
    if (synInFlight_ < cfg_.acceptBacklog) break;
    if (!d) {
      openCv_.wait(lk);
    } else if (openCv_.wait_until(lk, *d) == std::cv_status::timeout && synInFlight_ >= cfg_.acceptBacklog) {
      return Error::timeout("open stream: i/o deadline reached");
    }
  }
  if (nextId_ > std::numeric_limits<uint32_t>::max() - 2) return Error("streams exhausted");
  auto st = std::make_shared<StreamState>();
  st->id = nextId_;
  nextId_ += 2;
  st->phase = StreamState::Phase::SynSent;
  st->openedAt = Clock::now();
  const uint32_t grow = cfg_.maxStreamWindowSize > kInitialWindow ? cfg_.maxStreamWindowSize - kInitialWindow : 0;
  st->recvWindow += grow;
  streams_[st->id] = st;
  ++synInFlight_;
  lk.unlock();
  if (Error e = sendFrame(FrameType::WindowUpdate, kFlagSyn, st->id, grow)) {
    lk.lock();
    removeLocked(*st);
    return e;
  }
  return st;
}

Result<std::shared_ptr<StreamState>> Core::accept() {
  std::unique_lock lk(mu_);
  acceptCv_.wait(lk, [&] { return shutdown_ || !acceptQueue_.empty(); });
  if (acceptQueue_.empty()) return sessionShutdown();
  auto st = acceptQueue_.front();
  acceptQueue_.pop_front();
  st->phase = StreamState::Phase::Established;
  const uint32_t grow = cfg_.maxStreamWindowSize > kInitialWindow ? cfg_.maxStreamWindowSize - kInitialWindow : 0;
  st->recvWindow += grow;
  bool live = st->inMap;
  lk.unlock();
  if (live) {
    if (Error e = sendFrame(FrameType::WindowUpdate, kFlagAck, st->id, grow)) return e;
  }
  return st;
}

Error Core::close() {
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
    pings_[id] = false;
  }
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  Error err = sendFrame(FrameType::Ping, kFlagSyn, 0, id, nullptr, 0, boundLock ? net::Deadline(deadline) : std::nullopt);
  std::unique_lock lk(mu_);
  if (!err) {
    pingCv_.wait_until(lk, deadline, [&] { return shutdown_ || pings_[id]; });
    if (pings_[id]) {
      pings_.erase(id);
      return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    }
    err = shutdown_ ? sessionShutdown() : Error::timeout("i/o deadline reached");
  }
  pings_.erase(id);
  return err;
}

void Core::removeLocked(StreamState& st) {
  if (!st.inMap) return;
  st.inMap = false;
  streams_.erase(st.id);
  if (st.phase == StreamState::Phase::SynSent && synInFlight_ > 0) {
    --synInFlight_;
    openCv_.notify_one();
  }
}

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
  if (isClosed()) return sessionShutdown();
  conn_->setWriteDeadline(Clock::now() + cfg_.connectionWriteTimeout);
  auto r = conn_->write(frame);
  if (!r.err) return {};
  Error e = r.err.is(ErrorKind::Timeout) ? Error("connection write timeout", ErrorKind::Timeout) : r.err;
  if (isClosed()) return sessionShutdown();
  if (!quietEnd(e)) muxLog("ERR", "Failed to write frame: " + e.text());
  shutdown(e);
  return e;
}

void Core::queueControl(const Header& h) {
  std::lock_guard lk(mu_);
  control_.push_back(h);
  housekeepingCv_.notify_one();
}

Error Core::protocolError(const std::string& what) {
  sendFrame(FrameType::GoAway, 0, 0, kGoAwayProtocolError);
  return Error(what);
}

void Core::readLoop() {
  FrameReader in(conn_);
  Error err;
  for (;;) {
    unsigned char raw[kHeaderSize];
    if ((err = in.readFull(reinterpret_cast<char*>(raw), kHeaderSize))) break;
    Header h = DecodeHeader(raw);
    if (h.version != kProtocolVersion) {
      err = protocolError("invalid protocol version");
      break;
    }
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::Data: {
        if (h.length > cfg_.maxStreamWindowSize) {
          err = protocolError("recv window exceeded");
          break;
        }
        std::string payload(h.length, '\0');
        if ((err = in.readFull(payload.data(), payload.size()))) break;
        err = handleStreamFrame(h, std::move(payload));
        break;
      }
      case FrameType::WindowUpdate:
        err = handleStreamFrame(h, {});
        break;
      case FrameType::Ping:
        err = handlePing(h);
        break;
      case FrameType::GoAway:
        err = handleGoAway(h);
        break;
      default:
        err = protocolError("invalid msg type");
    }
    if (err) break;
  }
  shutdown(err);
}

Error Core::handleStreamFrame(const Header& h, std::string payload) {
  std::vector<Header> replies;
  Error err;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(h.streamId);
    std::shared_ptr<StreamState> st = it == streams_.end() ? nullptr : it->second;
    if (h.flags & kFlagSyn) {
      if (st || h.streamId == 0 || ownId(h.streamId)) {
        err = Error("invalid or duplicate stream id");
        st = nullptr;
      } else if (acceptQueue_.size() >= cfg_.acceptBacklog) {
        muxLog("WARN", "backlog exceeded, forcing connection reset");
        replies.push_back({kProtocolVersion, static_cast<uint8_t>(FrameType::WindowUpdate), kFlagRst, h.streamId, 0});
      } else {
        st = std::make_shared<StreamState>();
        st->id = h.streamId;
        st->phase = StreamState::Phase::SynReceived;
        st->openedAt = Clock::now();
        streams_[st->id] = st;
        acceptQueue_.push_back(st);
        acceptCv_.notify_one();
      }
    }
    if (st) {
      if ((h.flags & kFlagAck) && st->phase == StreamState::Phase::SynSent) {
        st->phase = StreamState::Phase::Established;
        if (synInFlight_ > 0) --synInFlight_;
        openCv_.notify_one();
        st->sendCv.notify_all();
      }
      if (h.type == static_cast<uint8_t>(FrameType::WindowUpdate) && h.length > 0) {
        uint64_t grown = uint64_t{st->sendWindow} + h.length;
        st->sendWindow = static_cast<uint32_t>(std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max()));
        st->sendCv.notify_all();
      }
      if (!payload.empty()) {
        if (payload.size() > st->recvWindow) {
          err = Error("recv window exceeded");
        } else {
          st->recvWindow -= static_cast<uint32_t>(payload.size());
          if (st->appClosed) {
            // Nobody will read it. The window goes back at once so the peer
            // can finish sending and end its side; a reset would make it
            // drop what it still holds for its own reader.
            st->recvWindow += static_cast<uint32_t>(payload.size());
            if (!(h.flags & (kFlagFin | kFlagRst)))
              replies.push_back({kProtocolVersion, static_cast<uint8_t>(FrameType::WindowUpdate), 0, st->id,
                               static_cast<uint32_t>(payload.size())});
          } else {
            if (st->recvOff > 0 && st->recvOff >= st->recvBuf.size() / 2) {
              st->recvBuf.erase(0, st->recvOff);
              st->recvOff = 0;
            }
            st->recvBuf += payload;
            st->recvCv.notify_all();
          }
        }
      }
      if ((h.flags & kFlagFin) && !st->remoteFin) {
        st->remoteFin = true;
        if (st->localFin) removeLocked(*st);
        st->recvCv.notify_all();
        st->sendCv.notify_all();
      }
      if (h.flags & kFlagRst) {
        st->reset = true;
        removeLocked(*st);
        st->recvCv.notify_all();
        st->sendCv.notify_all();
      }
    }
  }
  if (err) return protocolError(err.text());
  for (const auto& r : replies) queueControl(r);
  return {};
}

Error Core::handlePing(const Header& h) {
  if (h.flags & kFlagSyn) {
    queueControl({kProtocolVersion, static_cast<uint8_t>(FrameType::Ping), kFlagAck, 0, h.length});
    return {};
  }
  std::lock_guard lk(mu_);
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    it->second = true;
    pingCv_.notify_all();
  }
  return {};
}

Error Core::handleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal: {
      std::lock_guard lk(mu_);
      remoteGoAway_ = true;
      openCv_.notify_all();
      return {};
    }
    case kGoAwayProtocolError:
      return Error("yamux protocol error");
    case kGoAwayInternalError:
      return Error("remote yamux internal error");
    default:
      return Error("unexpected go away received");
  }
}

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
    bool pingNow = cfg_.enableKeepAlive && now >= nextKeepAlive && !keepAliveRunning_;
    if (now >= nextKeepAlive) nextKeepAlive = now + cfg_.keepAliveInterval;
    if (pingNow) keepAliveRunning_ = true;
    lk.unlock();
    for (const auto& f : frames) sendFrame(static_cast<FrameType>(f.type), f.flags, f.streamId, f.length);
    if (openTimedOut) {
      muxLog("ERR", "aborted stream open: i/o deadline reached");
      shutdown(Error("aborted stream open", ErrorKind::Timeout));
    }
    if (pingNow) {
      auto self = shared_from_this();
      goTask("yamux ping", [self] { self->keepAlive(); });
    }
    lk.lock();
  }
}

void Core::keepAlive() {
  auto r = ping(cfg_.connectionWriteTimeout, false);
  {
    std::lock_guard lk(mu_);
    keepAliveRunning_ = false;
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
