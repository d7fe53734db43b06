#pragma once
// Copying a forwarded connection both ways, and the byte-count text of the log.
#include <cstdint>
#include <functional>
#include <string>

#include "net/conn.h"

namespace tessaly::agent {

// Copy chunk per direction per connection.
inline constexpr size_t kCopyChunk = 16384;

// Token bucket for hosts that want a rate limit; forwarding passes none.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // Blocks until n tokens are granted.
  virtual Error WaitN(size_t n) = 0;
};

// Called per chunk: bytes towards the box, bytes from the box.
using FlowFn = std::function<void(int64_t tx, int64_t rx)>;

// Copies local->remote on the calling task and remote->local on a task of
// its own; whichever direction ends closes the side it writes to, so either
// side ending ends both. Returns when the outbound direction has ended:
// "c1Error ..." for its fault, else "c2Error ..." for the inbound one's
// fault so far, else no error. A side closed by us is not a fault.
Error ioCopyDual(const net::ConnPtr& local, const net::ConnPtr& remote, Limiter* limiter, const FlowFn& flow);

// 1023 -> "1023B", 1536 -> "1.50KB", then MB and GB (1 KB = 1024 bytes).
std::string FormatBytes(uint64_t n);

// Starts fn on a detached thread with a small stack: forwarding runs two
// threads per connection, and thousands of default 8 MiB stacks would be
// wasted address space (see docs/agent.md).
void goForwardTask(const char* name, std::function<void()> fn);

}  // namespace tessaly::agent
