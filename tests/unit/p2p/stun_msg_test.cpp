/*
 * Checks the STUN message codec in both directions: Parse on the RFC 5769 sample answer, binding
 * requests and success answers built here and read back, datagrams that must not parse as STUN,
 * and the exact text MappedAddress gives for answers with no usable address. FromHex turns the hex
 * literals into bytes, and a local lambda in the last test assembles whole messages field by
 * field.
 */
#include <gtest/gtest.h>

#include "p2p/stun_msg.h"

namespace tessaly::p2p::stun {
namespace {

// Two hex digits make one byte; an odd last digit is dropped by the i + 1 bound, and std::stoi
// throws on a pair that is not hex.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// RFC 5769, sample IPv4 response: 192.0.2.1 port 32853.
const std::string kSampleResponse = FromHex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");

TEST(StunMsg, ReadsTheRfcSampleResponse) {
  auto m = Parse(kSampleResponse);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, kBindingSuccess);
  EXPECT_EQ(FromHex("b7e7a701bc34d686fa87dfae"), std::string(m->id.begin(), m->id.end()));
  auto a = MappedAddress(*m);
  ASSERT_TRUE(a.ok()) << a.err.text();
  EXPECT_EQ(a.value.toString(), "192.0.2.1:32853");
}

TEST(StunMsg, RequestAndAnswerRoundTrip) {
  const TransactionId id = NewTransactionId();
  const std::string req = EncodeBindingRequest(id);
  // A request carries no attributes, so it is exactly one header long.
  ASSERT_EQ(req.size(), kHeaderSize);
  EXPECT_EQ(req.substr(0, 8), FromHex("000100002112a442"));
  auto parsed = Parse(req);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->id, id);

  // Edge values: the highest and lowest port and an all-ones address must come back exactly as
  // they were encoded.
  for (const net::UdpAddr& addr : {net::UdpAddr{"203.0.113.9", 3478}, net::UdpAddr{"10.0.0.1", 65535},
                                   net::UdpAddr{"255.255.255.255", 1}}) {
    auto m = Parse(EncodeBindingSuccess(id, addr));
    ASSERT_TRUE(m.has_value());
    auto a = MappedAddress(*m);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.value, addr);
  }
}

// Each case breaks one thing: the punch word, a header one byte short, a zeroed cookie byte, four
// bytes beyond what the length field says, and a first byte with its top bits set.
TEST(StunMsg, TellsStunFromOtherDatagrams) {
  const std::string req = EncodeBindingRequest(NewTransactionId());
  std::string badCookie = req, badLength = req + "abcd", quicLike = req;
  badCookie[4] = 0;
  quicLike[0] = static_cast<char>(0xc3);  // a QUIC long header sets the top bits
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const auto& c : {Case{"punch word", "PUNCH"}, Case{"short", req.substr(0, 19)}, Case{"cookie", badCookie},
                        Case{"length", badLength}, Case{"quic", quicLike}}) {
    EXPECT_FALSE(Parse(c.bytes).has_value()) << c.name;
  }
}

TEST(StunMsg, AnswersWithoutAnAddress) {
  const TransactionId id{};
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Builds a message in header order: the type, the attributes' length as two big-endian bytes,
  // the cookie, the id, then the attributes.
  auto msg = [&](const std::string& typeHex, const std::string& attrsHex) {
    std::string attrs = FromHex(attrsHex);
    std::string out = FromHex(typeHex);
    out += static_cast<char>(attrs.size() >> 8);
    out += static_cast<char>(attrs.size() & 0xff);
    out += FromHex("2112a442") + std::string(id.begin(), id.end()) + attrs;
    return out;
  };
  const Case cases[] = {
      {"error answer", msg("0111", "0009000f00000400426164205265717565737400"), "stun error response: 400 Bad Request"},
      {"no attributes", msg("0101", ""), "stun answer without a mapped address"},
      {"IPv6 only", msg("0101", "002000140002a147" "00000000000000000000000000000000"),
       "stun answer without a mapped address"},
      {"plain mapped address", msg("0101", "000100080001a1477f000001"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.bytes);
    ASSERT_TRUE(m.has_value());
    auto a = MappedAddress(*m);
    // An empty text means MappedAddress succeeded; otherwise the text must match exactly,
    // including the error answer's code and reason.
    EXPECT_EQ(a.err.text(), c.error);
  }
}

}  // namespace
}  // namespace tessaly::p2p::stun
