// Frames in: bytes from the connection, however they are cut, become
// frames, and each frame changes the session's state. The bytes come from a
// reader task (read()) or straight from the connection's own I/O thread
// (net::Conn::deliverTo); nothing here writes to the connection, so neither
// waits on its own sending.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/task.h"
#include "p2p/yamux_core.h"

namespace tessaly::p2p::yamux {

namespace {

void muxLog(const char* level, const std::string& text) { std::fprintf(stderr, "[%s] yamux: %s\n", level, text.c_str()); }

}  // namespace

// Both paths end up in feed(). If the connection pushes bytes through deliverTo, its callback
// holds only a weak pointer, so a connection that outlives the Core delivers into nothing instead
// of keeping the Core alive. If deliverTo returns false, a reader task pulls the bytes instead,
// holding a strong reference until it ends.
void Core::startReceiving() {
  auto self = shared_from_this();
  std::weak_ptr<Core> weak = self;
  const bool pushed = conn_->deliverTo([weak](std::string_view data, const Error& end) {
    if (auto core = weak.lock()) core->onDelivered(data, end);
  });
  if (!pushed) goTask("yamux recv", [self] { self->readLoop(); });
}

// Reads up to 64 KiB per call. Either a read error or a feed error ends the loop, and endReceiving
// then runs on this task, where sending a go-away is allowed.
void Core::readLoop() {
  std::vector<char> buf(64 * 1024);
  Error err;
  for (;;) {
    auto r = conn_->read(buf.data(), buf.size());
    if (r.err) {
      err = r.err;
      break;
    }
    if ((err = feed(std::string_view(buf.data(), r.value)))) break;
  }
  endReceiving(err);
}

void Core::onDelivered(std::string_view data, const Error& end) {
  // Once an error has ended receiving, later deliveries are ignored.
  if (receiveEnded_) return;
  // An end reported by the connection wins: any data delivered with it is not fed.
  Error err = end ? end : feed(data);
  if (!err) return;
  receiveEnded_ = true;
  // With no go-away to send there is no frame to write, so the session ends right here.
  if (!goAwayDue_) {
    shutdown(err);
    return;
  }
  // The go-away is a write, and this runs on the thread that sends it.
  auto self = shared_from_this();
  try {
    goTask("yamux end", [self, err] { self->endReceiving(err); });
  } catch (const std::system_error&) {
    // If no task can be started, the go-away is dropped and the session just shuts down.
    shutdown(err);
  }
}

void Core::endReceiving(const Error& err) {
  // No lock deadline is given, so this waits for the write lock as long as needed. Its result is
  // ignored because the session ends next either way.
  if (goAwayDue_) sendFrame(FrameType::GoAway, 0, 0, kGoAwayProtocolError);
  shutdown(err);
}

// Marks that a protocol-error go-away must reach the peer before the end. Errors from a received
// go-away or from the connection do not set this.
Error Core::protocolError(const std::string& what) {
  goAwayDue_ = true;
  return Error(what);
}

// Feeds a header-or-payload state machine that survives between calls. For example, a header split
// 5 + 7 bytes: the first call fills headerFill_ to 5 and returns; the second call completes and
// decodes it. A 100-byte payload arriving as 40 + 60 is gathered in payload_ across two calls. The
// first error stops the rest of `in` from being parsed.
Error Core::feed(std::string_view in) {
  while (!in.empty()) {
    if (!inPayload_) {
      const size_t take = std::min(kHeaderSize - headerFill_, in.size());
      std::memcpy(header_ + headerFill_, in.data(), take);
      headerFill_ += take;
      in.remove_prefix(take);
      if (headerFill_ < kHeaderSize) return {};
      headerFill_ = 0;
      const Header h = DecodeHeader(header_);
      if (h.version != kProtocolVersion) return protocolError("invalid protocol version");
      Error err;
      switch (static_cast<FrameType>(h.type)) {
        case FrameType::Data:
          // Only the size limit (the larger of the two configured windows) is checked before
          // buffering, which bounds payload_. The per-stream window is checked later, in
          // handleStreamFrame.
          if (h.length > largestFrame()) return protocolError("recv window exceeded");
          if (h.length > 0) {
            frame_ = h;
            inPayload_ = true;
            // The rest of `in` is now read as this frame's payload.
            continue;
          }
          err = handleStreamFrame(h, {});
          break;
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
      if (err) return err;
      continue;
    }
    // A data frame's payload: taken where it lies when it arrived whole,
    // else gathered (growing only with what arrived, never to the size
    // the header claims).
    const size_t need = frame_.length - payload_.size();
    // The whole payload is already in `in`, so it is handled in place without copying.
    if (payload_.empty() && in.size() >= need) {
      inPayload_ = false;
      Error err = handleStreamFrame(frame_, in.substr(0, need));
      in.remove_prefix(need);
      if (err) return err;
      continue;
    }
    const size_t take = std::min(need, in.size());
    payload_.append(in.data(), take);
    in.remove_prefix(take);
    if (payload_.size() < frame_.length) return {};
    inPayload_ = false;
    Error err = handleStreamFrame(frame_, payload_);
    payload_.clear();
    if (err) return err;
  }
  return {};
}

// Replies are collected under mu_ and queued only after mu_ is released, because queueControl
// takes mu_ itself. A frame without SYN for an unknown stream id is ignored.
Error Core::handleStreamFrame(const Header& h, std::string_view payload) {
  std::vector<Header> replies;
  Error err;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(h.streamId);
    std::shared_ptr<StreamState> st = it == streams_.end() ? nullptr : it->second;
    if (h.flags & kFlagSyn) {
      // A SYN for an id already in use, for id 0, or for an id of our own parity (odd for a
      // client) fails the session. st is cleared so the steps below are skipped.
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
      // Only a stream still waiting on its SYN is affected: one open() slot is freed and one
      // waiter is woken.
      if ((h.flags & kFlagAck) && st->phase == StreamState::Phase::SynSent) {
        st->phase = StreamState::Phase::Established;
        if (synInFlight_ > 0) --synInFlight_;
        openCv_.notify_one();
        st->sendCv.notify_all();
      }
      if (h.type == static_cast<uint8_t>(FrameType::WindowUpdate) && h.length > 0) {
        // The add saturates: a window of 4294967000 grown by 1000 stops at 4294967295.
        uint64_t grown = uint64_t{st->sendWindow} + h.length;
        st->sendWindow = static_cast<uint32_t>(std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max()));
        st->sendCv.notify_all();
      }
      if (!payload.empty()) {
        // Sending beyond the granted window is a protocol error that ends the whole session.
        if (payload.size() > st->recvWindow) {
          err = Error("recv window exceeded");
        } else {
          st->recvWindow -= static_cast<uint32_t>(payload.size());
          if (st->appClosed) {
            // Nobody will read it. The window goes back at once so the peer
            // can finish sending and end its side; a reset would make it
            // drop what it still holds for its own reader.
            st->recvWindow += static_cast<uint32_t>(payload.size());
            // With FIN or RST the peer sends nothing more, so it needs no window back.
            if (!(h.flags & (kFlagFin | kFlagRst)))
              replies.push_back({kProtocolVersion, static_cast<uint8_t>(FrameType::WindowUpdate), 0, st->id,
                               static_cast<uint32_t>(payload.size())});
          } else {
            // The consumed prefix is dropped only once it is at least half the buffer (for
            // example, recvOff 600 of 1000), which keeps erase costs amortized.
            if (st->recvOff > 0 && st->recvOff >= st->recvBuf.size() / 2) {
              st->recvBuf.erase(0, st->recvOff);
              st->recvOff = 0;
            }
            st->recvBuf += payload;
            st->recvCv.notify_all();
          }
        }
      }
      // Only the first FIN counts. Once both sides have sent FIN, the stream leaves the map, while
      // the Stream still holds its state.
      if ((h.flags & kFlagFin) && !st->remoteFin) {
        st->remoteFin = true;
        if (st->localFin) removeLocked(*st);
        st->recvCv.notify_all();
        st->sendCv.notify_all();
      }
      // RST removes the stream whatever its phase. Waiting reads and writes wake and then report
      // the reset.
      if (h.flags & kFlagRst) {
        st->reset = true;
        removeLocked(*st);
        st->recvCv.notify_all();
        st->sendCv.notify_all();
      }
    }
  }
  // Goes through protocolError so that a go-away is sent before the end.
  if (err) return protocolError(err.text());
  for (const auto& r : replies) queueControl(r);
  return {};
}

// A SYN ping is echoed with ACK and the same opaque value, queued for the housekeeping task to
// send. An ACK marks its pending ping as answered; ids no longer in pings_ are ignored.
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

// A normal go-away only stops new opens, and existing streams go on. Any other code ends receiving
// without sending a go-away back.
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

}  // namespace tessaly::p2p::yamux
