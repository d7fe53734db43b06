// The local pipes between the assistant, its admin worker and the remote
// tool: a byte stream cut into lines, each line a packet.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "harness/fuzz_target.h"
#include "ipc/line_reader.h"
#include "ipc/packet.h"
#include "ipc/pipe_msg.h"

namespace {

// Both ends of a local stream, the far one already holding `bytes` and shut
// for writing, so the reader meets the input and then end of stream.
tessaly::ipc::PipeConnPtr connHolding(std::string_view bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  return std::make_shared<tessaly::ipc::PipeConn>(fds[0], "@fuzz");
}

void checkPacket(const std::string& line) {
  using namespace tessaly::ipc;
  auto pkg = DecodePkg(line);
  if (pkg.err) return;
  // What the master hands to the caller waiting on the answer.
  if (pkg.value.ret) (void)tessaly::dumpJson(*pkg.value.ret);
  // A packet we write must read back as the same packet.
  auto again = DecodePkg(EncodePkg(pkg.value));
  const PkgT& a = pkg.value;
  if (again.err || again.value.sender != a.sender || again.value.receiver != a.receiver || again.value.cmd != a.cmd ||
      again.value.id != a.id || again.value.params != a.params || again.value.data != a.data ||
      again.value.ret != a.ret)
    std::abort();
}

}  // namespace

TESSALY_FUZZ_TARGET(pipe_packet) {
  // The input must fit a socket's buffer, since nobody reads while we write.
  if (size > 64 * 1024) return 0;
  const std::string_view input = tessaly::fuzz::Bytes(data, size);

  auto conn = connHolding(input);
  const std::weak_ptr<tessaly::ipc::PipeConn> readerHolds = conn;
  auto lines = tessaly::ipc::GetLineCh(conn);
  conn.reset();
  while (auto line = lines->pop()) checkPacket(*line);
  // The reader task still frees its buffer after closing the queue. Wait
  // until it has let go of the connection, so that no allocation of this
  // input is still alive when libFuzzer counts them (or the next input runs).
  while (!readerHolds.expired()) std::this_thread::yield();

  // The single-instance guard's short message.
  (void)tessaly::ipc::ReadAll(*connHolding(input));
  return 0;
}
