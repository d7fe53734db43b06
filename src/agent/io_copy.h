#pragma once
// Copying a forwarded connection both ways, and the byte-count text of the log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "net/conn.h"

namespace tessaly::agent {

// Largest copy chunk per direction per connection, and the one a direction
// starts with (it grows while reads fill it).
inline constexpr size_t kCopyChunk = 16384;
inline constexpr size_t kFirstCopyChunk = 2048;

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
// its own. The end of one direction ends only that direction: its
// destination is half-closed and the other direction goes on, so an answer
// sent after a request's end still arrives. Both sides are closed once
// both directions have ended, when either fails, or when the direction
// still open moves nothing for kHalfOpenIdle. Returns once both sides are
// closed: "c1Error ..." for the outbound direction's fault, else
// "c2Error ..." for the inbound one's, else no error. A side closed by us,
// and the idle limit, are not faults.
Error ioCopyDual(const net::ConnPtr& local, const net::ConnPtr& remote, Limiter* limiter, const FlowFn& flow);

// How long a connection with one direction ended may stay quiet. A
// connection whose directions are both open is never cut for quiet.
inline constexpr std::chrono::seconds kHalfOpenIdle{60};
// For tests: the idle limit in force (kHalfOpenIdle unless changed).
void SetHalfOpenIdleForTest(std::chrono::milliseconds limit);

// 1023 -> "1023B", 1536 -> "1.50KB", then MB and GB (1 KB = 1024 bytes).
std::string FormatBytes(uint64_t n);

// Starts fn on a detached thread with a small stack: forwarding runs two
// threads per connection, and thousands of default 8 MiB stacks would be
// wasted address space (see docs/agent.md). False, with the reason logged,
// when no thread could be started; fn is then dropped, never run here, so
// the caller decides what to give up.
bool goForwardTask(const char* name, std::function<void()> fn);

// For tests: while set, every goForwardTask fails as if the system had no
// thread to give (limits on thread counts do not bind root).
void RefuseForwardTasksForTest(bool refuse);

}  // namespace tessaly::agent
