#include "ipc/line_reader.h"

#include "core/logger.h"
#include "core/task.h"

namespace tessaly::ipc {

namespace {

void readLines(const PipeConnPtr& conn, const LineQueuePtr& lines) {
  std::string buf;
  Error err;
  for (;;) {
    char chunk[kLineReadChunk];
    auto got = conn->read(chunk, sizeof chunk);
    if (got.err) {
      err = got.err;
      break;
    }
    buf.append(chunk, got.value);
    size_t last = buf.rfind('\n');
    if (last == std::string::npos) continue;
    size_t start = 0;
    while (start <= last) {
      size_t nl = buf.find('\n', start);
      lines->push(buf.substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, last + 1);
  }
  if (!err.is(ErrorKind::EndOfStream)) logLine("read err", err, buf);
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
