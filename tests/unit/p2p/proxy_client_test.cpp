// The proxy client against the box's end of a tunnel, over the plain TCP
// test transport on loopback.
#include "p2p/proxy_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/task.h"
#include "net/tcp.h"
#include "p2p/control_msg.h"
#include "support/tcp_transport.h"
#include "support/tunnel_box.h"

namespace tessaly::p2p {
namespace {

using namespace std::chrono_literals;
using testsupport::TcpTransport;
using testsupport::TunnelBox;

TEST(LanTarget, ReplacesTheHostByTheBoxAddress) {
  struct Case {
    const char* remoteIp;
    const char* target;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"192.168.1.50", "127.0.0.1:9100", "192.168.1.50:9100"},
      {"192.168.1.50", "localhost:80", "192.168.1.50:80"},
      {"fe80::1", "127.0.0.1:9100", "[fe80::1]:9100"},
      {"2001:db8::5", "[::1]:631", "[2001:db8::5]:631"},
      {"192.168.1.50", "127.0.0.1", nullptr},
      {"192.168.1.50", "127.0.0.1:port", nullptr},
  };
  for (const auto& c : cases) {
    auto r = LanTarget(c.remoteIp, c.target);
    if (c.want) {
      // EXPECT rather than ASSERT, so one failing case does not stop the rest; the error text in
      // the message shows why it failed.
      EXPECT_TRUE(r.ok()) << c.target << ": " << r.err.text();
      EXPECT_EQ(r.value, c.want) << c.target;
    } else {
      EXPECT_FALSE(r.ok()) << c.target;
    }
  }
}

TEST(LanClient, ConnectsToTheBoxAddressWithTheTargetPort) {
  auto l = net::TcpListener::Listen("127.0.0.2:0");
  ASSERT_TRUE(l.ok()) << l.err.text();
  // Accept runs on its own task so this thread is free to dial; get() below collects the accepted
  // connection.
  auto accepted = std::async(std::launch::async, [&] { return l.value->accept(); });
  auto client = ProxyClient::NewLanClient("127.0.0.2");
  auto c = client->OpenTCPProxy("127.0.0.1:" + std::to_string(l.value->port()));
  ASSERT_TRUE(c.ok()) << c.err.text();
  auto a = accepted.get();
  ASSERT_TRUE(a.ok());
  // The accepted socket's local address is the listener's, which confirms the dial went to the box
  // address.
  EXPECT_EQ(a.value->localAddr(), "127.0.0.2:" + std::to_string(l.value->port()));
  a.value->close();
  c.value->close();
  l.value->close();
}

// A LAN client has no tunnel to measure over: SpeedTest gives zero both ways with no error, and
// the echo check and remote termination succeed without doing anything. 5 << 20 is 5 MiB.
TEST(LanClient, SpeedTestGivesZeroWithoutTouchingTheNetwork) {
  // A documentation address: any packet towards it would fail or hang here.
  auto client = ProxyClient::NewLanClient("203.0.113.9");
  SpeedResult r = client->SpeedTest(5 << 20, 2s);
  EXPECT_EQ(r.up, 0);
  EXPECT_EQ(r.down, 0);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_TRUE(client->EchoDataCheck().ok());
  EXPECT_TRUE(client->TerminateRemoteProxy().ok());
}

// A LAN ping is a TCP connect to port 80 of the box address; binding port 80 can need privileges,
// so the test skips when it cannot. Once the listener is closed, the same ping fails as Refused.
TEST(LanClient, PingIsOneConnectToPort80) {
  auto l = net::TcpListener::Listen("127.0.0.3:80");
  if (!l.ok()) GTEST_SKIP() << "port 80 not available: " << l.err.text();
  auto client = ProxyClient::NewLanClient("127.0.0.3");
  auto d = client->Ping();
  EXPECT_TRUE(d.ok()) << d.err.text();
  l.value->close();
  auto dead = client->Ping();
  EXPECT_TRUE(dead.err.is(ErrorKind::Refused)) << dead.err.text();
}

// A tunnel between a client and a box in this process.
class Tunnel : public ::testing::Test {
 protected:
  // The box's listener starts first so its port is known, then a thread accepts the one connection
  // and serves a TunnelBox on it while the client dials in. SetUp waits on boxReady_ so box_ is
  // set before any test reads it.
  void SetUp() override {
    boxSide_ = std::make_shared<TcpTransport>("127.0.0.1:0", "");
    ASSERT_TRUE(boxSide_->StartListen().ok());
    const std::string addr = "127.0.0.1:" + std::to_string(boxSide_->listenPort());
    boxTask_ = std::thread([this] {
      auto s = boxSide_->Accept();
      if (!s.ok()) return;
      // The log callback runs on the box thread, so appends to lines_ take mu_, as lines() does
      // when reading.
      box_ = std::make_unique<TunnelBox>(s.value, [this](const std::string& line) {
        std::lock_guard lock(mu_);
        lines_ += line + "\n";
      });
      boxReady_.set_value();
      // serve() blocks this thread until the box ends; TearDown joins it.
      box_->serve();
    });
    auto c = ProxyClient::NewProxyClient(std::make_shared<TcpTransport>("", addr));
    ASSERT_TRUE(c.ok()) << c.err.text();
    client_ = c.value;
    boxReady_.get_future().wait();
  }
  // The client, the box and the listening transport are closed before the join, so serve() can
  // return and the join does not wait forever.
  void TearDown() override {
    if (client_) client_->Close();
    if (box_) box_->close();
    boxSide_->Close();
    if (boxTask_.joinable()) boxTask_.join();
  }
  // Returns a copy made under the lock, so the test reads a whole snapshot while the box may still
  // append.
  std::string lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::shared_ptr<TcpTransport> boxSide_;
  std::unique_ptr<TunnelBox> box_;
  std::promise<void> boxReady_;
  std::thread boxTask_;
  ProxyClientPtr client_;
  std::mutex mu_;
  std::string lines_;
};

TEST_F(Tunnel, PingsAndMeasuresBothDirections) {
  auto d = client_->Ping();
  EXPECT_TRUE(d.ok()) << d.err.text();
  SpeedResult r = client_->SpeedTest(1 << 20, 20s);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_GT(r.up, 0);
  EXPECT_GT(r.down, 0);
  // 1 << 20 is 1048576: the box's log line shows the upload size the client asked for reached the
  // box.
  EXPECT_NE(lines().find("SPEED UP 1048576"), std::string::npos) << lines();
  EXPECT_TRUE(client_->EchoDataCheck().ok());
}

TEST_F(Tunnel, CarriesATcpConnectionToTheTarget) {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // An echo server on its own thread: each piece read is written back until a read fails, which
  // ends it once the tunnel's connection is closed.
  std::thread echo([&] {
    auto c = l.value->accept();
    if (!c.ok()) return;
    char buf[4096];
    for (;;) {
      auto r = c.value->read(buf, sizeof buf);
      if (r.err) break;
      c.value->write(std::string_view(buf, r.value));
    }
    c.value->close();
  });
  auto s = client_->OpenTCPProxy("127.0.0.1:" + std::to_string(l.value->port()));
  ASSERT_TRUE(s.ok()) << s.err.text();
  ASSERT_TRUE(s.value->write("hello through the tunnel").ok());
  std::string back;
  char buf[64];
  // 24 is the length of the text sent; the echo may come back over several reads.
  while (back.size() < 24) {
    auto r = s.value->read(buf, sizeof buf);
    if (r.err) break;
    back.append(buf, r.value);
  }
  EXPECT_EQ(back, "hello through the tunnel");
  s.value->close();
  l.value->close();
  echo.join();
}

// The listener is opened and closed only to find a port that nothing listens on. The box dials
// from this same process, so a direct dial here gets the error text the box sees, and the client
// must pass that text through unchanged.
TEST_F(Tunnel, ARefusedTargetFailsWithTheBoxsTextExactly) {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string target = "127.0.0.1:" + std::to_string(l.value->port());
  l.value->close();
  const std::string boxText = net::DialTcp(target, 2s).err.text();
  ASSERT_FALSE(boxText.empty());
  auto s = client_->OpenTCPProxy(target);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err.text(), boxText);
}

TEST_F(Tunnel, TerminateEndsTheBoxSessionAndLaterOpensFail) {
  EXPECT_TRUE(client_->TerminateRemoteProxy().ok());
  // Termination reaches the box asynchronously: poll up to 200 times 20 ms, 4 s, for its session
  // to close.
  for (int i = 0; i < 200 && !(box_ && box_->closed()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(box_->closed());
  // The box's end is gone: the client's next connection cannot be set up.
  Result<net::ConnPtr> s = Error("not tried");
  // The client may not notice the box's end at once, so an open can still succeed for a while;
  // each success is closed and the open tried again, up to 200 times.
  for (int i = 0; i < 200; ++i) {
    s = client_->OpenTCPProxy("127.0.0.1:9");
    if (!s.ok()) break;
    s.value->close();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(s.ok());
}

TEST_F(Tunnel, StartTCPProxyOnAClosedClientFailsBeforeListening) {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string taken = "127.0.0.1:" + std::to_string(l.value->port());
  // Closing the client before the call is the case under test; IsClose confirms the close took
  // effect.
  client_->Close();
  EXPECT_TRUE(client_->IsClose());
  // The address is taken, so an attempt to listen would give another error.
  Error e = client_->StartTCPProxy(Context::background(), taken, "127.0.0.1:80");
  EXPECT_EQ(e.text(), kMuxClosedText);
  l.value->close();
}

// The front listener is opened and closed only to reserve a free port for StartTCPProxy to listen
// on. StartTCPProxy blocks until its context ends, so it runs on another task while the test dials
// in, retrying up to 100 times at 20 ms until the listen is up.
TEST_F(Tunnel, StartTCPProxyForwardsUntilItsContextEnds) {
  auto target = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(target.ok());
  auto front = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(front.ok());
  const std::string listenAddr = "127.0.0.1:" + std::to_string(front.value->port());
  front.value->close();
  auto ctx = Context::withCancel(Context::background());
  auto running = std::async(std::launch::async, [&] {
    return client_->StartTCPProxy(ctx, listenAddr, "127.0.0.1:" + std::to_string(target.value->port()));
  });
  Result<net::ConnPtr> c = Error("not tried");
  for (int i = 0; i < 100 && !c.ok(); ++i) {
    c = net::DialTcp(listenAddr, 1s);
    if (!c.ok()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(c.ok()) << c.err.text();
  // The tunnel's connection to the target arrives on the target listener once the local dial is
  // forwarded; the bytes written locally must read out here.
  auto far = target.value->accept();
  ASSERT_TRUE(far.ok());
  ASSERT_TRUE(c.value->write("ping").ok());
  char buf[8];
  auto r = far.value->read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, r.value), "ping");
  ctx->cancel();
  // get() waits for StartTCPProxy to return after the cancel; its error is the context's own text.
  EXPECT_EQ(running.get().text(), "context canceled");
  // The local connection was closed on the way out.
  EXPECT_FALSE(c.value->read(buf, sizeof buf).ok());
  far.value->close();
  target.value->close();
}

// A box that has gone silent: its end of the tunnel is connected but nothing
// reads or answers there any more. Every check of the client gives up
// instead of waiting for the transport to notice.
TEST(SilentBox, PingAndOpenGiveUpAndLeaveTheSessionUp) {
  // The box side accepts the transport connection but never reads from it or runs a session on it.
  auto boxSide = std::make_shared<TcpTransport>("127.0.0.1:0", "");
  ASSERT_TRUE(boxSide->StartListen().ok());
  auto accepted = std::async(std::launch::async, [&] { return boxSide->Accept(); });
  auto c = ProxyClient::NewProxyClient(
      std::make_shared<TcpTransport>("", "127.0.0.1:" + std::to_string(boxSide->listenPort())));
  ASSERT_TRUE(c.ok()) << c.err.text();
  auto frozen = accepted.get();  // held open, never read
  ASSERT_TRUE(frozen.ok());

  // The three calls run at once on separate tasks, so all of them wait on the same silent box;
  // each must end on its own deadline or time-out.
  auto ping = std::async(std::launch::async, [&] { return c.value->Ping(); });
  auto open = std::async(std::launch::async, [&] { return c.value->OpenTCPProxy("127.0.0.1:9100"); });
  auto up = std::async(std::launch::async, [&] { return c.value->SpeedTestUpload(1 << 20, 2s); });
  Error pingErr = ping.get().err;
  EXPECT_TRUE(pingErr.is(ErrorKind::Timeout)) << pingErr.text();
  Error openErr = open.get().err;
  EXPECT_TRUE(openErr.is(ErrorKind::Timeout)) << openErr.text();
  auto upResult = up.get();
  EXPECT_FALSE(upResult.ok());
  EXPECT_EQ(upResult.value, 0);
  // A timed-out call leaves the session open; closing it is the caller's choice.
  EXPECT_FALSE(c.value->IsClose());
  c.value->Close();
  frozen.value->close();
  boxSide->Close();
}

// A box that counts every byte of an upload test.
TEST(TunnelUpload, SendsWholeBlocks) {
  // A box played by hand over yamux. A negative result names the step that went wrong: -1 the
  // accept, -2 no stream, -3 a request other than an upload of "1500", the size sent as text.
  auto boxSide = std::make_shared<TcpTransport>("127.0.0.1:0", "");
  ASSERT_TRUE(boxSide->StartListen().ok());
  auto counted = std::async(std::launch::async, [&]() -> int64_t {
    auto s = boxSide->Accept();
    if (!s.ok()) return -1;
    auto mux = yamux::Session::Client(s.value);
    auto st = mux->accept();
    if (!st.ok()) return -2;
    auto req = ReadConnReq(*st.value);
    if (!req.ok() || req.value.act != "speedTestUp" || req.value.addr != "1500") return -3;
    // The first answer accepts the request; the second comes once at least 1500 bytes are counted,
    // and the loop keeps counting until the stream ends so every byte sent is included.
    WriteConnResp(*st.value, ConnResp{});
    int64_t total = 0;
    bool answered = false;
    char buf[4096];
    for (;;) {
      auto r = st.value->read(buf, sizeof buf);
      if (r.err) break;
      total += static_cast<int64_t>(r.value);
      if (!answered && total >= 1500) {
        WriteConnResp(*st.value, ConnResp{});
        answered = true;
      }
    }
    mux->close();
    return total;
  });
  auto c = ProxyClient::NewProxyClient(
      std::make_shared<TcpTransport>("", "127.0.0.1:" + std::to_string(boxSide->listenPort())));
  ASSERT_TRUE(c.ok()) << c.err.text();
  auto up = c.value->SpeedTestUpload(1500, 20s);
  EXPECT_TRUE(up.ok()) << up.err.text();
  // The client sends only whole blocks, so a 1500-byte upload arrives rounded up: 2048 bytes
  // counted.
  EXPECT_EQ(counted.get(), 2048);
  c.value->Close();
  boxSide->Close();
}

// Two runs. Without closeDst, src's peer writes "abc" then closes, so the copy moves three bytes
// and ends at end of stream. With closeDst, the destination is closed first so writing to it
// fails, and a thread closes src's peer after 50 ms so the copy's read ends too. IoCopy must
// return no error in both.
TEST(IoCopy, EndsWithoutErrorAtEndOfStreamOrAClosedSide) {
  for (bool closeDst : {false, true}) {
    auto l = net::TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    const std::string addr = "127.0.0.1:" + std::to_string(l.value->port());
    auto srcPeer = net::DialTcp(addr, 2s);
    // Dials and accepts alternate, so each accepted socket pairs with the dial made just before
    // it.
    auto src = l.value->accept();
    auto dstPeer = net::DialTcp(addr, 2s);
    auto dst = l.value->accept();
    ASSERT_TRUE(srcPeer.ok() && src.ok() && dstPeer.ok() && dst.ok());
    srcPeer.value->write("abc");
    if (closeDst)
      dst.value->close();
    else
      srcPeer.value->close();
    std::thread closer;
    if (closeDst) closer = std::thread([&] { std::this_thread::sleep_for(50ms); srcPeer.value->close(); });
    Error e = IoCopy(*src.value, *dst.value);
    EXPECT_TRUE(e.ok()) << closeDst << ": " << e.text();
    if (closer.joinable()) closer.join();
    // srcPeer is already closed in both runs; the other three are closed here.
    for (auto* c : {&src, &dst, &dstPeer}) c->value->close();
    l.value->close();
  }
}

}  // namespace
}  // namespace tessaly::p2p
