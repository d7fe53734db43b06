#pragma once
// The shared state behind a yamux Session and its Streams. Internal to the
// multiplexer: one mutex guards the session and every stream's state; the
// connection is read by one reader task and written under a write lock.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/yamux.h"
#include "p2p/yamux_frame.h"

namespace tessaly::p2p::yamux {

using net::Clock;

struct StreamState {
  enum class Phase { SynSent, SynReceived, Established };

  uint32_t id = 0;
  Phase phase = Phase::SynSent;
  bool localFin = false;   // our FIN went out: no more writes
  bool remoteFin = false;  // the peer's FIN arrived: reads end after the buffer
  bool reset = false;
  bool appClosed = false;  // close() was called: reads and writes end, arriving data is dropped
  bool inMap = true;       // still known to the session
  uint32_t sendWindow = kInitialWindow;
  uint32_t recvWindow = kInitialWindow;
  // Our largest grant so far (maxStreamWindowSize, grown up to
  // maxReceiveWindow), and when it was last handed back.
  uint32_t windowMax = 0;
  Clock::time_point windowEpoch{};
  std::string recvBuf;
  size_t recvOff = 0;
  net::Deadline readDeadline, writeDeadline;
  Clock::time_point openedAt{}, closedAt{};
  std::condition_variable recvCv, sendCv;  // sendCv also wakes waitEstablished

  size_t buffered() const { return recvBuf.size() - recvOff; }
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(net::ConnPtr conn, const Config& cfg, bool client);
  void start();

  Result<std::shared_ptr<StreamState>> open(net::Deadline d);
  Result<std::shared_ptr<StreamState>> accept();
  Error close();
  bool isClosed() const;
  // boundLock: the wait for the write lock counts against the timeout too.
  Result<std::chrono::nanoseconds> ping(std::chrono::milliseconds timeout, bool boundLock);
  size_t numStreams() const;

  Result<size_t> read(StreamState& st, char* buf, size_t n);
  Result<size_t> write(StreamState& st, std::string_view data);
  Error closeStream(StreamState& st);
  Error closeWrite(StreamState& st);
  Error waitEstablished(StreamState& st, net::Deadline d);
  Error waitReadable(StreamState& st, net::Deadline d);
  void setDeadline(StreamState& st, bool forRead, net::Deadline d);
  const net::ConnPtr& conn() const { return conn_; }
  std::chrono::milliseconds writeTimeout() const { return cfg_.connectionWriteTimeout; }

 private:
  // Frames in (yamux_receive.cpp).
  void startReceiving();
  void readLoop();
  void onDelivered(std::string_view data, const Error& end);
  // Sends the go-away a protocol error asked for, then ends the session.
  void endReceiving(const Error& err);
  Error feed(std::string_view in);
  void housekeepingLoop();
  void keepAlive();
  Error handleStreamFrame(const Header& h, std::string_view payload);
  Error handlePing(const Header& h);
  Error handleGoAway(const Header& h);
  Error protocolError(const std::string& what);
  // `lockBy`: how long to wait for the connection's write lock (none: as
  // long as it takes). Missing it sends nothing and leaves the session up.
  Error sendFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length, const char* payload = nullptr,
                  size_t n = 0, net::Deadline lockBy = std::nullopt);
  void queueControl(const Header& h);
  void shutdown(const Error& reason);
  void removeLocked(StreamState& st);
  bool ownId(uint32_t id) const { return (id % 2 == 1) == client_; }
  uint32_t largestFrame() const { return std::max(cfg_.maxStreamWindowSize, cfg_.maxReceiveWindow); }
  // How much window to hand back after a read, growing the stream's grant
  // when the path could carry more. Under mu_.
  uint32_t windowToGiveBack(StreamState& st);

  const net::ConnPtr conn_;
  const Config cfg_;
  const bool client_;

  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
  uint32_t nextId_;
  std::deque<std::shared_ptr<StreamState>> acceptQueue_;
  size_t synInFlight_ = 0;  // streams we opened that the peer has not acknowledged
  bool shutdown_ = false;
  bool remoteGoAway_ = false;
  bool keepAliveRunning_ = false;
  uint32_t nextPingId_ = 0;
  std::chrono::nanoseconds rtt_{0};  // of the latest answered ping
  std::map<uint32_t, bool> pings_;  // ping id -> answered
  std::vector<Header> control_;     // frames the reader task asked to send
  std::condition_variable acceptCv_, openCv_, pingCv_, housekeepingCv_;

  std::timed_mutex writeMu_;

  // The receiving side's state between runs of bytes: one thread at a time
  // (the reader task, or the connection's I/O thread) touches it.
  unsigned char header_[kHeaderSize] = {};
  size_t headerFill_ = 0;
  bool inPayload_ = false;
  Header frame_{};
  std::string payload_;
  bool goAwayDue_ = false;     // a protocol error: tell the peer before the end
  bool receiveEnded_ = false;
};

}  // namespace tessaly::p2p::yamux
