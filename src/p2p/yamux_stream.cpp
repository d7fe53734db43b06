/*
 * Implements per-stream reading, writing, closing and flow control on top of the Core. Writes
 * reserve send window under mu_, then send frames of at most 64 KiB. Reads drain recvBuf and hand
 * window back through windowToGiveBack, which can double a stream's grant when the window, not the
 * path, limits the peer. Closing drops unread data, returns its window with FIN, and removes the
 * stream once both sides have finished.
 */
#include <algorithm>
#include <cstring>

#include "p2p/yamux_core.h"

namespace tessaly::p2p::yamux {

namespace {

// Large enough to keep a bulk transfer moving, small enough that other
// streams' frames are not held up behind one write.
constexpr uint32_t kMaxDataFrame = 64 * 1024;

Error streamClosed() { return Error::closed("stream closed"); }
Error streamReset() { return Error("connection reset", ErrorKind::Reset); }
Error deadlineReached() { return Error::timeout("i/o deadline reached"); }

// Waits on cv until woken or the deadline passes; false once it has passed.
bool waitWithDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const net::Deadline& d) {
  if (!d) {
    cv.wait(lk);
    return true;
  }
  // A deadline already passed fails without waiting. After a timed wait this returns true, and the
  // caller's loop reaches this check again.
  if (Clock::now() >= *d) return false;
  cv.wait_until(lk, *d);
  return true;
}

}  // namespace

// room is windowMax minus unread bytes, and recvWindow is what the peer may still send. Example:
// windowMax 1 MiB with nothing buffered and recvWindow at 400 KiB gives a gap of 624 KiB, which is
// at least 512 KiB, so 624 KiB goes back. At a recvWindow of 600 KiB the gap is 424 KiB, so
// nothing is sent.
uint32_t Core::windowToGiveBack(StreamState& st) {
  if (st.windowMax == 0) st.windowMax = cfg_.maxStreamWindowSize;
  // Given back once half of it has been read.
  const auto room = [&] { return uint64_t{st.windowMax} > st.buffered() ? uint64_t{st.windowMax} - st.buffered() : 0; };
  if (room() <= st.recvWindow || room() - st.recvWindow < st.windowMax / 2) return 0;
  // Half a window read within four round trips: the window, not the path,
  // held the peer back, so it doubles (the peer sends only what we grant).
  const auto now = Clock::now();
  // Example: windowMax 1 MiB, rtt 10 ms, and the last grant 30 ms ago, so windowMax becomes 2 MiB,
  // capped at maxReceiveWindow.
  if (cfg_.maxReceiveWindow > st.windowMax && rtt_.count() > 0 && now - st.windowEpoch < 4 * rtt_)
    st.windowMax = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{st.windowMax} * 2, cfg_.maxReceiveWindow));
  st.windowEpoch = now;
  const auto delta = static_cast<uint32_t>(room() - st.recvWindow);
  st.recvWindow += delta;
  return delta;
}

// Buffered bytes are returned even after a reset or FIN. Only once the buffer is empty does read
// report, in order, reset, end of stream, then session shutdown.
Result<size_t> Core::read(StreamState& st, char* buf, size_t n) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (st.appClosed) return streamClosed();
    if (st.buffered() > 0) {
      size_t take = std::min(n, st.buffered());
      std::memcpy(buf, st.recvBuf.data() + st.recvOff, take);
      st.recvOff += take;
      if (st.recvOff == st.recvBuf.size()) {
        st.recvBuf.clear();
        st.recvOff = 0;
      }
      // No window goes back once the peer has finished, the stream was reset, or it left the map.
      const uint32_t delta = (!st.remoteFin && !st.reset && st.inMap) ? windowToGiveBack(st) : 0;
      const uint32_t id = st.id;
      lk.unlock();
      // Sent after unlocking, and failures are ignored: a write failure ends the session itself.
      if (delta > 0) sendFrame(FrameType::WindowUpdate, 0, id, delta);
      return take;
    }
    if (st.reset) return streamReset();
    if (st.remoteFin) return Error::eof();
    if (shutdown_) return Error::closed("session shutdown");
    if (!waitWithDeadline(st.recvCv, lk, st.readDeadline)) return deadlineReached();
  }
}

// Sends in chunks bounded by the send window and kMaxDataFrame. Example: 150 KiB with a 100 KiB
// window goes out as 64 KiB, then 36 KiB, then waits for a window update, then 50 KiB. Errors
// return the bytes already sent.
Result<size_t> Core::write(StreamState& st, std::string_view data) {
  const size_t n = data.size();
  size_t sent = 0;
  while (sent < n) {
    uint32_t chunk;
    net::Deadline deadline;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (st.appClosed || st.localFin) return {sent, streamClosed()};
        if (st.reset) return {sent, streamReset()};
        if (shutdown_) return {sent, Error::closed("session shutdown")};
        if (st.sendWindow > 0) break;
        if (!waitWithDeadline(st.sendCv, lk, st.writeDeadline)) return {sent, deadlineReached()};
      }
      chunk = static_cast<uint32_t>(std::min<size_t>({n - sent, st.sendWindow, kMaxDataFrame}));
      // The window is reserved under mu_, so concurrent writers on one stream never send more than
      // was granted.
      st.sendWindow -= chunk;
      deadline = st.writeDeadline;
    }
    if (Error e = sendFrame(FrameType::Data, 0, st.id, chunk, data.data() + sent, chunk, deadline)) {
      // Only a missed write-lock deadline leaves the session up. A timed-out connection write has
      // already ended it, so its chunk is not given back.
      if (e.is(ErrorKind::Timeout) && !isClosed()) {
        // Not sent: the window is still ours.
        std::lock_guard lk(mu_);
        st.sendWindow += chunk;
      }
      return {sent, e};
    }
    sent += chunk;
  }
  return sent;
}

// Idempotent. Unread data is dropped, and FIN and the returned window go out in one frame.
Error Core::closeStream(StreamState& st) {
  uint16_t flag = 0;
  uint32_t delta = 0;
  {
    std::lock_guard lk(mu_);
    if (st.appClosed) return {};
    st.appClosed = true;
    st.recvBuf.clear();
    st.recvOff = 0;
    st.recvCv.notify_all();
    st.sendCv.notify_all();
    // A stream already removed, or a session that has ended, sends nothing.
    if (!st.inMap || shutdown_) return {};
    st.closedAt = Clock::now();
    if (!st.remoteFin && !st.reset) {
      // What was left unread is dropped: its window goes back to the peer
      // with our end of stream, so a peer still sending is never held up.
      const uint32_t grant = std::max(st.windowMax, cfg_.maxStreamWindowSize);
      if (grant > st.recvWindow) {
        delta = grant - st.recvWindow;
        st.recvWindow = grant;
      }
    }
    if (!st.localFin) {
      st.localFin = true;
      flag = kFlagFin;
    }
    // With both sides finished the stream is removed. Otherwise housekeeping resets it if the peer
    // sends no FIN within streamCloseTimeout.
    if (st.remoteFin) removeLocked(st);
  }
  if (flag || delta) sendFrame(FrameType::WindowUpdate, flag, st.id, delta);
  return {};
}

// Woken through sendCv, both by the ACK and by resets or removal.
Error Core::waitEstablished(StreamState& st, net::Deadline d) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (st.phase == StreamState::Phase::Established) return {};
    if (st.appClosed) return streamClosed();
    if (st.reset) return streamReset();
    if (shutdown_ || !st.inMap) return Error::closed("session shutdown");
    if (!waitWithDeadline(st.sendCv, lk, d)) return Error::timeout("open stream: i/o deadline reached");
  }
}

// Succeeds in every state where a read would not block; read itself then reports what happened.
Error Core::waitReadable(StreamState& st, net::Deadline d) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (st.appClosed || st.buffered() > 0 || st.reset || st.remoteFin || shutdown_) return {};
    if (!waitWithDeadline(st.recvCv, lk, d)) return deadlineReached();
  }
}

// Ends only our sending side; reads go on until the peer's FIN.
Error Core::closeWrite(StreamState& st) {
  {
    std::lock_guard lk(mu_);
    if (st.appClosed) return streamClosed();
    // Cases where no FIN can or need be sent count as success.
    if (st.localFin || st.reset || !st.inMap || shutdown_) return {};
    st.localFin = true;
    st.closedAt = Clock::now();
    if (st.remoteFin) removeLocked(st);
    st.sendCv.notify_all();
  }
  return sendFrame(FrameType::WindowUpdate, kFlagFin, st.id, 0);
}

// Waiters are woken so they pick up the new deadline.
void Core::setDeadline(StreamState& st, bool forRead, net::Deadline d) {
  std::lock_guard lk(mu_);
  if (forRead) {
    st.readDeadline = d;
    st.recvCv.notify_all();
  } else {
    st.writeDeadline = d;
    st.sendCv.notify_all();
  }
}

Stream::Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

// Dropping a Stream closes it, just as close() would.
Stream::~Stream() { core_->closeStream(*state_); }

uint32_t Stream::id() const { return state_->id; }
Result<size_t> Stream::read(char* buf, size_t n) { return core_->read(*state_, buf, n); }
Result<size_t> Stream::write(std::string_view data) { return core_->write(*state_, data); }
Error Stream::close() { return core_->closeStream(*state_); }
Error Stream::closeWrite() { return core_->closeWrite(*state_); }
Error Stream::waitEstablished(net::Deadline d) { return core_->waitEstablished(*state_, d); }
Error Stream::waitReadable(net::Deadline d) { return core_->waitReadable(*state_, d); }
std::string Stream::localAddr() const { return core_->conn()->localAddr(); }
std::string Stream::remoteAddr() const { return core_->conn()->remoteAddr(); }
void Stream::setReadDeadline(net::Deadline d) { core_->setDeadline(*state_, true, d); }
void Stream::setWriteDeadline(net::Deadline d) { core_->setDeadline(*state_, false, d); }

}  // namespace tessaly::p2p::yamux
