// The tunnel's MessagePack control messages, ConnReq and ConnResp, read off
// a stream exactly one value at a time.
#include "p2p/control_msg.h"

#include <cstdlib>

#include "harness/byte_conn.h"
#include "harness/fuzz_target.h"

TESSALY_FUZZ_TARGET(control_msg) {
  using namespace tessaly::p2p;
  using tessaly::fuzz::ByteConn;
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 16;
  const std::string input(tessaly::fuzz::Bytes(data + 1, size - 1));

  ByteConn reqConn(input, chunk);
  if (auto req = ReadConnReq(reqConn); req.ok()) {
    ByteConn back(EncodeConnReq(req.value));
    auto again = ReadConnReq(back);
    if (again.err || !(again.value == req.value)) std::abort();
  }
  ByteConn respConn(input, chunk);
  if (auto resp = ReadConnResp(respConn); resp.ok()) {
    ByteConn back(EncodeConnResp(resp.value));
    auto again = ReadConnResp(back);
    if (again.err || !(again.value == resp.value)) std::abort();
  }
  return 0;
}
