#include "ipc/line_reader.h"

#include <cstring>

#include "core/logger.h"
#include "core/task.h"

namespace tessaly::ipc {

namespace {

void readLines(const PipeConnPtr& conn, const LineQueuePtr& lines) {
  std::string buf;
  Error err;
  bool cutOff = false;
  for (;;) {
    char chunk[kLineReadChunk];
    auto got = conn->read(chunk, sizeof chunk);
    if (got.err) {
      err = got.err;
      break;
    }
    // Only the new bytes can hold a new line feed: a long line is not
    // searched again on every read.
    const void* nlInChunk = ::memrchr(chunk, '\n', got.value);
    const size_t before = buf.size();
    buf.append(chunk, got.value);
    if (nlInChunk != nullptr) {
      const size_t last = before + static_cast<size_t>(static_cast<const char*>(nlInChunk) - chunk);
      size_t start = 0;
      while (start <= last) {
        size_t nl = buf.find('\n', start);
        lines->push(buf.substr(start, nl - start));
        start = nl + 1;
      }
      buf.erase(0, last + 1);
    }
    if (buf.size() > kMaxLineBytes) {
      logLine("read err", "line longer than", kMaxLineBytes, "bytes without a line feed");
      conn->close();
      buf.clear();
      cutOff = true;
      break;
    }
  }
  if (!cutOff && !err.is(ErrorKind::EndOfStream)) logLine("read err", err, buf);
  logLine("worker pipe read end");
  // Whole lines were all handed over above; what is left has no line feed.
  logLine("worker close(lineCh)");
  lines->close();
}

}  // namespace

LineQueuePtr GetLineCh(const PipeConnPtr& conn) {
  auto lines = std::make_shared<LineQueue>(kLineQueueSize);
  goTask("pipe-lines", [conn, lines] { readLines(conn, lines); });
  return lines;
}

}  // namespace tessaly::ipc
