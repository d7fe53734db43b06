// The I/O thread: waits for datagrams, a caller's wake-up or the next timer,
// reads datagrams in batches, then runs every connection's timers and flush.
// The socket calls happen without the lock, so callers are held up only
// while datagrams are handled.
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine.h"
#include "limits.h"

namespace tq {

struct Endpoint::RxBatch {
  mmsghdr msgs[kRxSlots];
  iovec iov[kRxSlots];
  sockaddr_storage from[kRxSlots];
  alignas(cmsghdr) char ctl[kRxSlots][CMSG_SPACE(sizeof(int))];
};

int Endpoint::receiveBatch(RxBatch& b) {
  std::memset(b.msgs, 0, sizeof b.msgs);
  for (size_t k = 0; k < kRxSlots; ++k) {
    b.iov[k] = {rxBuf_.data() + k * kRxSlotSize, kRxSlotSize};
    msghdr& h = b.msgs[k].msg_hdr;
    h.msg_name = &b.from[k];
    h.msg_namelen = sizeof b.from[k];
    h.msg_iov = &b.iov[k];
    h.msg_iovlen = 1;
    h.msg_control = b.ctl[k];
    h.msg_controllen = sizeof b.ctl[k];
  }
  int got = ::recvmmsg(fd_, b.msgs, kRxSlots, MSG_DONTWAIT, nullptr);
  return got > 0 ? got : 0;
}

void Endpoint::deliverBatch(RxBatch& b, int count, int64_t ts) {
  mmsghdr* msgs = b.msgs;
  for (int k = 0; k < count && !closed_; ++k) {
    const uint8_t* data = rxBuf_.data() + static_cast<size_t>(k) * kRxSlotSize;
    const size_t len = msgs[k].msg_len;
    size_t seg = len;
    // With GRO one message holds several datagrams of one size.
    msghdr* hdr = &msgs[k].msg_hdr;
    for (cmsghdr* cm = CMSG_FIRSTHDR(hdr); cm; cm = CMSG_NXTHDR(hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) seg = static_cast<size_t>(size);
      }
    }
    auto* src = static_cast<sockaddr*>(hdr->msg_name);
    for (size_t at = 0; at < len && !closed_; at += seg)
      onDatagram(data + at, std::min(seg, len - at), src, hdr->msg_namelen, ts);
  }
}

void Endpoint::deliverToReceivers(std::unique_lock<std::mutex>& lk) {
  if (receivers_.empty()) return;
  std::vector<Stream::Receiver> done;
  auto list = receivers_;  // a receiver may close streams while we call it
  for (auto& s : list) {
    if (s->closedLocal_ || s->endDelivered_) continue;
    std::string data;
    data.swap(s->rbuf_);
    s->rpos_ = 0;
    Status end;
    const bool ended = s->receiveEnded(&end);
    if (data.empty() && !ended) {
      data.swap(s->rbuf_);
      continue;
    }
    if (ended) s->endDelivered_ = true;
    const Stream::Receiver r = s->receiver_;
    s->delivering_ = true;
    lk.unlock();
    if (!data.empty()) r.fn(r.ctx, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0, nullptr);
    if (ended) r.fn(r.ctx, nullptr, 0, end.code, end.text.c_str());
    lk.lock();
    s->delivering_ = false;
    cv_.notify_all();  // a closer may wait for this call
    // Taken means read: the peer's windows grow as stream_read would grow them.
    if (!data.empty() && !s->conn_->dead_ && !s->gone_) {
      ngtcp2_conn_extend_max_stream_offset(s->conn_->conn_, s->id_, data.size());
      ngtcp2_conn_extend_max_offset(s->conn_->conn_, data.size());
    }
    data.clear();
    if (s->rbuf_.empty()) s->rbuf_.swap(data);  // keeps the buffer's room for the next batch
  }
  std::erase_if(receivers_, [&](const std::shared_ptr<Stream>& s) {
    if (!s->closedLocal_ && !s->endDelivered_) return false;
    done.push_back(std::exchange(s->receiver_, {}));
    return true;
  });
  if (done.empty()) return;
  lk.unlock();
  for (auto& r : done)
    if (r.release) r.release(r.ctx);
  lk.lock();
}

void Endpoint::run() {
  RxBatch batch;
  std::unique_lock lk(mu_);
  while (!closed_) {
    const int64_t now = monotonicNow();
    int64_t next = INT64_MAX;
    for (auto& c : conns_)
      if (!c->dead_)
        next = std::min<int64_t>(
            next, static_cast<int64_t>(std::min<ngtcp2_tstamp>(ngtcp2_conn_get_expiry(c->conn_), INT64_MAX)));
    // To the nanosecond: a paced sender's next packet is often due in
    // microseconds, and rounding up to a millisecond caps its rate.
    timespec wait{};
    timespec* waitFor = nullptr;
    if (next != INT64_MAX) {
      const int64_t left = std::clamp<int64_t>(next - now, 0, 60'000'000'000);
      wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      waitFor = &wait;
    }
    const bool notify = notifyWaiters_;
    notifyWaiters_ = false;
    pollfd pfds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    lk.unlock();
    if (notify) cv_.notify_all();
    ::ppoll(pfds, 2, waitFor, nullptr);
    if (pfds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto rv = ::read(wakeFd_, &v, sizeof v);
    }
    int got = (pfds[0].revents & POLLIN) ? receiveBatch(batch) : 0;
    lk.lock();
    wakePending_ = false;
    if (closed_) break;
    // Up to 16 calls of up to 16 messages before the timers and the flush.
    for (int call = 1; got > 0; ++call) {
      deliverBatch(batch, got, monotonicNow());
      if (closed_ || got < static_cast<int>(kRxSlots) || call == 16) break;
      lk.unlock();
      got = receiveBatch(batch);
      lk.lock();
    }
    if (closed_) break;
    deliverToReceivers(lk);
    if (closed_) break;
    const int64_t ts = monotonicNow();
    auto conns = conns_;
    for (auto& c : conns) {
      c->handleExpiry(ts);
      c->flush(ts);
    }
  }
  // Every connection is dead by now: receivers hear their end.
  deliverToReceivers(lk);
  lk.unlock();
  cv_.notify_all();
}

}  // namespace tq
