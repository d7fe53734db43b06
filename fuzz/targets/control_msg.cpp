// The tunnel's MessagePack control messages, ConnReq and ConnResp, read off
// a stream exactly one value at a time.
#include "p2p/control_msg.h"

#include <cstdlib>

#include "harness/fuzz_target.h"
#include "support/mem_conn.h"

TESSALY_FUZZ_TARGET(control_msg) {
  using namespace tessaly::p2p;
  using testsupport::MemConn;
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 16;
  const std::string input(tessaly::fuzz::Bytes(data + 1, size - 1));

  MemConn reqConn(input, chunk);
  if (auto req = ReadConnReq(reqConn); req.ok()) {
    MemConn back(EncodeConnReq(req.value));
    auto again = ReadConnReq(back);
    if (again.err || !(again.value == req.value)) std::abort();
  }
  MemConn respConn(input, chunk);
  if (auto resp = ReadConnResp(respConn); resp.ok()) {
    MemConn back(EncodeConnResp(resp.value));
    auto again = ReadConnResp(back);
    if (again.err || !(again.value == resp.value)) std::abort();
  }
  return 0;
}
