#pragma once
// The tunnel's control messages: one MessagePack map per message, written
// straight onto a multiplexer stream. A reader takes exactly one value off
// the stream, so the stream's own data can follow the message at once.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "net/conn.h"

namespace tessaly::p2p {

struct ConnReq {
  std::string act;   // "tcp", "ping", "speedTestDown", "speedTestUp", "echoTest", "terminate"
  std::string addr;  // the action's argument, "" when it has none
  bool operator==(const ConnReq&) const = default;
};

struct ConnResp {
  int64_t code = 0;  // 0 for success
  std::string msg;   // the failure text
  bool operator==(const ConnResp&) const = default;
};

// Maps with exactly these keys, in this order: {act, addr} and {code, msg}.
std::string EncodeConnReq(const ConnReq& m);
std::string EncodeConnResp(const ConnResp& m);

Error WriteConnReq(net::Conn& c, const ConnReq& m);
Error WriteConnResp(net::Conn& c, const ConnResp& m);

// Unknown keys are skipped and missing ones stay empty, as a peer's decoder
// would treat them. A stream that ends before the first byte gives the
// stream's own end-of-stream error.
Result<ConnReq> ReadConnReq(net::Conn& c);
Result<ConnResp> ReadConnResp(net::Conn& c);

}  // namespace tessaly::p2p
