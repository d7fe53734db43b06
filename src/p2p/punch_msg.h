#pragma once
// The words of the hole punch, each one bare ASCII datagram: PUNCH opens,
// ACK answers PUNCH, OK answers ACK and ends the exchange.
#include <optional>
#include <string_view>

namespace tessaly::p2p {

enum class PunchWord { kPunch, kAck, kOk };

std::string_view EncodePunchWord(PunchWord w);
// The word a datagram is, exactly and nothing more; anything else is not a word.
std::optional<PunchWord> DecodePunchWord(std::string_view datagram);
// The word that answers `w`; OK is answered by nothing.
std::optional<PunchWord> PunchAnswer(PunchWord w);

}  // namespace tessaly::p2p
