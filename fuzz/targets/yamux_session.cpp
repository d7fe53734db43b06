// A yamux session whose peer sends the fuzz input as its byte stream: frames
// of any kind for any stream, then the end of the connection.
#include <memory>
#include <thread>

#include "harness/fuzz_target.h"
#include "p2p/yamux.h"
#include "support/mem_conn.h"
#include "support/pushing_conn.h"

TESSALY_FUZZ_TARGET(yamux_session) {
  using namespace tessaly::p2p::yamux;
  if (size < 1) return 0;
  // The first byte picks the role and how the connection cuts its reads;
  // its second bit also has the bytes pushed to the session from a thread
  // of the connection's own, as the QUIC stream does, instead of read.
  const bool client = data[0] & 1;
  const size_t chunk = 1 + (data[0] >> 1);
  auto mem = std::make_shared<testsupport::MemConn>(std::string(tessaly::fuzz::Bytes(data + 1, size - 1)), chunk);
  tessaly::net::ConnPtr conn = mem;
  if (data[0] & 2) conn = std::make_shared<testsupport::PushingConn>(mem, chunk);
  Config cfg;
  cfg.enableKeepAlive = false;
  auto session = client ? Session::Client(conn, cfg) : Session::Server(conn, cfg);
  const std::weak_ptr<testsupport::MemConn> sessionHolds = mem;
  mem.reset();
  conn.reset();

  // One stream of our own, written to, as a tunnel's first request would be.
  if (auto own = session->open(); own.ok()) {
    (void)own.value->write("hello");
    (void)own.value->closeWrite();
  }
  // Every stream the peer opens is read to its end; the session ends when
  // the input does, which ends every read.
  char buf[4096];
  for (auto s = session->accept(); s.ok(); s = session->accept()) {
    while (s.value->read(buf, sizeof buf).ok()) {
    }
    (void)s.value->close();
  }
  session->close();
  session.reset();
  // The session's own tasks end just after the close; wait until they have
  // let go of the connection, so that nothing of this input is still alive
  // when libFuzzer counts allocations (a session that never let go would
  // show here as a hang).
  while (!sessionHolds.expired()) std::this_thread::yield();
  return 0;
}
