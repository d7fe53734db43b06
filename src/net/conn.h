#pragma once
// The one connection interface: TCP, the broker's TLS client, the compressed
// stream and P2P streams all implement it, so forwarding never special-cases.
//
// Threading: one task may read while another writes; close() and the
// deadline setters may be called from any task. close() wakes a blocked
// reader or writer, which then fails with the Closed kind ("use of closed
// network connection"). A passed deadline fails the blocked call with the
// Timeout kind. End of stream is Error::eof(); a reset by the peer has the
// Reset kind.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessaly::net {

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;  // nothing: no limit

  virtual ~Conn() = default;

  // Reads up to n bytes (at least one on success).
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all n bytes; on failure the count says how many went out.
  virtual Result<size_t> write(const char* data, size_t n) = 0;
  // Idempotent; the first call's result counts.
  virtual Error close() = 0;

  // "ip:port" of each end.
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;

  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  virtual void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }

  Error writeAll(std::string_view data) { return write(data.data(), data.size()).err; }
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace tessaly::net
