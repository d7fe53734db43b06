// Which datagrams on the shared tunnel socket are STUN.
#include "p2p/stun_demux.h"

#include <gtest/gtest.h>

#include <string>

#include "p2p/stun_msg.h"

namespace tessaly::p2p {
namespace {

bool Stun(const std::string& d) { return LooksLikeStun(reinterpret_cast<const uint8_t*>(d.data()), d.size()); }

std::string Cookie() { return std::string("\x21\x12\xa4\x42", 4); }

TEST(StunDemux, OnlyWholeStunMessagesAreStun) {
  const std::string request = stun::EncodeBindingRequest(stun::NewTransactionId());
  const std::string withAttr =
      std::string("\x01\x01\x00\x08", 4) + Cookie() + std::string(12, 'i') + std::string(8, 'a');
  struct Case {
    const char* what;
    std::string datagram;
    bool stun;
  };
  const Case cases[] = {
      {"binding request", request, true},
      {"answer with one attribute", withAttr, true},
      {"one byte more than the length says", withAttr + "x", false},
      {"one byte less", withAttr.substr(0, withAttr.size() - 1), false},
      {"length not a multiple of 4", std::string("\x01\x01\x00\x02", 4) + Cookie() + std::string(14, 'i'), false},
      {"no magic cookie",
       std::string("\x00\x01\x00\x00", 4) + std::string("\x21\x12\xa4\x43", 4) + std::string(12, 'i'), false},
      // QUIC long header (Initial): leading bits 11.
      {"QUIC long header", std::string("\xc0\x00\x00\x00", 4) + Cookie() + std::string(12, 'q'), false},
      // QUIC short header with the fixed bit greased to 0 and a destination
      // id that happens to start like the cookie: only a length that fits
      // exactly would make it STUN.
      {"greased short header", std::string("\x01\x55\x66\x77", 4) + Cookie() + std::string(1200, 'q'), false},
      {"punch word", "PUNCH", false},
      {"header cut short", request.substr(0, 19), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Stun(c.datagram), c.stun) << c.what;
}

}  // namespace
}  // namespace tessaly::p2p
