// The relay broker's answer: one line within its size limit, a JSON object
// with the code, the message and the account fields.
#include "agent/broker.h"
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
  }
  // The decoder on the whole input as well, lines and limit aside.
  auto ack = decodeWrapperConnAck(input);
  if (ack.ok()) (void)refusalState(ack.value.Code, ack.value.Msg);
  return 0;
}
