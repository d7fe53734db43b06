// Our multiplexer (server role) and control messages against the Go peer
// built from independent yamux and MessagePack libraries, over plain TCP and
// over our QUIC transport against quic-go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "net/tcp.h"
#include "p2p/control_msg.h"
#include "p2p/quic_module_loader.h"
#include "p2p/quic_transport.h"
#include "p2p/yamux.h"
#include "support/agent_peers.h"
#include "support/process.h"
#include "support/socket_conn.h"

namespace tessaly::p2p {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;

using agenttest::RandomBytes;
using agenttest::ReadUntilEnd;

// The tunnel under the multiplexer: "tcp" or "quic".
class GoPeer : public ::testing::TestWithParam<std::string> {
 protected:
  // Skips unless the gopeer binary is executable, then starts it on an ephemeral port and waits up
  // to 20 s for it to print "PORT ". That port is parsed and dialled: through a QuicTransport for
  // "quic", or through a loopback TCP dial for "tcp". The connection is then wrapped as the yamux
  // server session, so the port must be known before any dial.
  void SetUp() override {
    if (access(testsupport::TestbedBin("gopeer").c_str(), X_OK) != 0) GTEST_SKIP() << "Go peer not built";
    const bool quic = GetParam() == "quic";
    peer_ = Child({testsupport::TestbedBin("gopeer"), quic ? "-quic" : "-tcp", "127.0.0.1:0"});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return peer_.output().find("PORT ") != std::string::npos; }, 20s))
        << peer_.output();
    auto out = peer_.output();
    // std::stoi reads the digits after the five characters of "PORT " and stops at the first
    // non-digit, so "PORT 40123\n" gives 40123.
    port_ = static_cast<uint16_t>(std::stoi(out.substr(out.find("PORT ") + 5)));
    net::ConnPtr conn;
    if (quic) {
      // The module path is set before the QuicTransport is constructed and dialled.
      SetQuicModulePath(TESSALY_QUIC_MODULE);
      transport_ = std::make_shared<QuicTransport>("127.0.0.1:0", "127.0.0.1:" + std::to_string(port_));
      auto dialed = transport_->DialRemote();
      ASSERT_TRUE(dialed.ok()) << dialed.err.text();
      conn = dialed.value;
    } else {
      conn = testsupport::DialLoopback(port_);
    }
    ASSERT_TRUE(conn);
    // Our side takes the server role on a connection it dialled itself; every test opens its
    // streams through this session.
    mux_ = yamux::Session::Server(conn);
  }
  // Both members stay null when SetUp skipped or failed early, hence the checks; the session is
  // closed before its transport.
  void TearDown() override {
    if (mux_) mux_->close();
    if (transport_) transport_->Close();
  }

  // A stream that has sent `req` and read the peer's answer.
  yamux::StreamPtr request(const ConnReq& req, ConnResp* resp = nullptr) {
    // An open failure gives nullptr. A write or read failure only records a test failure and still
    // returns the stream, with `resp` set to whatever the read produced.
    auto s = mux_->open();
    EXPECT_TRUE(s.ok()) << s.err.text();
    if (!s.ok()) return nullptr;
    EXPECT_TRUE(WriteConnReq(*s.value, req).ok());
    auto r = ReadConnResp(*s.value);
    EXPECT_TRUE(r.ok()) << r.err.text();
    if (resp) *resp = r.value;
    return s.value;
  }

  int countLines(const std::string& needle) {
    std::string out = peer_.output();
    int n = 0;
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }

  Child peer_;
  uint16_t port_ = 0;
  std::shared_ptr<QuicTransport> transport_;
  std::shared_ptr<yamux::Session> mux_;
};

INSTANTIATE_TEST_SUITE_P(Tunnel, GoPeer, ::testing::Values("tcp", "quic"),
                         [](const auto& info) { return info.param; });

TEST_P(GoPeer, PingActionAndMuxPing) {
  // Filled with a non-zero code and a non-empty text, so the check below proves the peer's answer
  // overwrote both fields.
  ConnResp resp{9, "x"};
  auto s = request({"ping", ""}, &resp);
  ASSERT_TRUE(s);
  EXPECT_EQ(resp, (ConnResp{0, ""}));
  EXPECT_TRUE(mux_->ping().ok());
}

TEST_P(GoPeer, EchoOfOneMebibyteOnSeveralStreamsAtOnce) {
  std::vector<std::thread> tasks;
  // std::vector<int> rather than std::vector<bool>: each thread writes its own element, and no
  // bits are shared between threads.
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value, so each stream gets its own seed and carries different data.
    tasks.emplace_back([&, i] {
      auto s = request({"echoTest", ""});
      if (!s) return;
      const std::string data = RandomBytes(1024 * 1024, static_cast<unsigned>(i));
      // Writing runs on its own thread so the echo is drained while sending goes on; writing all 1
      // MiB before reading could stall once the windows in both directions fill.
      std::thread writer([&] {
        for (size_t at = 0; at < data.size(); at += 1024) EXPECT_TRUE(s->write(data.substr(at, 1024)).ok());
        s->closeWrite();
      });
      auto [got, end] = ReadUntilEnd(*s);
      writer.join();
      EXPECT_TRUE(end.is(ErrorKind::EndOfStream)) << end.text();
      ok[i] = got == data;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
  // The peer prints one line per finished echo; exactly four of them must appear within 10 s.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return countLines("ECHO DONE 1048576") == 4; }, 10s)) << peer_.output();
}

TEST_P(GoPeer, SpeedTestDataFollowsTheAnswerAtOnce) {
  // 100 bytes past a whole number of MiB, so the stream ends on a partial tail.
  const size_t size = 3 * 1024 * 1024 + 100;
  auto s = request({"speedTestDown", std::to_string(size)});
  ASSERT_TRUE(s);
  auto [got, end] = ReadUntilEnd(*s);
  EXPECT_EQ(got.size(), size);
  EXPECT_TRUE(end.is(ErrorKind::EndOfStream)) << end.text();
}

TEST_P(GoPeer, SpeedTestUpGetsAReceipt) {
  struct Case {
    size_t size;
    size_t sent;  // whole 1024-byte blocks
  };
  // Writes go in whole 1024-byte blocks, so 1500 rounds up to two blocks, 2048 bytes; 2 MiB is
  // already exact.
  for (auto c : {Case{1500, 2048}, Case{2 * 1024 * 1024, 2 * 1024 * 1024}}) {
    SCOPED_TRACE(c.size);
    auto s = request({"speedTestUp", std::to_string(c.size)});
    ASSERT_TRUE(s);
    std::string block(1024, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 256);
    size_t sent = 0;
    for (size_t off = 0; off < c.size; off += 1024) {
      ASSERT_TRUE(s->write(block).ok());
      sent += 1024;
    }
    EXPECT_EQ(sent, c.sent);
    auto receipt = ReadConnResp(*s);
    EXPECT_TRUE(receipt.ok()) << receipt.err.text();
    // The peer reports the requested size. The trailing "\n" keeps "1500" from matching a longer
    // number such as 15000.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return countLines("SPEED UP DONE " + std::to_string(c.size) + "\n") == 1; }, 10s))
        << peer_.output();
  }
}

// A one-shot TCP service on loopback: reads "hello", answers "world", closes.
class HelloService {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname then reports. The
  // thread accepts one client, reads up to five bytes, answers "world" and closes.
  HelloService() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      // A failed accept, for example after the destructor's shutdown, ends the thread without
      // serving anyone.
      if (c < 0) return;
      char buf[5];
      size_t got = 0;
      while (got < 5) {
        ssize_t n = ::read(c, buf + got, 5 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      heard_ = std::string(buf, got);
      [[maybe_unused]] ssize_t w = ::write(c, "world", 5);
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes a blocked accept, so the join returns even when no
  // client ever came.
  ~HelloService() {
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Joining first makes heard_ safe to read. The empty replacement thread keeps the destructor's
  // join valid.
  std::string heard() {
    thread_.join();
    thread_ = std::thread([] {});
    return heard_;
  }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::string heard_;
};

TEST_P(GoPeer, TcpActionRelaysOrReportsTheDialError) {
  HelloService svc;
  ConnResp resp;
  auto s = request({"tcp", "127.0.0.1:" + std::to_string(svc.port())}, &resp);
  ASSERT_TRUE(s);
  EXPECT_EQ(resp.code, 0);
  ASSERT_TRUE(s->write("hello").ok());
  auto [got, end] = ReadUntilEnd(*s);
  EXPECT_EQ(got, "world");
  EXPECT_TRUE(end.is(ErrorKind::EndOfStream)) << end.text();
  EXPECT_EQ(svc.heard(), "hello");

  // A port nobody listens on: the box's dial error comes back as the message.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // Binding port 0 and closing at once yields a port number that nobody is listening on for the
  // dial below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(probe);
  auto refused = request({"tcp", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))}, &resp);
  // `resp` is reused here, and this second request overwrites it.
  EXPECT_NE(resp.code, 0);
  EXPECT_NE(resp.msg.find("connection refused"), std::string::npos) << resp.msg;
}

// A printer behind the box: answers one status byte as soon as a job
// begins, reads the job to its end, may then send more, and hangs up.
class JobService {
 public:
  // The status byte 0x06 goes out right after accept, before any job byte is read. Reading runs
  // until the first error, which is kept in end_. Then after_ bytes of 'm' are sent, and the count
  // the write reports is kept.
  explicit JobService(size_t after) : after_(after) {
    auto l = net::TcpListener::Listen("127.0.0.1:0");
    listener_ = l.value;
    thread_ = std::thread([this] {
      auto c = listener_->accept();
      if (!c.ok()) return;
      net::ConnPtr conn = c.value;
      conn->write(std::string(1, '\x06'));
      char buf[65536];
      for (;;) {
        auto r = conn->read(buf, sizeof buf);
        if (r.err) {
          end_ = r.err;
          break;
        }
        received_ += r.value;
      }
      const std::string more(after_, 'm');
      afterSent_ = conn->write(more).value;
      conn->close();
    });
  }
  // Closing the listener unblocks an accept that is still waiting, so the join cannot hang when no
  // job arrived.
  ~JobService() {
    listener_->close();
    thread_.join();
  }
  uint16_t port() const { return static_cast<uint16_t>(listener_->port()); }
  // Waits for the service to finish: bytes of the job it received, how its
  // reading ended, and how much of its late answer it could send.
  struct Outcome {
    size_t received;
    Error end;
    size_t afterSent;
  };
  // The join makes the three fields safe to read; the empty thread keeps the destructor's join
  // valid.
  Outcome outcome() {
    thread_.join();
    thread_ = std::thread([] {});
    return {received_, end_, afterSent_};
  }

 private:
  size_t after_;
  net::TcpListenerPtr listener_;
  std::thread thread_;
  size_t received_ = 0;
  Error end_;
  size_t afterSent_ = 0;
};

// A job sent through the box and ended by our side, as the forwarding ends it.
TEST_P(GoPeer, AJobEndedByUsArrivesWholeAndTheBoxIsNeverReset) {
  struct Case {
    const char* name;
    bool halfClose;   // else closed both ways right after the job
    size_t after;     // what the service sends after the job's end
  };
  // The last case sends 600 KiB, twice the 300 KiB of the second case, after a close that left the
  // status byte unread.
  const Case cases[] = {
      {"half-close, status byte read", true, 0},
      {"half-close, answer after the job read too", true, 300 * 1024},
      {"full close with the status byte unread", false, 0},
      {"full close, more than a window sent after it", false, 600 * 1024},
  };
  const std::string job = RandomBytes(4 * 1024 * 1024, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobService svc(c.after);
    ConnResp resp;
    auto s = request({"tcp", "127.0.0.1:" + std::to_string(svc.port())}, &resp);
    ASSERT_TRUE(s);
    ASSERT_EQ(resp.code, 0) << resp.msg;
    ASSERT_TRUE(s->write(job).ok());
    if (c.halfClose) {
      ASSERT_TRUE(s->closeWrite().ok());
      auto [got, end] = ReadUntilEnd(*s);
      EXPECT_TRUE(end.is(ErrorKind::EndOfStream)) << end.text();
      // The status byte comes first, then the late answer, for example 1 + 307200 bytes in the
      // second case.
      ASSERT_EQ(got.size(), 1 + c.after);
      EXPECT_EQ(got[0], '\x06');
      s->close();
    } else {
      // A full close, with nothing of the answer read.
      s->close();
    }
    JobService::Outcome o = svc.outcome();
    EXPECT_EQ(o.received, job.size());
    EXPECT_TRUE(o.end.is(ErrorKind::EndOfStream)) << o.end.text();
    // What we no longer read was taken off the box's hands, not refused.
    EXPECT_EQ(o.afterSent, c.after);
    // Every stream must be torn down on both sides within 10 s, whichever way it was closed.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return mux_->numStreams() == 0; }, 10s)) << mux_->numStreams();
  }
}

TEST_P(GoPeer, TerminateEndsTheSession) {
  auto s = mux_->open();
  ASSERT_TRUE(s.ok());
  // The request is written raw, and no answer is read, since the peer ends the whole session.
  ASSERT_TRUE(WriteConnReq(*s.value, {"terminate", ""}).ok());
  s.value->close();
  // The peer closes the session; ours sees the connection end.
  EXPECT_FALSE(mux_->accept().ok());
  EXPECT_TRUE(mux_->isClosed());
  // The peer logs the request exactly once.
  EXPECT_EQ(countLines("TERMINATE"), 1);
}

}  // namespace
}  // namespace tessaly::p2p
