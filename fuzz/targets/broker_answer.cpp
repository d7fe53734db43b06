// The relay broker's answer: one line within its size limit, a JSON object
// with the code, the message and the account fields; on the P2P target the
// box's address reply arrives the same way.
#include "agent/broker.h"
#include "agent/wire_msg.h"
#include "harness/fuzz_target.h"
#include "support/mem_conn.h"

TESSALY_FUZZ_TARGET(broker_answer) {
  using namespace tessaly::agent;
  const std::string input(tessaly::fuzz::Bytes(data, size));
  // The line as it is cut off the connection (small reads, as TLS gives them).
  auto conn = std::make_shared<testsupport::MemConn>(input, 7);
  auto line = recvJSONRaw(conn);
  if (line.ok()) {
    auto ack = decodeWrapperConnAck(line.value);
    if (ack.ok()) (void)refusalState(ack.value.Code, ack.value.Msg);
    (void)decodeP2PAddrReply(line.value);
  }
  // The decoders on the whole input as well, line cutting aside.
  auto ack = decodeWrapperConnAck(input);
  if (ack.ok()) (void)refusalState(ack.value.Code, ack.value.Msg);
  (void)decodeP2PAddrReply(input);
  return 0;
}
