#pragma once
// Turns a connection's byte stream into a queue of lines.
#include <memory>
#include <string>

#include "core/blocking_queue.h"
#include "ipc/local_socket.h"

namespace tessaly::ipc {

using LineQueue = BlockingQueue<std::string>;
using LineQueuePtr = std::shared_ptr<LineQueue>;

inline constexpr size_t kLineQueueSize = 100;
inline constexpr size_t kLineReadChunk = 1024;
// A packet is one small JSON object; a peer that sends more than this
// without a line feed is cut off rather than buffered without end.
inline constexpr size_t kMaxLineBytes = 64u << 20;

// Starts the connection's only reader on a background task and returns its
// queue at once. Lines come without their line feed, empty ones included; an
// unterminated tail at the end of the stream is dropped. The queue is closed
// when the connection's read fails, and when a line outgrows kMaxLineBytes
// (the connection is closed too).
LineQueuePtr GetLineCh(const PipeConnPtr& conn);

}  // namespace tessaly::ipc
