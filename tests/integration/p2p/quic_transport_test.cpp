// The QUIC tunnel transport: our dialer and listener with each other and
// against quic-go (the Go peer), the first-byte and ALPN checks, the close
// reasons the peer sees, stream semantics (half-close, close waking a read,
// deadlines), and STUN datagrams sharing the socket.
#include "p2p/quic_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "p2p/control_msg.h"
#include "p2p/quic_module_loader.h"
#include "p2p/yamux.h"
#include "support/agent_peers.h"
#include "support/netns.h"
#include "support/process.h"

namespace tessaly::p2p {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;

using agenttest::RandomBytes;
using agenttest::ReadUntilEnd;

// Echoes a stream until its end, then ends ours.
void Echo(const net::ConnPtr& s) {
  char buf[16384];
  for (;;) {
    auto r = s->read(buf, sizeof buf);
    if (!r.ok()) break;
    if (!s->write(std::string_view(buf, r.value)).ok()) break;
  }
  std::static_pointer_cast<QuicStreamConn>(s)->closeWrite();
}

uint16_t PortOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

class QuicTunnel : public ::testing::Test {
 protected:
  void SetUp() override { SetQuicModulePath(TESSALY_QUIC_MODULE); }

  bool haveGo() { return access(testsupport::TestbedBin("gopeer").c_str(), X_OK) == 0; }

  // The Go peer as the box: QUIC listener with yamux and control actions;
  // *addr is where it listens.
  Child startGoListener(std::string* addr, const std::string& alpn = "") {
    std::vector<std::string> argv{testsupport::TestbedBin("gopeer"), "-quic", "127.0.0.1:0"};
    if (!alpn.empty()) argv.insert(argv.end(), {"-alpn", alpn});
    Child c(argv);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return c.output().find("PORT ") != std::string::npos; }, 20s))
        << c.output();
    auto out = c.output();
    *addr = "127.0.0.1:" + std::to_string(std::stoi(out.substr(out.find("PORT ") + 5)));
    return c;
  }

  // Our listener and our dialer, connected.
  void connectPair() {
    listener_ = std::make_shared<QuicTransport>("127.0.0.1:0", "");
    ASSERT_TRUE(listener_->StartListen().ok());
    auto accepted = std::async(std::launch::async, [&] { return listener_->Accept(); });
    dialer_ = std::make_shared<QuicTransport>("127.0.0.1:0", listener_->boundAddr());
    auto d = dialer_->DialRemote();
    ASSERT_TRUE(d.ok()) << d.err.text();
    auto a = accepted.get();
    ASSERT_TRUE(a.ok()) << a.err.text();
    dialSide_ = std::static_pointer_cast<QuicStreamConn>(d.value);
    acceptSide_ = std::static_pointer_cast<QuicStreamConn>(a.value);
  }

  void TearDown() override {
    if (dialer_) dialer_->Close();
    if (listener_) listener_->Close();
  }

  std::shared_ptr<QuicTransport> listener_, dialer_;
  std::shared_ptr<QuicStreamConn> dialSide_, acceptSide_;
};

TEST_F(QuicTunnel, OwnSidesCarryAMebibyteEachWayAndHalfClose) {
  connectPair();
  const std::string up = RandomBytes(1 << 20, 1), down = RandomBytes(1 << 20, 2);
  std::thread upWriter([&] {
    EXPECT_TRUE(dialSide_->write(up).ok());
    EXPECT_TRUE(dialSide_->closeWrite().ok());
  });
  std::thread downWriter([&] {
    EXPECT_TRUE(acceptSide_->write(down).ok());
    EXPECT_TRUE(acceptSide_->closeWrite().ok());
  });
  auto [gotUp, endUp] = ReadUntilEnd(*acceptSide_);
  auto [gotDown, endDown] = ReadUntilEnd(*dialSide_);
  upWriter.join();
  downWriter.join();
  EXPECT_TRUE(gotUp == up) << gotUp.size();
  EXPECT_TRUE(gotDown == down) << gotDown.size();
  EXPECT_TRUE(endUp.is(ErrorKind::EndOfStream)) << endUp.text();
  EXPECT_TRUE(endDown.is(ErrorKind::EndOfStream)) << endDown.text();
  // Writing after our own end of stream is refused.
  EXPECT_FALSE(dialSide_->write("x").ok());
}

// Pushed delivery: what arrived before the receiver was set comes first,
// then every byte in order, then the end; reads are refused meanwhile. A
// close from another thread returns only once no call is running, and no
// call follows it. Either way the receiver is let go of exactly once.
TEST_F(QuicTunnel, AReceiverGetsEveryByteThenTheEndAndIsLetGoOf) {
  connectPair();
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::string bytes;
    std::optional<Error> end;
    std::atomic<bool> inCall{false};
    std::atomic<int> calls{0};
  };
  auto receiverFor = [](const std::shared_ptr<Seen>& seen, std::chrono::microseconds pause) {
    return [seen, pause](std::string_view data, const Error& end) {
      EXPECT_FALSE(seen->inCall.exchange(true));
      ++seen->calls;
      std::this_thread::sleep_for(pause);
      std::lock_guard lk(seen->mu);
      if (end) {
        EXPECT_FALSE(seen->end.has_value());
        seen->end = end;
      }
      seen->bytes.append(data);
      seen->cv.notify_all();
      seen->inCall = false;
    };
  };

  // To its end.
  ASSERT_TRUE(acceptSide_->write("early ").ok());
  std::this_thread::sleep_for(100ms);  // "early " has arrived before the receiver is set
  auto seen = std::make_shared<Seen>();
  std::weak_ptr<Seen> held = seen;
  ASSERT_TRUE(dialSide_->deliverTo(receiverFor(seen, 0us)));
  EXPECT_FALSE(dialSide_->deliverTo(receiverFor(seen, 0us)));  // one receiver per stream
  const std::string body = RandomBytes(1 << 20, 3);
  std::thread writer([&] {
    EXPECT_TRUE(acceptSide_->write(body).ok());
    EXPECT_TRUE(acceptSide_->closeWrite().ok());
  });
  {
    std::unique_lock lk(seen->mu);
    EXPECT_TRUE(seen->cv.wait_for(lk, 20s, [&] { return seen->end.has_value(); }));
    EXPECT_TRUE(seen->bytes == "early " + body) << seen->bytes.size();
    EXPECT_TRUE(seen->end && seen->end->is(ErrorKind::EndOfStream)) << (seen->end ? seen->end->text() : "");
  }
  writer.join();
  char buf[8];
  EXPECT_FALSE(dialSide_->read(buf, sizeof buf).ok());
  seen.reset();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return held.expired(); }, 5s));

  // Closed from here while bytes keep coming.
  auto slow = std::make_shared<Seen>();
  std::weak_ptr<Seen> slowHeld = slow;
  ASSERT_TRUE(acceptSide_->deliverTo(receiverFor(slow, 500us)));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chunk(16384, 'f');
    while (!stop && dialSide_->write(chunk).ok()) {
    }
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return slow->calls > 20; }, 20s));
  acceptSide_->close();
  EXPECT_FALSE(slow->inCall.load());
  const int callsAtClose = slow->calls;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(slow->calls.load(), callsAtClose);
  slow.reset();
  EXPECT_TRUE(slowHeld.expired());
  stop = true;
  dialSide_->close();
  flood.join();
}

// What a QUIC server on `port` answers to a datagram of 1200 bytes in a
// version nobody speaks (0x1a2a3a4a), with source connection ID `scid`;
// empty when nothing came within 5 s.
std::string AnswerToUnknownVersion(uint16_t port, const std::string& scid) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::string probe = std::string("\xc0\x1a\x2a\x3a\x4a\x08", 6) + "dcid-123" + std::string(1, char(scid.size())) + scid;
  probe.resize(1200, '\0');
  sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::string answer;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) == 1) {
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// The dial's probe: quic-go and our listener answer an unknown version with
// Version Negotiation (version 0, our source ID as theirs to us, version 1
// among those offered); a dial picks CUBIC only with an answer inside the
// millisecond, and through a relay of 20 ms each way it gets none (BBR).
TEST_F(QuicTunnel, TheControllerFollowsTheProbedRoundTrip) {
  auto isNegotiation = [](const std::string& a, const std::string& scid) {
    return a.size() >= 6 + scid.size() && (a[0] & 0x80) && a.substr(1, 4) == std::string(4, '\0') &&
           size_t(a[5]) == scid.size() && a.substr(6, scid.size()) == scid &&
           a.find(std::string("\x00\x00\x00\x01", 4), 6 + scid.size()) != std::string::npos;
  };
  // A dial's description agrees with its probe: CUBIC exactly when the
  // answer came within the millisecond (a busy machine may answer later).
  auto consistent = [](const std::string& info) {
    const std::string cubic = "congestion control cubic, probe round trip ", bbr = "congestion control bbr, probe ";
    if (info.rfind(cubic, 0) == 0) return std::stod(info.substr(cubic.size())) < 1.0;
    if (info.rfind(bbr + "unanswered", 0) == 0) return true;
    if (info.rfind(bbr + "round trip ", 0) == 0) return std::stod(info.substr(bbr.size() + 11)) >= 1.0;
    return false;
  };
  connectPair();
  EXPECT_TRUE(isNegotiation(AnswerToUnknownVersion(PortOf(listener_->boundAddr()), "ours-src"), "ours-src"));
  EXPECT_TRUE(consistent(dialer_->pathInfo())) << dialer_->pathInfo();
  if (!haveGo()) GTEST_SKIP() << "Go peer not built";
  std::string goAddr;
  auto go = startGoListener(&goAddr);
  EXPECT_TRUE(isNegotiation(AnswerToUnknownVersion(PortOf(goAddr), "go-src-1"), "go-src-1"));
  QuicTransport direct("127.0.0.1:0", goAddr);
  ASSERT_TRUE(direct.DialRemote().ok());
  EXPECT_TRUE(consistent(direct.pathInfo())) << direct.pathInfo();
  direct.Close();

  Child relay({testsupport::TestbedBin("udprelay"), "--listen", "127.0.0.1:0", "--to", goAddr, "--delay-ms", "20"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return relay.output().find("PORT ") != std::string::npos; }, 10s));
  const std::string far = "127.0.0.1:" + std::to_string(std::stoi(relay.output().substr(relay.output().find("PORT ") + 5)));
  QuicTransport longPath("127.0.0.1:0", far);
  auto d = longPath.DialRemote();
  ASSERT_TRUE(d.ok()) << d.err.text();
  EXPECT_EQ(longPath.pathInfo(), "congestion control bbr, probe unanswered");
  longPath.Close();
}

// A route whose MTU is below QUIC's smallest packets (1200 bytes of UDP
// payload): single datagrams go out fragmented, but the kernel refuses
// segmentation runs (EINVAL); the engine goes on with one datagram per
// message, and the data arrives whole both ways.
TEST_F(QuicTunnel, AKernelThatRefusesSegmentationOffloadLosesNothing) {
  if (!haveGo()) GTEST_SKIP() << "Go peer not built";
  testsupport::NetnsHost box;
  ASSERT_TRUE(box.ok());
  testsupport::VethLink link(nullptr, {"10.77.31.1/24"}, &box, {"10.77.31.2/24"});
  ASSERT_TRUE(link.ok()) << link.error();
  // The route's MTU, ours only: the box's packets to us are not limited.
  auto route = testsupport::RunProcess({"ip", "route", "replace", "10.77.31.2/32", "dev", link.nameA(), "mtu", "lock", "1200"});
  ASSERT_EQ(route.status, 0) << route.err;
  Child go(box.wrap({testsupport::TestbedBin("gopeer"), "-quic", "10.77.31.2:0"}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return go.output().find("PORT ") != std::string::npos; }, 20s))
      << go.output();
  const std::string port = std::to_string(std::stoi(go.output().substr(go.output().find("PORT ") + 5)));
  QuicTransport t("10.77.31.1:0", "10.77.31.2:" + port);
  auto d = t.DialRemote();
  ASSERT_TRUE(d.ok()) << d.err.text();
  auto mux = yamux::Session::Server(d.value);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto s = mux->open();
    ASSERT_TRUE(s.ok()) << s.err.text();
    ASSERT_TRUE(WriteConnReq(*s.value, {"echoTest", ""}).ok());
    ASSERT_TRUE(ReadConnResp(*s.value).ok());
    const std::string data = RandomBytes(4 << 20, 7 + round);
    std::thread writer([&] {
      EXPECT_TRUE(s.value->write(data).ok());
      s.value->closeWrite();
    });
    auto [got, end] = ReadUntilEnd(*s.value);
    writer.join();
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_TRUE(end.is(ErrorKind::EndOfStream)) << end.text();
  }
  EXPECT_NE(t.pathInfo().find("GSO refused"), std::string::npos) << t.pathInfo();
  mux->close();
  t.Close();
}

TEST_F(QuicTunnel, ClosingTheTransportTellsThePeerProxyClosed) {
  connectPair();
  std::promise<Error> readEnd;
  std::thread reader([&] {
    char buf[16];
    auto r = acceptSide_->read(buf, sizeof buf);
    readEnd.set_value(r.err);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dialer_->CloseWithReason(Error("whatever the cause")).ok());
  auto end = readEnd.get_future().get();
  reader.join();
  EXPECT_TRUE(end.is(ErrorKind::Reset)) << end.text();
  EXPECT_NE(end.text().find("application error 0x0: proxy closed"), std::string::npos) << end.text();
  // Handles are forgotten: closing again is harmless, the stream reads as closed.
  EXPECT_TRUE(dialer_->Close().ok());
  char buf[4];
  EXPECT_TRUE(dialSide_->read(buf, sizeof buf).err.is(ErrorKind::Closed));
}

TEST_F(QuicTunnel, CloseWakesABlockedReadAndDeadlinesHold) {
  connectPair();
  char buf[16];
  // A deadline that passes while nothing arrives.
  dialSide_->setReadDeadline(net::deadlineIn(150ms));
  EXPECT_TRUE(dialSide_->read(buf, sizeof buf).err.is(ErrorKind::Timeout));
  // A deadline moved into the past wakes a read already blocked.
  dialSide_->setReadDeadline(std::nullopt);
  auto timedOut = std::async(std::launch::async, [&] { return dialSide_->read(buf, sizeof buf).err; });
  std::this_thread::sleep_for(100ms);
  dialSide_->setReadDeadline(net::Clock::now());
  EXPECT_TRUE(timedOut.get().is(ErrorKind::Timeout));
  // Data still flows once the deadline is lifted.
  dialSide_->setReadDeadline(std::nullopt);
  ASSERT_TRUE(acceptSide_->write("ping").ok());
  auto r = dialSide_->read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(std::string(buf, r.value), "ping");
  // close() from another task wakes a blocked read with the closed kind.
  auto closed = std::async(std::launch::async, [&] { return acceptSide_->read(buf, sizeof buf).err; });
  std::this_thread::sleep_for(100ms);
  acceptSide_->close();
  EXPECT_TRUE(closed.get().is(ErrorKind::Closed));
}

TEST_F(QuicTunnel, StunDatagramsOnTheSocketGoToRawRead) {
  connectPair();
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(PortOf(listener_->boundAddr()));
  // Not STUN (no magic cookie), then a binding request: only the second is raw.
  std::string junk(40, '\x01');
  std::string stun = std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8) + std::string(12, '\x07');
  for (const auto& d : {junk, stun}) sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(udp);
  char buf[64];
  auto r = listener_->RawRead(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(std::string(buf, r.value), stun);
  // The tunnel is unharmed.
  ASSERT_TRUE(dialSide_->write("after").ok());
  auto got = acceptSide_->read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, got.value), "after");
}

TEST_F(QuicTunnel, OurDialerClosingTellsQuicGoProxyClosed) {
  if (!haveGo()) GTEST_SKIP() << "Go peer not built";
  std::string addr;
  Child peer = startGoListener(&addr);
  QuicTransport t("127.0.0.1:0", addr);
  auto s = t.DialRemote();
  ASSERT_TRUE(s.ok()) << s.err.text();
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return peer.output().find("QUIC CONN 127.0.0.1") != std::string::npos; }, 10s))
      << peer.output();
  EXPECT_NE(peer.output().find("mrlnp2ptunnel0a1b2c3d4e5f6a7b8c9"), std::string::npos) << peer.output();
  t.Close();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return peer.output().find("QUIC CLOSED Application error 0x0: proxy closed") != std::string::npos; }, 10s))
      << peer.output();
}

TEST_F(QuicTunnel, QuicGoDialerThroughOurListener) {
  if (!haveGo()) GTEST_SKIP() << "Go peer not built";
  listener_ = std::make_shared<QuicTransport>("127.0.0.1:0", "");
  ASSERT_TRUE(listener_->StartListen().ok());
  Child go({testsupport::TestbedBin("gopeer"), "-quic-dial", listener_->boundAddr(), "-echo", "1048576"});
  auto s = listener_->Accept();
  ASSERT_TRUE(s.ok()) << s.err.text();
  std::thread echo([&] { Echo(s.value); });
  EXPECT_EQ(go.wait(30s), 0) << go.output();
  EXPECT_NE(go.output().find("ECHO OK 1048576"), std::string::npos) << go.output();
  echo.join();
}

TEST_F(QuicTunnel, FirstByteOtherThan42IsABadUltimateAnswer) {
  if (!haveGo()) GTEST_SKIP() << "Go peer not built";
  listener_ = std::make_shared<QuicTransport>("127.0.0.1:0", "");
  ASSERT_TRUE(listener_->StartListen().ok());
  Child go({testsupport::TestbedBin("gopeer"), "-quic-dial", listener_->boundAddr(), "-first-byte", "7"});
  auto s = listener_->Accept();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err.text(), "bad ultimate answer");
  EXPECT_EQ(go.wait(30s), 0) << go.output();
  EXPECT_NE(go.output().find("QUIC CLOSED Application error 0x0: bad ultimate answer"), std::string::npos)
      << go.output();
}

TEST_F(QuicTunnel, AnotherAlpnIsRefusedEitherWay) {
  if (!haveGo()) GTEST_SKIP() << "Go peer not built";
  const std::string other = "otherprotocol0123456789abcdefghi";
  {
    SCOPED_TRACE("our dialer, quic-go listener with another ALPN");
    std::string addr;
    Child peer = startGoListener(&addr, other);
    QuicTransport t("127.0.0.1:0", addr);
    auto s = t.DialRemote();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.err.text().find("TLS alert 120"), std::string::npos) << s.err.text();  // no_application_protocol
    EXPECT_EQ(peer.output().find("QUIC CONN"), std::string::npos) << peer.output();
  }
  {
    SCOPED_TRACE("quic-go dialer with another ALPN, our listener");
    listener_ = std::make_shared<QuicTransport>("127.0.0.1:0", "");
    ASSERT_TRUE(listener_->StartListen().ok());
    auto accepted = std::async(std::launch::async, [&] { return listener_->Accept(); });
    Child go({testsupport::TestbedBin("gopeer"), "-quic-dial", listener_->boundAddr(), "-alpn", other});
    EXPECT_EQ(go.wait(30s), 1) << go.output();
    EXPECT_NE(go.output().find("0x178"), std::string::npos) << go.output();
    // Nothing was accepted; closing the listener ends the wait.
    listener_->Close();
    auto a = accepted.get();
    EXPECT_TRUE(a.err.is(ErrorKind::Closed)) << a.err.text();
  }
}

TEST_F(QuicTunnel, ADialThatGetsNoAnswerGivesUpAndKeepsThePortUntilClosed) {
  // A port with a socket that never answers.
  int quiet = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(quiet, reinterpret_cast<sockaddr*>(&sa), &len);
  QuicTransport t("127.0.0.1:0", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  auto s = t.DialRemote();
  ::close(quiet);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.err.text().find("handshake"), std::string::npos) << s.err.text();
  // The socket stays with the transport until Close; then the port is free
  // for the next user (the punch, STUN and the tunnel take turns on it).
  const std::string local = t.boundAddr();
  ASSERT_FALSE(local.empty());
  QuicTransport second(local, "");
  EXPECT_FALSE(second.StartListen().ok());
  t.Close();
  EXPECT_TRUE(second.StartListen().ok());
  second.Close();
}

TEST_F(QuicTunnel, ADeadPeerEndsBlockedReadsAtTheIdleLimit) {
  if (!haveGo()) GTEST_SKIP() << "Go peer not built";
  std::string addr;
  Child peer = startGoListener(&addr);
  QuicTransport t("127.0.0.1:0", addr);
  auto s = t.DialRemote();
  ASSERT_TRUE(s.ok()) << s.err.text();
  peer.kill();
  peer.wait(5s);
  char buf[8];
  auto r = s.value->read(buf, sizeof buf);  // returns after the 30 s idle limit, not never
  EXPECT_TRUE(r.err.is(ErrorKind::Reset)) << r.err.text();
  EXPECT_NE(r.err.text().find("idle timeout"), std::string::npos) << r.err.text();
}

}  // namespace
}  // namespace tessaly::p2p
