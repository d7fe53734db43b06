// The I/O thread: waits for datagrams, a caller's wake-up or the next timer,
// reads datagrams in batches, then runs every connection's timers and flush.
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine.h"
#include "limits.h"

namespace tq {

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
              if (size > 0) seg = static_cast<size_t>(size);
            }
          }
          auto* src = reinterpret_cast<sockaddr*>(&from[k]);
          for (size_t at = 0; at < len && !closed_; at += seg)
            onDatagram(data + at, std::min(seg, len - at), src, msgs[k].msg_hdr.msg_namelen, ts);
        }
        if (closed_ || got < static_cast<int>(kRxSlots)) break;
      }
    }
    now = monotonicNow();
    auto conns = conns_;
    for (auto& c : conns) {
      c->handleExpiry(now);
      c->flush(now);
    }
  }
}

}  // namespace tq
