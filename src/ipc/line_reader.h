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

// Starts the connection's only reader on a background task and returns its
// queue at once. Lines come without their line feed, empty ones included; an
// unterminated tail at the end of the stream is dropped. The queue is closed
// when the connection's read fails.
LineQueuePtr GetLineCh(const PipeConnPtr& conn);

}  // namespace tessaly::ipc
