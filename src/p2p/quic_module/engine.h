#pragma once
// QUIC over one UDP socket: an endpoint owns the socket and the one thread
// that reads it, drives every connection's timers and writes packets. Calls
// from other threads take the endpoint's lock, change state, and wake that
// thread; they wait on the endpoint's condition variable.
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../quic_module_api.h"
#include "tls_config.h"

namespace tq {

int64_t monotonicNow();
// Fills out from the TLS library's generator; false if it has none.
bool randomBytes(uint8_t* out, size_t n);

// Result of a wait: 0 or a TQ_ status with its text.
struct Status {
  int code = 0;
  std::string text;
};

class Endpoint;
class Connection;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Connection> conn, int64_t id) : conn_(std::move(conn)), id_(id) {}

  int64_t read(void* buf, size_t n, Status* st);
  int64_t write(const void* data, size_t n, size_t* written, Status* st);
  void setDeadlines(int64_t readDeadline, int64_t writeDeadline, int which);
  int closeWrite();
  void close();
  int setReceiver(tq_receive_fn fn, void (*release)(void*), void* ctx);

 private:
  friend class Connection;
  friend class Endpoint;
  static constexpr size_t kChunk = 16 * 1024;
  struct Chunk {
    std::unique_ptr<uint8_t[]> data{new uint8_t[kChunk]};
    size_t size = 0;
  };

  struct Receiver {
    tq_receive_fn fn = nullptr;
    void (*release)(void*) = nullptr;
    void* ctx = nullptr;
    explicit operator bool() const { return fn != nullptr; }
  };

  size_t unsentContiguous(const uint8_t** at) const;
  // The receiving side's end, once everything received was taken: false
  // while it goes on.
  bool receiveEnded(Status* st) const;
  void ack(uint64_t upTo);
  void discardReceived();

  std::shared_ptr<Connection> conn_;
  int64_t id_;
  // Received, not yet read. The peer's window grows only as we read.
  std::string rbuf_;
  size_t rpos_ = 0;
  bool fin_ = false;
  bool reset_ = false;
  // Queued for sending: kept until acknowledged (the library refers to it).
  std::deque<Chunk> chunks_;
  uint64_t chunkBase_ = 0;  // stream offset of chunks_.front()
  uint64_t acked_ = 0, sent_ = 0, queued_ = 0;
  bool finQueued_ = false, finSent_ = false;
  bool writeShut_ = false;  // the peer stopped our sending, or the stream ended
  bool blocked_ = false;    // flow control: wait for the peer's window
  bool closedLocal_ = false;
  bool gone_ = false;  // the library has forgotten the stream
  // Push delivery: who takes received data, whether the I/O thread is
  // handing some over right now (with the lock released), and whether the
  // end went out.
  Receiver receiver_;
  bool delivering_ = false;
  bool endDelivered_ = false;
  int64_t readDeadline_ = INT64_MAX, writeDeadline_ = INT64_MAX;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Endpoint> ep, bool server);
  ~Connection();

  std::shared_ptr<Stream> openStream(int64_t deadline, Status* st);
  std::shared_ptr<Stream> acceptStream(int64_t deadline, Status* st);
  void close(uint64_t appCode, const std::string& reason);
  std::string remoteAddr() const;
  // The controller in use and the probe's round trip, for the log.
  std::string describePath() const;

 private:
  friend class Endpoint;
  friend class Stream;

  bool initClient(const sockaddr* remote, socklen_t len, std::string* err);
  bool initServer(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t len, std::string* err);
  void setCommon(ngtcp2_settings* s, ngtcp2_transport_params* p);
  bool initTls(bool server, std::string* err);
  void readPacket(const uint8_t* data, size_t n, const sockaddr* from, socklen_t fromLen, int64_t ts);
  void handleExpiry(int64_t ts);
  void flush(int64_t ts);
  // Sends `count` packets that lie back to back in `data` with the given lengths.
  void sendBatch(const uint8_t* data, const size_t* lens, size_t count);
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  void kill(int code, std::string text);
  Status deadStatus() const { return {deadCode_, deadText_}; }
  Stream* findStream(int64_t id);

  // ngtcp2 callbacks
  static int onHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t off, const uint8_t* data, size_t len,
                              void* ud, void*);
  static int onAcked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void*);
  static int onStreamOpen(ngtcp2_conn*, int64_t id, void* ud);
  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*);
  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t size, uint64_t code, void* ud, void*);
  static int onStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*);
  static int onExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t max, void* ud, void*);
  static int onExtendStreams(ngtcp2_conn*, uint64_t max, void* ud);
  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud);
  static int onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static ngtcp2_conn* fromRef(ngtcp2_crypto_conn_ref* ref);
  static ngtcp2_callbacks callbacks(bool server);

  std::shared_ptr<Endpoint> ep_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  SSL* ssl_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_storage remote_{};
  socklen_t remoteLen_ = 0;
  std::map<int64_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> incoming_;
  size_t sendCursor_ = 0;
  // Read by our callers since the last flush: window the peer has not yet
  // been told about. The I/O thread is woken for it only now and then.
  uint64_t creditSinceFlush_ = 0;
  std::vector<uint8_t> txBuf_;  // one flush's packets, back to back
  bool open_ = false;  // handshake completed
  bool dead_ = false;
  int deadCode_ = 0;
  std::string deadText_;
  std::vector<std::string> cids_;  // ours, as routed by a listening endpoint
  int64_t probeRtt_ = 0;           // ns; 0: not probed or not answered
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  ~Endpoint();
  static std::shared_ptr<Endpoint> open(const std::string& localAddr, const TlsConfig* tls, std::string* err);

  bool listen(std::string* err);
  std::string localAddr();
  std::shared_ptr<Connection> accept(int64_t deadline, Status* st);
  std::shared_ptr<Connection> dial(const std::string& remoteAddr, int64_t deadline, Status* st);
  int64_t rawRead(void* buf, size_t n, int64_t deadline, Status* st);
  void close();

 private:
  friend class Connection;
  friend class Stream;

  void run();
  // One receive call's messages; their payloads go to rxBuf_.
  struct RxBatch;
  // Receives up to kRxSlots messages without waiting; the count, or 0.
  int receiveBatch(RxBatch& b);
  void deliverBatch(RxBatch& b, int count, int64_t ts);
  // With the lock held: makes the I/O thread take another turn soon.
  void wake();
  void signalIoThread();
  void onDatagram(const uint8_t* data, size_t n, const sockaddr* from, socklen_t fromLen, int64_t ts);
  void forget(Connection* c);
  // Hands received data and ends to the streams' receivers, releasing the
  // lock around each call. I/O thread only.
  void deliverToReceivers(std::unique_lock<std::mutex>& lk);
  bool onIoThread() const { return std::this_thread::get_id() == io_.get_id(); }
  // Waits until pred() or the deadline; false on the deadline.
  template <class Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lk, int64_t deadline, Pred pred);

  const TlsConfig* tls_ = nullptr;
  int fd_ = -1;
  int wakeFd_ = -1;
  sockaddr_storage local_{};
  socklen_t localLen_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread io_;
  std::mutex joinMu_;
  bool closed_ = false;
  bool listening_ = false;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::map<std::string, std::shared_ptr<Connection>> byCid_;
  std::shared_ptr<Connection> client_;
  std::deque<std::shared_ptr<Connection>> acceptQueue_;
  std::deque<std::string> raw_;
  std::vector<std::shared_ptr<Stream>> receivers_;
  // The round-trip probe a dial is waiting on (path_probe.h).
  struct Probe {
    sockaddr_storage to{};
    uint8_t scid[8] = {};
    int64_t sentAt = 0, answeredAt = 0;
  };
  std::unique_ptr<Probe> probe_;
  int64_t probePath(const sockaddr* to, socklen_t len, std::unique_lock<std::mutex>& lk);
  // Only for datagrams of 1200 bytes or more (the library checks), so the
  // shorter answer amplifies nothing.
  void answerUnknownVersion(const ngtcp2_version_cid& vc, const sockaddr* from, socklen_t fromLen);
  // Datagram batching: receive buffers for several datagrams per call, and
  // whether the kernel splits our runs of packets (GSO), dropped for good on
  // the first sign that it is not offered.
  std::vector<uint8_t> rxBuf_;
  bool gso_ = true;
  bool wakePending_ = false;  // the eventfd holds a wake-up the loop has not seen
  bool notifyWaiters_ = false;  // datagrams were handled: wake blocked callers once
};

template <class Pred>
bool Endpoint::waitUntil(std::unique_lock<std::mutex>& lk, int64_t deadline, Pred pred) {
  while (!pred()) {
    if (deadline == INT64_MAX) {
      cv_.wait(lk);
      continue;
    }
    int64_t left = deadline - monotonicNow();
    if (left <= 0) return pred();
    cv_.wait_for(lk, std::chrono::nanoseconds(left));
  }
  return true;
}

}  // namespace tq
