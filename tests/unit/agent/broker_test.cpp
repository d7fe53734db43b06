#include "agent/broker.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/name_resolution.h"
#include "net/buffered_conn.h"
#include "net/tcp.h"

namespace {

using namespace tessaly::agent;
using namespace std::chrono_literals;
using tessaly::ErrorKind;
using tessaly::Json;
namespace net = tessaly::net;

TEST(DialTarget, NormalModeWithAndWithoutCompressionAndTheP2PControlTarget) {
  EXPECT_EQ(dialTarget("box1", "pw", 631, false, ""), "tcp://box1:pw@0.0.0.0:631");
  EXPECT_EQ(dialTarget("box1", "pw", 631, true, ""), "tcp://box1:pw@0.0.0.0:631?txCompress=flate&rxCompress=br");
  EXPECT_EQ(dialTarget("box1", "pw", 631, true, "lan"), "tcp://box1:pw@0.0.0.0:631?txCompress=flate&rxCompress=br");
  EXPECT_EQ(dialTarget("box1", "pw", 631, true, "p2p"), "p2p://box1:pw@0.0.0.0");
}

TEST(TargetForLog, LeavesThePasswordOut) {
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://box1:s3cret@0.0.0.0:80", "tcp://box1@0.0.0.0:80"},
      {"tcp://box1:a@b:c@0.0.0.0:631?txCompress=flate&rxCompress=br",
       "tcp://box1@0.0.0.0:631?txCompress=flate&rxCompress=br"},
      {"p2p://box1:s3cret@0.0.0.0", "p2p://box1@0.0.0.0"},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(targetForLog("box1", target), want);
  }
}

TEST(RefusalState, FirstMatchingRuleInOrder) {
  struct Case {
    const char* code;
    const char* msg;
    const char* state;
  };
  const Case cases[] = {
      {"1", "server id not found", "boxOfflineNotExist"},
      {"404", "device not found", "boxOfflineNotExist"},
      {"1", "password not match", "boxPasswordErr"},
      {"401", "password not match", "boxPasswordErr"},
      {"401", "anything", "boxBanned"},
      {"401", "connection refused", "boxBanned"},
      {"404", "gone", "boxOfflineNotExist"},
      {"500", "dial tcp 127.0.0.1:80: connect: connection refused", "portInvalid"},
      {"406", "connection refused", "portInvalid"},
      {"406", "no", "boxNonRemote"},
      {"7", "此设备不支持云", "boxNonRemote"},
      {"9", "odd", "unknownErr"},
      {"", "", "unknownErr"},
      {"1", "Password not match", "unknownErr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.msg);
    EXPECT_EQ(refusalState(c.code, c.msg), c.state);
  }
}

TEST(DecodeWrapperConnAck, CodeIsATextAndTheAccountFieldsSitBesideIt) {
  auto ok = decodeWrapperConnAck(R"({"code":"0","msg":"ok","totalTx":5})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value.Code, "0");
  DeviceInfoValues want;
  want.TotalTx = 5;
  EXPECT_EQ(ok.value.Info, want);

  const char* bad[] = {R"({"code":0})", R"({"code":"0","premiumTime":""})", R"({"code":"0","msg":5})", "not json",
                       R"(["code","0"])"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(decodeWrapperConnAck(line).ok());
  }
}

// A connected pair over loopback.
struct Pair {
  net::ConnPtr a, b;
};
Pair connectedPair() {
  auto ln = net::TcpListener::Listen("127.0.0.1:0");
  auto a = net::DialTcp(ln.value->addr(), 2s);
  auto b = ln.value->accept();
  return {a.value, b.value};
}

TEST(SendJSON, OneLineWithSortedKeysAndHtmlCharactersEscaped) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.a && p.b);
  Json v = {{"version", 1}, {"client", "goagent-"}, {"target", "tcp://a:b@0.0.0.0:1?x=<y>&z"}};
  ASSERT_FALSE(sendJSON(p.a, v));
  auto line = recvJSONRaw(p.b);
  ASSERT_TRUE(line.ok()) << line.err.text();
  EXPECT_EQ(line.value, R"({"client":"goagent-","target":"tcp://a:b@0.0.0.0:1?x=\u003cy\u003e\u0026z","version":1})");
}

TEST(RecvJSONRaw, KeepsEveryByteBehindTheLineForTheStream) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.a && p.b);
  // Answer line, a CRLF line and stream bytes in one write, as a broker may send them.
  ASSERT_TRUE(p.a->write("{\"code\":\"0\"}\n{\"n\":2}\r\nSTREAM-BYTES").ok());
  p.a->close();
  auto conn = std::make_shared<net::BufferedConn>(p.b, kBrokerLineBytes);
  auto first = recvJSONRaw(conn);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value, R"({"code":"0"})");
  Json second;
  ASSERT_FALSE(recvJSON(conn, second));
  EXPECT_EQ(second["n"], 2);
  std::string rest;
  char buf[4];
  for (;;) {
    auto n = conn->read(buf, sizeof buf);
    if (!n.ok()) break;
    rest.append(buf, n.value);
  }
  EXPECT_EQ(rest, "STREAM-BYTES");
}

TEST(RecvJSONRaw, WithoutABufferReadsNoByteBeyondTheLine) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.a && p.b);
  ASSERT_TRUE(p.a->write("{}\nREST").ok());
  auto line = recvJSONRaw(p.b);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line.value, "{}");
  char buf[8];
  auto n = p.b->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, n.value), "REST");
}

TEST(RecvJSONRaw, FailsOnALineLongerThanTheBufferAndOnTimeOut) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.a && p.b);
  auto conn = std::make_shared<net::BufferedConn>(p.b, kBrokerLineBytes);
  ASSERT_TRUE(p.a->write(std::string(kBrokerLineBytes, 'x') + "\n").ok());
  EXPECT_FALSE(recvJSONRaw(conn).ok());

  Pair q = connectedPair();
  auto silent = std::make_shared<net::BufferedConn>(q.b, kBrokerLineBytes);
  auto r = recvJSONRawWithTimeout(silent, 1ms);
  EXPECT_TRUE(r.err.is(ErrorKind::Timeout)) << r.err.text();
}

TEST(CanConnectPort, TrueOnlyWhileSomethingAccepts) {
  auto ln = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::string addr = ln.value->addr();
  EXPECT_TRUE(canConnectPort(addr, 1s));
  ln.value->close();
  EXPECT_FALSE(canConnectPort(addr, 1s));
}

TEST(NewDnsResolver, AddsPort53OnlyWhenNoneIsGiven) {
  EXPECT_EQ(newDnsResolver("10.0.0.1").server(), "10.0.0.1:53");
  EXPECT_EQ(newDnsResolver("10.0.0.1:5353").server(), "10.0.0.1:5353");
}

}  // namespace
