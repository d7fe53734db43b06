#pragma once
// A small yamux multiplexer: many byte streams over one connection, each
// with its own flow control window, as spoken by the box's tunnel.
//
//   auto mux = yamux::Session::Server(conn);   // our side takes the server role
//   auto s = mux->open();                      // even stream ids
//   s.value->write(...); s.value->read(...);
//
// Streams are net::Conn. closeWrite() ends this side's sending (the peer
// reads end of stream) and reads go on until the peer's end of stream.
// close() ends both: the peer gets the same end of stream, and whatever it
// still sends is dropped here while its window is given back at once, so the
// peer finishes what it was sending instead of being reset. The stream is
// forgotten at the peer's end of stream, or reset after streamCloseTimeout.
// Dropping a Session closes it and every stream.
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/error.h"
#include "net/conn.h"

namespace tessaly::p2p::yamux {

struct Config {
  size_t acceptBacklog = 256;
  bool enableKeepAlive = true;
  std::chrono::milliseconds keepAliveInterval{30'000};
  // A frame that cannot be written within this time ends the session; also
  // how long a ping waits for its answer.
  std::chrono::milliseconds connectionWriteTimeout{10'000};
  uint32_t maxStreamWindowSize = 256 * 1024;
  // Our grant to the peer may grow from maxStreamWindowSize up to this when
  // a stream uses its window up within a few round trips (the round trip of
  // the session's pings): a long path then carries more than one window per
  // round trip. 0: no growth.
  uint32_t maxReceiveWindow = 0;
  // A stream we opened that the peer has not acknowledged by then ends the session.
  std::chrono::milliseconds streamOpenTimeout{75'000};
  // A stream we closed (both ways) that the peer has not closed by then is reset.
  std::chrono::milliseconds streamCloseTimeout{300'000};
};

class Core;
struct StreamState;

class Stream : public net::Conn {
 public:
  Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> state);
  ~Stream() override;

  uint32_t id() const;

  Result<size_t> read(char* buf, size_t n) override;
  Result<size_t> write(std::string_view data) override;
  Error close() override;
  // Half-close: the peer reads end of stream; this side may still read.
  Error closeWrite() override;
  // Waits until the peer has taken up a stream we opened (its acknowledgement).
  Error waitEstablished(net::Deadline d);
  // Waits until a read would not block: data, the peer's end or reset, or
  // this stream or the session closed. A timeout when the deadline passes first.
  Error waitReadable(net::Deadline d);

  std::string localAddr() const override;
  std::string remoteAddr() const override;
  void setReadDeadline(net::Deadline d) override;
  void setWriteDeadline(net::Deadline d) override;

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamState> state_;
};

using StreamPtr = std::shared_ptr<Stream>;

class Session {
 public:
  // Our streams get even ids (server) or odd ids (client).
  static std::shared_ptr<Session> Server(net::ConnPtr conn, const Config& cfg = {});
  static std::shared_ptr<Session> Client(net::ConnPtr conn, const Config& cfg = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits for room in the backlog of unacknowledged opens until `d` at most.
  Result<StreamPtr> open(net::Deadline d = std::nullopt);
  // Waits for a stream the peer opened.
  Result<StreamPtr> accept();
  // Closes the connection and every stream; idempotent.
  Error close();
  bool isClosed() const;
  // Round trip of one ping frame: its answer is awaited for connectionWriteTimeout.
  Result<std::chrono::nanoseconds> ping();
  // The same within `timeout` (waiting for the write lock included); a
  // ping that misses it leaves the session as it is.
  Result<std::chrono::nanoseconds> ping(std::chrono::milliseconds timeout);
  // Streams still known to the session (open, or closed on one side only).
  size_t numStreams() const;

 private:
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tessaly::p2p::yamux
