// The punch words: exact bytes out, exact words in, and who answers what.
#include "p2p/punch_msg.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaly::p2p {
namespace {

// Each word has exact uppercase bytes, and PunchAnswer gives the reply: PUNCH is answered by ACK,
// ACK by OK, and OK needs no answer.
TEST(PunchWords, EncodeDecodeAndAnswers) {
  struct Case {
    PunchWord word;
    const char* bytes;
    std::optional<PunchWord> answer;
  };
  const Case cases[] = {
      {PunchWord::kPunch, "PUNCH", PunchWord::kAck},
      {PunchWord::kAck, "ACK", PunchWord::kOk},
      {PunchWord::kOk, "OK", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(EncodePunchWord(c.word), c.bytes);
    EXPECT_EQ(DecodePunchWord(c.bytes), c.word);
    EXPECT_EQ(PunchAnswer(c.word), c.answer);
  }
}

// Decoding matches whole datagrams only: another case, a trailing newline or NUL, extra or missing
// letters, empty input and a 64 KiB datagram give no word. substr(0, 16) keeps failure messages
// short.
TEST(PunchWords, AnythingButTheExactWordIsNoWord) {
  const std::string others[] = {"", "punch", "PUNCH\n", "PUNCHX", "OKAY", "AC", std::string("OK\0", 3),
                                std::string(65536, 'A')};
  for (const std::string& d : others) EXPECT_FALSE(DecodePunchWord(d).has_value()) << d.substr(0, 16);
}

}  // namespace
}  // namespace tessaly::p2p
