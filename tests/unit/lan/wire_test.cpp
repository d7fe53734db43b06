// The UDP wire forms: ping, passwd, lenient Base64, token text, broadcast addresses.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/digest.h"
#include "lan/iface.h"
#include "lan/wire.h"

namespace {

using tessaly::lan::DecodeBase64Prefix;

TEST(LanWire, PingIsTwentyBase64Characters) {
  // The request's 14 bytes form four full groups of three plus two bytes, so 20 characters with
  // one padding sign.
  std::string ping = tessaly::Base64Encode(tessaly::lan::kDiscoveryRequest);
  EXPECT_EQ(ping, "eyJjbWQiOiJQaW5nIn0=");
  EXPECT_EQ(tessaly::lan::kDiscoveryRequest.size(), 14u);
}

TEST(LanWire, PasswdIsUpperHexMd5OfPasswordThenToken) {
  // The expected text is the upper-case hex MD5 of the password followed by the token.
  EXPECT_EQ(tessaly::lan::CommandPasswd("vurko", "abc123"), "A6E7A8572A56EE748A73D022CECFD597");
}

TEST(LanWire, Base64KeepsWhatDecodedBeforeAFault) {
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {
      {"eyJhIjoxfQ==", "{\"a\":1}", true},
      {"eyJh\r\nIjoxfQ==", "{\"a\":1}", true},
      {"eyJhIjox*Q==", "{\"a\":1", false},       // bad character: whole groups before it
      {"eyJhIjoxfQ", "{\"a\":1", false},         // missing padding
      {"eyJhIjoxfQ==eyJh", "{\"a\":1}", false},  // data after the padding
      {"", "", true},
  };
  // Line breaks are skipped; a bad character or missing padding keeps only the whole groups before
  // it, and data after the padding keeps the padded result but flags an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The value holds the decoded prefix even when the result carries an error.
    auto r = DecodeBase64Prefix(c.in);
    EXPECT_EQ(r.value, c.out);
    EXPECT_EQ(r.ok(), c.ok) << r.err.text();
  }
}

// Numbers come back as text and a whole float loses its fraction, 12345.0 giving 12345; null, a
// missing member, bad JSON or a non-object give empty.
TEST(LanWire, TokenIsTheMemberAsText) {
  struct Case {
    std::string answer, token;
  } cases[] = {
      {R"({"token":"t1","username":"u"})", "t1"},
      {R"({"token":12345})", "12345"},
      {R"({"token":12345.0})", "12345"},
      {R"({"token":null})", ""},
      {R"({"username":"u"})", ""},
      {"not json", ""},
      {R"(["token"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(tessaly::lan::TokenOfAnswer(c.answer), c.token);
  }
}

TEST(LanIface, BroadcastIsAddressOrNotMask) {
  using tessaly::lan::IPNet;
  std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  // fe80:: with a full 16-byte mask is plain IPv6, so there is no IPv4 broadcast.
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xFE;
  v6[1] = 0x80;
  struct Case {
    IPNet net;
    std::string broadcast;  // empty: none
  } cases[] = {
      {{{192, 168, 1, 23}, {255, 255, 255, 0}}, "192.168.1.255"},
      {{{10, 77, 3, 1}, {255, 255, 240, 0}}, "10.77.15.255"},
      {{{127, 0, 0, 1}, {255, 0, 0, 0}}, "127.255.255.255"},
      {{mapped, {255, 255, 255, 0}}, "10.1.2.255"},
      {{v6, std::vector<uint8_t>(16, 0xFF)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broadcast);
    auto b = tessaly::lan::getBroadcastIpv4(c.net);
    // No broadcast, an empty optional, is compared as empty text.
    EXPECT_EQ(b ? tessaly::net::FormatIpv4(*b) : "", c.broadcast);
  }
}

TEST(LanIface, ListHoldsLoopbackWithItsBroadcast) {
  auto list = tessaly::lan::GetIfaceList();
  auto it = std::find_if(list.begin(), list.end(), [](const auto& i) { return i.ownIp() == "127.0.0.1"; });
  ASSERT_NE(it, list.end()) << "loopback is listed whatever its state";
  // The field name is boardcastIpv4 as declared.
  EXPECT_EQ(tessaly::net::FormatIpv4(it->boardcastIpv4), "127.255.255.255");
  EXPECT_TRUE(it->contains({127, 1, 2, 3}));
  EXPECT_FALSE(it->contains({10, 0, 0, 1}));
}

}  // namespace
