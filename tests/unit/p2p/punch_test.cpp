// Hole punching on loopback: both ends ours, or one end played by hand.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "net/udp_socket.h"
#include "p2p/punch.h"

namespace tessaly::p2p {
namespace {

using namespace std::chrono_literals;

// Loopback address text for a port, in the host:port form UDPPunch takes.
std::string Addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A hand-played peer: reads what the puncher sends, sends what it is told.
struct HandPeer {
  // Port 0 lets the system choose, and addr() reports the port it chose.
  std::shared_ptr<net::UdpSocket> sock = net::UdpSocket::Bind("127.0.0.1", 0).value;
  std::string addr() const { return sock->localAddr().toString(); }
  void send(const std::string& word, uint16_t to) { ASSERT_TRUE(sock->sendTo(word, "127.0.0.1", to).ok()); }
  // Waits up to 20 s for one datagram; a read error comes back as its text in angle brackets, so a
  // comparison shows the failure instead of a word.
  std::string next() {
    sock->setReadDeadline(net::UdpSocket::Clock::now() + 20s);
    auto d = sock->readFrom(64);
    return d.err ? "<" + d.err.text() + ">" : d.value.bytes;
  }
};

// Each end punches the other's address with its own as local, concurrently, so sends and answers
// cross; both calls must succeed.
TEST(Punch, BothEndsMeet) {
  const uint16_t a = PickValidUDPPort(), b = PickValidUDPPort();
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  auto ctx = Context::background();
  auto other = std::async(std::launch::async, [&] { return UDPPunch(ctx, Addr(b), Addr(a), 10s); });
  Error mine = UDPPunch(ctx, Addr(a), Addr(b), 10s);
  EXPECT_TRUE(mine.ok()) << mine.text();
  Error theirs = other.get();
  EXPECT_TRUE(theirs.ok()) << theirs.text();
}

TEST(Punch, ExchangeWithAHandPlayedPeer) {
  // Each script: what the peer sends after the first PUNCH, and what it must
  // then receive; the puncher must end with success.
  struct Step {
    std::string send;    // "" sends nothing
    std::string expect;  // "" expects nothing
    // Sent from a second socket at another port than the peer's.
    bool fromStranger = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"peer punches: ack, then ok ends it", {{"PUNCH", "ACK"}, {"OK", "OK"}}},
      {"peer acks: we answer ok and finish on its ok", {{"ACK", "OK"}, {"OK", "OK"}}},
      {"other words are ignored", {{"HELLO", ""}, {"PUNCH", "ACK"}, {"OK", "OK"}}},
      {"a stranger's ok does not end it", {{"OK", "", true}, {"PUNCH", "ACK"}, {"OK", "OK"}}},
  };
  // Each case gets a fresh peer, stranger and local port; the puncher runs on another task and its
  // first datagram must be PUNCH.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandPeer peer, stranger;
    const uint16_t mine = PickValidUDPPort();
    auto done = std::async(std::launch::async,
                           [&] { return UDPPunch(Context::background(), Addr(mine), peer.addr(), 20s); });
    ASSERT_EQ(peer.next(), "PUNCH");
    for (const auto& s : c.steps) {
      (s.fromStranger ? stranger : peer).send(s.send, mine);
      if (s.expect.empty()) continue;
      // Resent punches may arrive in between: skip them.
      std::string got;
      do {
        got = peer.next();
      } while (got == "PUNCH" && s.expect != "PUNCH");
      EXPECT_EQ(got, s.expect);
    }
    // get() waits for the puncher to finish once the script has run.
    Error e = done.get();
    EXPECT_TRUE(e.ok()) << e.text();
  }
}

TEST(Punch, EndsWithoutAPeer) {
  struct Case {
    const char* name;
    std::function<ContextPtr()> ctx;
    std::chrono::milliseconds timeout;
    std::string error;
    ErrorKind kind;
  };
  // The puncher's own time-out ends as a Generic "timeout"; the context cases give the context's
  // text and kind. Their 20 s time-outs leave the context to end first, at 300 ms or on the cancel
  // after 100 ms.
  const Case cases[] = {
      {"own time-out", [] { return Context::background(); }, 1200ms, "timeout", ErrorKind::Generic},
      {"context deadline", [] { return Context::withTimeout(Context::background(), 300ms); }, 20s,
       "context deadline exceeded", ErrorKind::Timeout},
      {"context cancelled",
       [] {
         auto c = Context::withCancel(Context::background());
         // The detached thread holds its own copy of the context pointer, so the context outlives
         // this lambda.
         std::thread([c] {
           std::this_thread::sleep_for(100ms);
           c->cancel();
         }).detach();
         return c;
       },
       20s, "context canceled", ErrorKind::Canceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandPeer silent;
    Error e = UDPPunch(c.ctx(), Addr(PickValidUDPPort()), silent.addr(), c.timeout);
    EXPECT_EQ(e.text(), c.error);
    EXPECT_TRUE(e.is(c.kind));
    // The silent peer saw the punch and, with time, its resends.
    EXPECT_EQ(silent.next(), "PUNCH");
  }
}

// With a context that has already ended, UDPPunch must send nothing; with a 700 ms deadline the
// first punch and a resend or two may go out, but none after the deadline.
TEST(Punch, SendsNothingOnceItsContextHasEnded) {
  struct Case {
    const char* name;
    std::function<ContextPtr()> ctx;
    bool firstPunch;  // whether the punch began before the end
  };
  const Case cases[] = {
      {"ended before the punch began", [] { return Context::withTimeout(Context::background(), 0ms); }, false},
      {"cancelled before the punch began",
       [] {
         auto c = Context::withCancel(Context::background());
         c->cancel();
         return c;
       },
       false},
      {"deadline during the punch", [] { return Context::withTimeout(Context::background(), 700ms); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandPeer silent;
    Error e = UDPPunch(c.ctx(), Addr(PickValidUDPPort()), silent.addr(), 20s);
    EXPECT_FALSE(e.ok());
    // Whatever was sent arrived before UDPPunch returned; then nothing more
    // comes within a resend period and a half.
    std::vector<std::string> got;
    for (;;) {
      silent.sock->setReadDeadline(net::UdpSocket::Clock::now() + 750ms);
      auto d = silent.sock->readFrom(64);
      if (d.err) break;
      got.push_back(d.value.bytes);
      // Ten datagrams is already far too many, so the loop stops there rather than read on.
      if (got.size() > 10) break;
    }
    if (c.firstPunch) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), "PUNCH");
      EXPECT_LE(got.size(), 3u) << "punches went on after the deadline";
    } else {
      // The message, and so got.front(), is evaluated only when the check fails, that is when got
      // is not empty.
      EXPECT_TRUE(got.empty()) << got.front();
    }
  }
}

TEST(Punch, RefusesBadAddresses) {
  for (const char* bad : {"127.0.0.1", "localhost:99", "127.0.0.1:99999", "127.0.0.1:"}) {
    EXPECT_FALSE(UDPPunch(Context::background(), "0.0.0.0:0", bad, 1s).ok()) << bad;
    EXPECT_FALSE(UDPPunch(Context::background(), bad, "127.0.0.1:9", 1s).ok()) << bad;
  }
}

}  // namespace
}  // namespace tessaly::p2p
