/*
 * Maps the three punch words to and from their ASCII datagrams and gives the reply each word calls
 * for.
 */
#include "p2p/punch_msg.h"

namespace tessaly::p2p {

std::string_view EncodePunchWord(PunchWord w) {
  switch (w) {
    case PunchWord::kPunch:
      return "PUNCH";
    case PunchWord::kAck:
      return "ACK";
    case PunchWord::kOk:
      return "OK";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::optional<PunchWord> DecodePunchWord(std::string_view datagram) {
  // Matching is exact: "PUNCH\n" or "punch" is not a word.
  for (PunchWord w : {PunchWord::kPunch, PunchWord::kAck, PunchWord::kOk})
    if (datagram == EncodePunchWord(w)) return w;
  return std::nullopt;
}

std::optional<PunchWord> PunchAnswer(PunchWord w) {
  if (w == PunchWord::kPunch) return PunchWord::kAck;
  if (w == PunchWord::kAck) return PunchWord::kOk;
  return std::nullopt;
}

}  // namespace tessaly::p2p
