#include "ipc/pipe_msg.h"

#include <chrono>
#include <string>

namespace tessaly::ipc {

// A message is one short line ("show", a control word).
constexpr size_t kMaxPipeMsgBytes = 64 * 1024;

Result<std::string> ReadAll(PipeConn& conn) {
  conn.setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  std::string out;
  for (;;) {
    char c = 0;
    auto got = conn.read(&c, 1);
    if (got.err) {
      if (got.err.is(ErrorKind::EndOfStream) || got.err.is(ErrorKind::Timeout)) return out;
      return got.err;
    }
    out.push_back(c);
    if (c == '\n') return out;
    if (out.size() >= kMaxPipeMsgBytes) return Error("pipe message longer than " + std::to_string(kMaxPipeMsgBytes) + " bytes");
  }
}

Error writePipeMsg(const std::string& name, const std::string& text) {
  auto conn = DialPipe(name, std::chrono::seconds(1));
  if (conn.err) return conn.err;
  Error err = conn.value->write(text);
  conn.value->close();
  return err;
}

}  // namespace tessaly::ipc
