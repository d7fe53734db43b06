#pragma once
// The one stream connection interface: TCP, TLS, the compressed stream and
// multiplexed streams all implement it, so forwarding code never special-cases.
//
// Threads: one task may read while another writes; close() is safe from any
// task and wakes a blocked read or write with the Closed kind
// ("use of closed network connection"). A passed deadline fails the blocked
// or next operation with the Timeout kind ("i/o timeout"). End of stream is
// Error::eof(); a reset by the peer has the Reset kind and its text holds
// kResetText.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessaly::net {

using Clock = std::chrono::steady_clock;
// No value: no deadline.
using Deadline = std::optional<Clock::time_point>;

// The texts that callers look for to tell a normal end from a fault.
inline constexpr const char* kClosedText = "use of closed network connection";
inline constexpr const char* kResetText = "An existing connection was forcibly closed by the remote host.";
inline constexpr const char* kRefusedText = "No connection could be made because the target machine actively refused it.";

// Deadline `d` from now.
inline Deadline deadlineIn(std::chrono::milliseconds d) { return Clock::now() + d; }

// A connection's two deadlines, set from one task and read from another.
class Deadlines {
 public:
  void setRead(Deadline d) {
    std::lock_guard lock(mu_);
    read_ = d;
  }
  void setWrite(Deadline d) {
    std::lock_guard lock(mu_);
    write_ = d;
  }
  Deadline read() const {
    std::lock_guard lock(mu_);
    return read_;
  }
  Deadline write() const {
    std::lock_guard lock(mu_);
    return write_;
  }

 private:
  mutable std::mutex mu_;
  Deadline read_, write_;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to n bytes (at least one on success).
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all of data; on error, value is how much was written.
  virtual Result<size_t> write(std::string_view data) = 0;
  // Idempotent; later calls answer no error.
  virtual Error close() = 0;
  // Ends our sending side only: the peer reads end of stream, and our reads
  // go on until the peer ends its side. A kind that cannot half-close closes
  // whole, which is what forwarding did before any kind could.
  virtual Error closeWrite() { return close(); }
  // True when the connection is known to be over without reading it:
  // closed here, or reset by the peer. A peer that only ended its sending
  // side is not gone (it may still wait for an answer). Never blocks.
  virtual bool gone() const { return false; }

  // Received bytes handed over as they arrive instead of read() calls, for
  // kinds that have an I/O thread of their own (a QUIC stream): fn(data, {})
  // for each run of bytes in order, then fn({}, error) once at the end (end
  // of stream among them). fn runs on that thread, so it must not wait on
  // this connection's writes. After close() returns on another thread, fn is
  // not running and is not called again. False: not offered; read instead.
  using Receiver = std::function<void(std::string_view data, const Error& end)>;
  virtual bool deliverTo(Receiver) { return false; }

  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }

  // "ip:port" (IPv6 in brackets).
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace tessaly::net
