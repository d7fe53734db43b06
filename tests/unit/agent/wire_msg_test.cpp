// The agent's broker-connection messages: the bytes each encoder writes are
// the bytes the agent has always sent (key order, escaping, line end), and
// the decoders refuse what a peer must not send.
#include "agent/wire_msg.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "agent/broker.h"
#include "core/json_util.h"
#include "net/tcp.h"

namespace tessaly::agent {
namespace {

using namespace std::chrono_literals;

// How the request line was put together before it had a record of its own.
std::string requestAsBuiltInline(const std::string& target, const std::string& uuid) {
  Json request = {{"client", kBrokerClientName}, {"target", target}, {"uuid", uuid}, {"version", 1}};
  return dumpJson(request, DumpOptions{.escapeHtml = true}) + "\n";
}

// Strings that exercise every escape the line can need.
const std::string kAwkward[] = {
    "plain", "", "a<b>c&d", "quote\"back\\slash", std::string("ctl\x01\x1f\t\n", 8), "caf\xc3\xa9",
    "line\xe2\x80\xa8" "para\xe2\x80\xa9", "slash/ok",
};

TEST(BrokerRequestEncode, SameBytesAsTheInlineLineForEveryEscape) {
  for (const std::string& key : kAwkward) {
    for (bool compress : {false, true}) {
      const std::string target = BrokerTarget{"box1", key, 631, compress, false}.encode();
      SCOPED_TRACE(target);
      EXPECT_EQ((BrokerRequest{.target = target, .uuid = key}.encode()), requestAsBuiltInline(target, key));
    }
  }
}

TEST(BrokerRequestEncode, SortedKeysHtmlEscapesAndOneNewline) {
  BrokerRequest r{.target = BrokerTarget{"box1", "p\"w\\<&>", 631, true, false}.encode(), .uuid = "u-1"};
  EXPECT_EQ(r.encode(),
            R"({"client":"goagent-","target":"tcp://box1:p\"w\\\u003c\u0026\u003e@0.0.0.0:631?txCompress=flate\u0026rxCompress=br","uuid":"u-1","version":1})"
            "\n");
}

TEST(TargetEncode, NormalCompressedP2PControlAndRouteTargets) {
  struct Case {
    BrokerTarget t;
    const char* want;
  };
  const Case cases[] = {
      {{"box1", "pw", 80, false, false}, "tcp://box1:pw@0.0.0.0:80"},
      {{"box1", "pw", 631, true, false}, "tcp://box1:pw@0.0.0.0:631?txCompress=flate&rxCompress=br"},
      {{"box1", "a@b:c", 0, false, false}, "tcp://box1:a@b:c@0.0.0.0:0"},
      // The control target has neither port nor codecs, whatever is asked.
      {{"box1", "pw", 631, true, true}, "p2p://box1:pw@0.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.encode(), c.want);
  // On a P2P route the box is asked for its own loopback port.
  for (int port : {0, 80, 631, 65535}) {
    char inline_[32];
    std::snprintf(inline_, sizeof inline_, "127.0.0.1:%d", port);
    EXPECT_EQ(RouteTarget{port}.encode(), inline_);
  }
}

struct Pair {
  net::ConnPtr a, b;
};
Pair connectedPair() {
  auto ln = net::TcpListener::Listen("127.0.0.1:0");
  auto a = net::DialTcp(ln.value->addr(), 2s);
  auto b = ln.value->accept();
  return {a.value, b.value};
}

std::string readAll(net::Conn& c) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    if (!n.ok()) return out;
    out.append(buf, n.value);
  }
}

// What reaches the box: the offer sent as a line matches the JSON value sent before it had a record.
TEST(P2PAddrOfferEncode, OnTheWireAsTheJsonValueWasSent) {
  for (const std::string& addr : {std::string("203.0.113.7:40000"), std::string("<&>\"")}) {
    for (bool nat : {false, true}) {
      Pair before = connectedPair(), now = connectedPair();
      ASSERT_TRUE(before.a && now.a);
      ASSERT_FALSE(sendJSON(before.a, Json{{"pubAddr", addr}, {"getNatType", nat}}));
      ASSERT_FALSE(sendLine(now.a, P2PAddrOffer{.pubAddr = addr, .getNatType = nat}.encode()));
      before.a->close();
      now.a->close();
      EXPECT_EQ(readAll(*now.b), readAll(*before.b));
    }
  }
  EXPECT_EQ((P2PAddrOffer{.pubAddr = "203.0.113.7:40000", .getNatType = false}.encode()),
            "{\"getNatType\":false,\"pubAddr\":\"203.0.113.7:40000\"}\n");
}

TEST(DecodeP2PAddrReply, TakesTheAddressAndRefusesWhatDoesNotFit) {
  struct Case {
    std::string line;
    bool ok;
    std::string pubAddr;
    int natType;
  };
  const Case cases[] = {
      {R"({"natType":2,"pubAddr":"198.51.100.4:5000"})", true, "198.51.100.4:5000", 2},
      {R"({"pubAddr":"198.51.100.4:5000","other":[1,2]})", true, "198.51.100.4:5000", 0},
      {R"({})", true, "", 0},
      {R"({"pubAddr":null})", true, "", 0},
      // A NAT type that is not a number is only not reported.
      {R"({"pubAddr":"1.2.3.4:5","natType":"full"})", true, "1.2.3.4:5", 0},
      {R"({"pubAddr":"1.2.3.4:5","natType":-1})", true, "1.2.3.4:5", -1},
      {R"({"pubAddr":"1.2.3.4:5","natType":4294967296})", false, "", 0},
      {R"({"pubAddr":"1.2.3.4:5","natType":18446744073709551615})", false, "", 0},
      {R"({"pubAddr":5})", false, "", 0},
      {R"({"pubAddr":")" + std::string(kMaxPubAddrBytes + 1, '1') + R"("})", false, "", 0},
      {R"({"pubAddr":")" + std::string(kMaxPubAddrBytes, '1') + R"("})", true, std::string(kMaxPubAddrBytes, '1'), 0},
      {R"([1])", false, "", 0},
      {"not json", false, "", 0},
      {"", false, "", 0},
      {R"({"pubAddr":"1.2.3.4:5","pad":")" + std::string(kBrokerLineBytes, 'x') + R"("})", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    auto r = decodeP2PAddrReply(c.line);
    ASSERT_EQ(r.ok(), c.ok) << r.err.text();
    if (!c.ok) {
      EXPECT_NE(r.err.text().find("invalid p2p answer from the box"), std::string::npos) << r.err.text();
      continue;
    }
    EXPECT_EQ(r.value.pubAddr, c.pubAddr);
    EXPECT_EQ(r.value.natType, c.natType);
  }
}

TEST(DecodeWrapperConnAck, ALineLongerThanTheLimitIsRefused) {
  const std::string pad(kBrokerLineBytes, 'x');
  auto r = decodeWrapperConnAck(R"({"code":"0","msg":")" + pad + R"("})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.text().find("longer than"), std::string::npos) << r.err.text();
}

}  // namespace
}  // namespace tessaly::agent
