// A stream's buffers, as the caller's threads see them: every call takes the
// endpoint's lock; the I/O thread fills and drains the same buffers.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "../quic_module_api.h"
#include "engine.h"
#include "limits.h"

namespace tq {

size_t Stream::unsentContiguous(const uint8_t** at) const {
  if (sent_ >= queued_) return 0;
  uint64_t rel = sent_ - chunkBase_;
  const Chunk& c = chunks_[rel / kChunk];
  size_t in = rel % kChunk;
  *at = c.data.get() + in;
  return c.size - in;
}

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
  size_t unread = rbuf_.size() - rpos_;
  rbuf_.clear();
  rpos_ = 0;
  if (unread && !conn_->dead_ && !gone_) {
    ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, unread);
    ngtcp2_conn_extend_max_offset(conn_->conn_, unread);
  }
}

int64_t Stream::read(void* buf, size_t n, Status* st) {
  Endpoint& ep = *conn_->ep_;
  std::unique_lock lk(ep.mu_);
  if (receiver_ || endDelivered_) {
    st->text = "the stream's data goes to its receiver";
    return st->code = TQ_ERROR;
  }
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
        // The library announces a window once half of it is used again, and
        // a blocked peer has sent a whole window (at least 512 KiB): waking
        // the I/O thread every 64 KiB read keeps it from waiting on us, while
        // traffic in flight gets the updates with its own flushes.
        conn_->creditSinceFlush_ += k;
        if (conn_->creditSinceFlush_ >= kCreditWake) ep.wake();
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
    if (readDeadline_ != INT64_MAX && monotonicNow() >= readDeadline_) return st->code = TQ_TIMEOUT;
    if (readDeadline_ == INT64_MAX) {
      ep.cv_.wait(lk);
    } else {
      ep.cv_.wait_for(lk, std::chrono::nanoseconds(readDeadline_ - monotonicNow()));
    }
  }
}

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

void Stream::setDeadlines(int64_t readDeadline, int64_t writeDeadline, int which) {
  Endpoint& ep = *conn_->ep_;
  std::lock_guard lk(ep.mu_);
  if (which & TQ_DEADLINE_READ) readDeadline_ = readDeadline;
  if (which & TQ_DEADLINE_WRITE) writeDeadline_ = writeDeadline;
  ep.cv_.notify_all();
}

int Stream::closeWrite() {
  Endpoint& ep = *conn_->ep_;
  std::lock_guard lk(ep.mu_);
  if (closedLocal_) return TQ_CLOSED;
  finQueued_ = true;
  ep.wake();
  return 0;
}

void Stream::close() {
  Endpoint& ep = *conn_->ep_;
  std::unique_lock lk(ep.mu_);
  if (closedLocal_) return;
  closedLocal_ = true;
  finQueued_ = true;
  if (!fin_ && !reset_ && !conn_->dead_ && !gone_) ngtcp2_conn_shutdown_stream_read(conn_->conn_, id_, 0);
  discardReceived();
  ep.cv_.notify_all();
  ep.wake();
  if (!receiver_) return;
  // A receiver closing its own stream: the I/O thread lets go of it once
  // the call returns. Anyone else waits for a call in progress.
  if (ep.onIoThread()) return;
  ep.cv_.wait(lk, [&] { return !delivering_; });
  Receiver r = std::exchange(receiver_, {});
  lk.unlock();
  if (r.release) r.release(r.ctx);
}

int Stream::setReceiver(tq_receive_fn fn, void (*release)(void*), void* ctx) {
  Endpoint& ep = *conn_->ep_;
  std::lock_guard lk(ep.mu_);
  if (!fn || receiver_ || endDelivered_ || closedLocal_) return TQ_ERROR;
  receiver_ = {fn, release, ctx};
  rbuf_.erase(0, rpos_);
  rpos_ = 0;
  ep.receivers_.push_back(shared_from_this());
  ep.wake();  // what already arrived goes out on the next turn
  return 0;
}

bool Stream::receiveEnded(Status* st) const {
  if (!rbuf_.empty()) return false;
  if (fin_) {
    *st = {TQ_EOF, "end of stream"};
  } else if (reset_) {
    *st = {TQ_RESET, "stream reset by peer"};
  } else if (conn_->dead_) {
    *st = conn_->deadStatus();
  } else {
    return false;
  }
  return true;
}

}  // namespace tq
