#pragma once
// Short single messages over a local pipe: the single-instance guard's "show".
#include <string>

#include "core/error.h"
#include "ipc/local_socket.h"

namespace tessaly::ipc {

// Reads one short message within 100 ms, one byte at a time, up to and
// including its line feed. End of stream or the deadline end it without error.
Result<std::string> ReadAll(PipeConn& conn);

// Dials "@NAME" (1 second), writes text as it is, closes.
Error writePipeMsg(const std::string& name, const std::string& text);

}  // namespace tessaly::ipc
