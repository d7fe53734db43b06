// Copying a forwarded connection: both directions, per-chunk counting, one
// side's end ending the other, and which endings count as faults.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "agent/io_copy.h"
#include "net/tcp.h"

namespace tessaly::agent {
namespace {

// Two connected TCP ends on loopback.
struct Pair {
  net::ConnPtr a, b;
};

Pair tcpPair() {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.err.text();
  auto accepted = std::async(std::launch::async, [&] { return l.value->accept(); });
  auto c = net::DialTcp(l.value->addr(), std::chrono::seconds(5));
  EXPECT_TRUE(c.ok()) << c.err.text();
  auto s = accepted.get();
  EXPECT_TRUE(s.ok()) << s.err.text();
  return {c.value, s.value};
}

std::string readN(net::Conn& c, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto r = c.read(buf, std::min(sizeof buf, n - out.size()));
    if (r.err) break;
    out.append(buf, r.value);
  }
  return out;
}

bool readsEnd(net::Conn& c) {
  char buf[16];
  auto r = c.read(buf, sizeof buf);
  return r.err.is(ErrorKind::EndOfStream) || r.err.is(ErrorKind::Reset);
}

TEST(IoCopyDual, CarriesBothWaysCountsPerDirectionAndEndsCleanly) {
  Pair local = tcpPair();   // a: the local client, b: the agent's accepted side
  Pair remote = tcpPair();  // a: the agent's box side, b: the box
  std::atomic<int64_t> tx{0}, rx{0};
  auto copying = std::async(std::launch::async, [&] {
    return ioCopyDual(local.b, remote.a, nullptr, [&](int64_t t, int64_t r) {
      tx += t;
      rx += r;
    });
  });
  ASSERT_TRUE(local.a->write(std::string(10, 'q')).ok());
  EXPECT_EQ(readN(*remote.b, 10), std::string(10, 'q'));
  const std::string answer(2000, 'A');
  ASSERT_TRUE(remote.b->write(answer).ok());
  EXPECT_EQ(readN(*local.a, 2000), answer);
  // The client leaving ends what the box reads; the box ending then ends the rest.
  local.a->close();
  EXPECT_TRUE(readsEnd(*remote.b));
  remote.b->close();
  EXPECT_TRUE(copying.get().ok());
  EXPECT_EQ(tx, 10);
  EXPECT_EQ(rx, 2000);
}

// Every byte arrives once and in order, in writes of every size, while a
// direction's buffer grows from its first size to its largest.
TEST(IoCopyDual, PatternedBytesArriveInOrderWhateverTheWriteSizes) {
  Pair local = tcpPair();
  Pair remote = tcpPair();
  auto copying = std::async(std::launch::async, [&] { return ioCopyDual(local.b, remote.a, nullptr, nullptr); });
  std::string data;
  for (size_t i = 0; data.size() < 4 * kCopyChunk + 77; ++i) data += static_cast<char>((i * 131 + i / 251) & 0xff);
  for (bool outbound : {true, false}) {
    SCOPED_TRACE(outbound ? "towards the box" : "from the box");
    net::Conn& from = outbound ? *local.a : *remote.b;
    net::Conn& to = outbound ? *remote.b : *local.a;
    auto sending = std::async(std::launch::async, [&] {
      size_t at = 0;
      for (size_t n : {size_t{1}, kFirstCopyChunk - 1, kFirstCopyChunk, kFirstCopyChunk + 1, 3 * kFirstCopyChunk,
                       kCopyChunk, kCopyChunk + 5})
        if (at < data.size()) {
          n = std::min(n, data.size() - at);
          EXPECT_TRUE(from.write(std::string_view(data).substr(at, n)).ok());
          at += n;
        }
      EXPECT_TRUE(from.write(std::string_view(data).substr(at)).ok());
    });
    EXPECT_EQ(readN(to, data.size()), data);
    sending.get();
  }
  local.a->close();
  remote.b->close();
  EXPECT_TRUE(copying.get().ok());
}

// A print job: the client sends everything and ends its sending side, the
// box answers after it has read the job's end; the answer reaches the
// client, in both orders of who ends first.
TEST(IoCopyDual, AnEndEndsOnlyItsDirectionAndTheAnswerAfterItArrives) {
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "the client ends first" : "the box ends first");
    Pair local = tcpPair();
    Pair remote = tcpPair();
    auto copying = std::async(std::launch::async, [&] { return ioCopyDual(local.b, remote.a, nullptr, nullptr); });
    const std::string job(1 << 20, 'j');
    if (clientFirst) {
      auto sending = std::async(std::launch::async, [&] {
        EXPECT_TRUE(local.a->write(job).ok());
        EXPECT_TRUE(local.a->closeWrite().ok());
      });
      EXPECT_EQ(readN(*remote.b, job.size()), job);
      EXPECT_TRUE(readsEnd(*remote.b));
      sending.get();
      ASSERT_TRUE(remote.b->write("status").ok());
      ASSERT_TRUE(remote.b->closeWrite().ok());
      EXPECT_EQ(readN(*local.a, 6), "status");
      EXPECT_TRUE(readsEnd(*local.a));
    } else {
      ASSERT_TRUE(remote.b->write("hello").ok());
      ASSERT_TRUE(remote.b->closeWrite().ok());
      EXPECT_EQ(readN(*local.a, 5), "hello");
      EXPECT_TRUE(readsEnd(*local.a));
      auto sending = std::async(std::launch::async, [&] {
        EXPECT_TRUE(local.a->write(job).ok());
        EXPECT_TRUE(local.a->closeWrite().ok());
      });
      EXPECT_EQ(readN(*remote.b, job.size()), job);
      EXPECT_TRUE(readsEnd(*remote.b));
      sending.get();
    }
    EXPECT_TRUE(copying.get().ok());
  }
}

TEST(IoCopyDual, AfterOneEndTheOtherDirectionIsCutOnceItIdlesButAQuietConnectionIsNot) {
  SetHalfOpenIdleForTest(std::chrono::milliseconds(300));
  Pair local = tcpPair();
  Pair remote = tcpPair();
  auto copying = std::async(std::launch::async, [&] { return ioCopyDual(local.b, remote.a, nullptr, nullptr); });
  // Quiet for longer than the limit with both directions open: still carried.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  ASSERT_TRUE(local.a->write("still here").ok());
  EXPECT_EQ(readN(*remote.b, 10), "still here");
  // The client ends; the box neither answers nor ends: both sides are
  // closed once the box's direction has idled, and that is no fault.
  ASSERT_TRUE(local.a->closeWrite().ok());
  EXPECT_TRUE(readsEnd(*remote.b));
  EXPECT_TRUE(copying.get().ok());
  EXPECT_TRUE(readsEnd(*local.a));
  SetHalfOpenIdleForTest(kHalfOpenIdle);
}

TEST(IoCopyDual, WithoutAThreadForTheInboundCopyBothSidesAreClosed) {
  Pair local = tcpPair();
  Pair remote = tcpPair();
  RefuseForwardTasksForTest(true);
  Error err = ioCopyDual(local.b, remote.a, nullptr, nullptr);
  RefuseForwardTasksForTest(false);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(readsEnd(*local.a));
  EXPECT_TRUE(readsEnd(*remote.b));
}

TEST(IoCopyDual, AResetByTheBoxIsReportedAsTheInboundFaultWithItsKind) {
  Pair local = tcpPair();
  // The box side is a raw socket so it can end with a reset (linger 0).
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string host;
  int port = 0;
  ASSERT_TRUE(net::SplitHostPort(l.value->addr(), host, port));
  int box = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(box, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto agentSide = l.value->accept();
  ASSERT_TRUE(agentSide.ok());

  auto copying = std::async(std::launch::async, [&] { return ioCopyDual(local.b, agentSide.value, nullptr, nullptr); });
  linger lg{1, 0};
  ::setsockopt(box, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(box);
  EXPECT_TRUE(readsEnd(*local.a));
  Error err = copying.get();
  // Either direction may see the reset first; it is reported with its kind.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(ErrorKind::Reset)) << err.text();
  EXPECT_TRUE(err.text().rfind("c1Error ", 0) == 0 || err.text().rfind("c2Error ", 0) == 0) << err.text();
}

TEST(IoCopyDual, ALimiterFaultStopsTheCopyWithThatError) {
  struct Refusing : Limiter {
    Error WaitN(size_t) override { return Error("rate: Wait(n=5) exceeds limiter's burst 1"); }
  } limiter;
  Pair local = tcpPair();
  Pair remote = tcpPair();
  auto copying = std::async(std::launch::async, [&] { return ioCopyDual(local.b, remote.a, &limiter, nullptr); });
  ASSERT_TRUE(local.a->write("hello").ok());
  EXPECT_EQ(copying.get().text(), "c1Error rate: Wait(n=5) exceeds limiter's burst 1");
}

TEST(FormatBytes, UsesBinaryUnitsWithTwoDecimals) {
  struct Row {
    uint64_t n;
    const char* text;
  };
  const Row rows[] = {{0, "0B"},          {1023, "1023B"},          {1024, "1.00KB"},
                      {1536, "1.50KB"},   {1048576, "1.00MB"},      {1073741823, "1024.00MB"},
                      {1073741824, "1.00GB"}, {5368709120ull, "5.00GB"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(FormatBytes(r.n), r.text);
  }
}

}  // namespace
}  // namespace tessaly::agent
