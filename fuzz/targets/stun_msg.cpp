// STUN answers from a public server (or anything else arriving on the
// punching socket, the punch words among it).
#include "p2p/punch_msg.h"
#include "p2p/stun_demux.h"
#include "p2p/stun_msg.h"

#include "harness/fuzz_target.h"

TESSALY_FUZZ_TARGET(stun_msg) {
  using namespace tessaly::p2p::stun;
  const std::string datagram(tessaly::fuzz::Bytes(data, size));
  // The tunnel socket's split of STUN from QUIC, then the answer itself.
  (void)tessaly::p2p::LooksLikeStun(data, size);
  if (auto m = Parse(datagram)) (void)MappedAddress(*m);
  if (auto w = tessaly::p2p::DecodePunchWord(datagram)) (void)tessaly::p2p::PunchAnswer(*w);
  // The same bytes as the attributes of a well-formed answer, so that the
  // attribute walk is reached without the fuzzer finding a header first.
  if (size >= 2) {
    Message m;
    m.type = (data[0] & 1) ? kBindingError : kBindingSuccess;
    m.body = datagram.substr(1);
    (void)MappedAddress(m);
  }
  return 0;
}
