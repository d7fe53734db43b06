// Command packets and the answer waiter, on loopback addresses only.
#include <gtest/gtest.h>

#include <chrono>

#include "core/digest.h"
#include "core/json_util.h"
#include "lan/discovery.h"
#include "lan/udp_cmd.h"
#include "lan/wire.h"
#include "net/udp_socket.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Json;
using tessaly::net::UdpSocket;

TEST(LanEncodeCmd, ProtocolMembersWinAndHtmlCharactersAreEscaped) {
  tessaly::lan::PutUdpDevice({"127.0.0.1", "127.9.9.9", R"({"token":"tk"})", "vurko", "tk"});
  // cmd, token and passwd from the caller are replaced by the protocol's own values; other members
  // pass through.
  Json params = {{"cmd", "x"}, {"token", "y"}, {"passwd", "z"}, {"text", "<a&b>"}, {"n", 2}};
  auto packet = tessaly::lan::encodeCmd("127.9.9.9", "setName", params);
  ASSERT_TRUE(packet.has_value());
  auto wire = tessaly::Base64Decode(*packet);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire.value, R"({"cmd":"setName","n":2,"passwd":")" + tessaly::lan::CommandPasswd("vurko", "tk") +
                            R"(","text":"\u003ca\u0026b\u003e","token":"tk"})");

  // Parameters that are not an object count as none.
  auto bare = tessaly::lan::encodeCmd("127.9.9.9", "ping", Json::array({1}));
  // A non-object is dropped, leaving only cmd, passwd and token: three members.
  EXPECT_EQ(Json::parse(tessaly::Base64Decode(*bare).value).size(), 3u);

  EXPECT_FALSE(tessaly::lan::encodeCmd("127.9.9.8", "ping", std::nullopt).has_value());
  auto unknown = tessaly::lan::SendUdpCmd("127.9.9.8", "ping", std::nullopt, 100ms);
  EXPECT_EQ(unknown.err.text(), "device token not exist");
}

TEST(LanDiscoverMap, AnswersThatAreNotObjectsShowAsEmptyObjects) {
  // Starts and ends empty so devices from other tests do not show in the map.
  tessaly::lan::ClearUdpDevices();
  tessaly::lan::PutUdpDevice({"127.0.0.1", "127.9.9.1", R"({"token":"a","username":"u"})", "vurko", "a"});
  tessaly::lan::PutUdpDevice({"127.0.0.1", "127.9.9.2", "garbage", "vurko", ""});
  tessaly::lan::PutUdpDevice({"127.0.0.1", "127.9.9.1", R"({"token":"b"})", "vurko", "b"});
  // The answer garbage does not parse as an object and shows as {}.
  EXPECT_EQ(tessaly::lan::GetUdpDiscoverMap(), Json::parse(R"({"127.9.9.1":{"token":"b"},"127.9.9.2":{}})"));
  tessaly::lan::ClearUdpDevices();
}

// The waiter's socket on 127.0.0.1; other senders on further loopback addresses.
class AnswerWaiter : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port on 127.0.0.1.
  void SetUp() override {
    auto s = UdpSocket::Bind("127.0.0.1", 0);
    ASSERT_TRUE(s.ok()) << s.err.text();
    waiter_ = s.value;
  }
  void sendFrom(const std::string& ip, const std::string& bytes) {
    // self sends from the waiter's own socket, giving a datagram whose source is the waiter
    // itself.
    auto s = ip == "self" ? tessaly::Result<std::shared_ptr<UdpSocket>>(waiter_) : UdpSocket::Bind(ip, 0);
    ASSERT_TRUE(s.ok()) << s.err.text();
    ASSERT_FALSE(s.value->sendTo(bytes, "127.0.0.1", waiter_->localAddr().port));
  }
  std::shared_ptr<UdpSocket> waiter_;
};

TEST_F(AnswerWaiter, SkipsItselfOtherSendersAndOversizeDatagrams) {
  // Our own echo, a foreign sender and an oversize datagram all come before the real answer and
  // must be skipped.
  sendFrom("self", "echo of our own");
  sendFrom("127.0.0.3", "impostor");
  // One byte beyond the read buffer, so the datagram cannot be read whole and is passed over
  // rather than returned cut short.
  sendFrom("127.0.0.2", std::string(tessaly::lan::kUdpReadBufferBytes + 1, 'x'));
  sendFrom("127.0.0.2", "the answer");
  auto r = tessaly::lan::handleCmdRawResp(waiter_, "127.0.0.2", 2s);
  EXPECT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, "the answer");
}

TEST_F(AnswerWaiter, EmptyTargetTakesTheFirstSender) {
  sendFrom("127.0.0.3", "first");
  sendFrom("127.0.0.2", "second");
  // An empty target accepts any sender, so the first datagram wins.
  EXPECT_EQ(tessaly::lan::handleCmdRawResp(waiter_, "", 2s).value, "first");
}

TEST_F(AnswerWaiter, TimeOutAndCloseGiveAnEmptyAnswerAndNoError) {
  sendFrom("127.0.0.3", "not for us");
  // Only a datagram from another address arrives, so the wait runs out after 50 ms with empty text
  // and no error.
  auto timedOut = tessaly::lan::handleCmdRawResp(waiter_, "127.0.0.2", 50ms);
  EXPECT_TRUE(timedOut.ok()) << timedOut.err.text();
  EXPECT_EQ(timedOut.value, "");

  // After close, the wait gives empty text and no error instead of failing.
  waiter_->close();
  auto closed = tessaly::lan::handleCmdRawResp(waiter_, "127.0.0.2", 10s);
  EXPECT_TRUE(closed.ok()) << closed.err.text();
  EXPECT_EQ(closed.value, "");
}

}  // namespace
