// Packets out: one flush writes what the streams and the library have to
// send, back to back, and hands the run to the kernel in as few calls as it
// takes (GSO, else sendmmsg).
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "../quic_module_api.h"
#include "engine.h"
#include "limits.h"

namespace tq {

namespace {

// Sends the messages with sendmsg (one) or sendmmsg (several), waiting once
// (10 ms) for room when the socket buffer is full. Returns how many went
// out; when that is fewer than n, *err is why the next one did not.
unsigned sendMessages(int fd, mmsghdr* msgs, unsigned n, int* err) {
  unsigned done = 0;
  bool waited = false;
  while (done < n) {
    int rv;
    if (n - done == 1) {
      rv = ::sendmsg(fd, &msgs[done].msg_hdr, 0) < 0 ? -1 : 1;
    } else {
      rv = ::sendmmsg(fd, msgs + done, n - done, 0);
    }
    if (rv > 0) {
      done += static_cast<unsigned>(rv);
      continue;
    }
    *err = errno;
    if (waited || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 10);
    waited = true;
  }
  return done;
}

// How a kernel or route says it cannot split a run: EIO (no checksum
// offload), EINVAL or EMSGSIZE (segments larger than the route's MTU).
bool refusesSegmentation(int err) {
  return err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace

void Connection::sendBatch(const uint8_t* data, const size_t* lens, size_t count) {
  iovec iov[kMaxBurst];
  mmsghdr msgs[kMaxBurst];
  alignas(cmsghdr) char ctl[kMaxBurst][CMSG_SPACE(sizeof(uint16_t))];
  size_t firstPacket[kMaxBurst], firstByte[kMaxBurst];  // where each message starts
  size_t i = 0, off = 0;
  while (i < count) {
    std::memset(msgs, 0, sizeof msgs);
    unsigned n = 0;
    for (; i < count && n < kMaxBurst; ++n) {
      // With GSO, runs of equal-size packets (the last may be shorter) as one
      // send each; the kernel takes at most 64 segments and one IP
      // datagram's worth of bytes per send.
      size_t j = i + 1, bytes = lens[i];
      if (ep_->gso_)
        while (j < count && lens[j - 1] == lens[i] && lens[j] <= lens[i] && bytes + lens[j] <= kMaxGsoBytes)
          bytes += lens[j++];
      firstPacket[n] = i;
      firstByte[n] = off;
      msghdr& h = msgs[n].msg_hdr;
      iov[n] = {const_cast<uint8_t*>(data + off), bytes};
      h.msg_name = &remote_;
      h.msg_namelen = remoteLen_;
      h.msg_iov = &iov[n];
      h.msg_iovlen = 1;
      if (j - i > 1) {
        std::memset(ctl[n], 0, sizeof ctl[n]);  // the header's padding goes to the kernel too
        h.msg_control = ctl[n];
        h.msg_controllen = sizeof ctl[n];
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segSize = static_cast<uint16_t>(lens[i]);
        std::memcpy(CMSG_DATA(cm), &segSize, sizeof segSize);
      }
      off += bytes;
      i = j;
    }
    int err = 0;
    const unsigned sent = sendMessages(ep_->fd_, msgs, n, &err);
    if (sent == n) continue;
    if (msgs[sent].msg_hdr.msg_control && refusesSegmentation(err)) {
      // No segmentation on this path: that run and the rest again, and from
      // now on one datagram per message.
      ep_->gso_ = false;
      i = firstPacket[sent];
      off = firstByte[sent];
      continue;
    }
    // Whatever did not go out counts as lost and is sent again later.
    return;
  }
}

void Connection::sendClose(const ngtcp2_connection_close_error& ccerr) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr,
                                              static_cast<ngtcp2_tstamp>(monotonicNow()));
  if (n > 0) {
    const auto len = static_cast<size_t>(n);
    sendBatch(buf, &len, 1);
  }
}

void Connection::flush(int64_t ts) {
  if (dead_) return;
  creditSinceFlush_ = 0;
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
      if (s->finQueued_ && s->sent_ + len == s->queued_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txBuf_.data() + used, maxPkt, &ndatalen, flags, sid,
                                       vcnt ? &vec : nullptr, vcnt, static_cast<ngtcp2_tstamp>(ts));
    if (s && ndatalen >= 0) {
      s->sent_ += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<size_t>(ndatalen) == vec.len) s->finSent_ = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked_ = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->writeShut_ = true;
        ep_->cv_.notify_all();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      sendWritten();
      sendClose(ccerr);
      kill(TQ_RESET, std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    lens[packets] = static_cast<size_t>(n);
    used += static_cast<size_t>(n);
    if (++packets >= burst) break;
  }
  sendWritten();
  ngtcp2_conn_update_pkt_tx_time(conn_, static_cast<ngtcp2_tstamp>(ts));
}

}  // namespace tq
