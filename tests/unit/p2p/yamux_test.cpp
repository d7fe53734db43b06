// The multiplexer against itself over a socketpair, and against a raw peer
// that writes frames by hand to reach the protocol's edges.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "p2p/yamux.h"
#include "p2p/yamux_frame.h"
#include "support/pushing_conn.h"
#include "support/socket_conn.h"

namespace tessaly::p2p::yamux {
namespace {

using namespace std::chrono_literals;

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Reads until end of stream or error; the error is returned beside the bytes.
std::pair<std::string, Error> ReadAll(net::Conn& c) {
  std::string out;
  char buf[7000];
  for (;;) {
    auto r = c.read(buf, sizeof buf);
    if (r.err) return {out, r.err};
    out.append(buf, r.value);
  }
}

std::string ReadExactly(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.read(out.data() + got, n - got);
    if (r.err) break;
    got += r.value;
  }
  out.resize(got);
  return out;
}

struct Pair {
  std::shared_ptr<Session> server, client;
};

Pair MakePair(const Config& cfg = {}) {
  auto [a, b] = testsupport::SocketPair();
  return {Session::Server(a, cfg), Session::Client(b, cfg)};
}

// The server side takes its bytes pushed in pieces of `cut` bytes.
Pair MakePushedPair(size_t cut) {
  auto [a, b] = testsupport::SocketPair();
  return {Session::Server(std::make_shared<testsupport::PushingConn>(a, cut)), Session::Client(b)};
}

TEST(Yamux, StreamIdsFollowTheRole) {
  auto p = MakePair();
  auto s1 = p.server->open(), s2 = p.server->open(), c1 = p.client->open();
  ASSERT_TRUE(s1.ok() && s2.ok() && c1.ok());
  EXPECT_EQ(s1.value->id(), 2u);
  EXPECT_EQ(s2.value->id(), 4u);
  EXPECT_EQ(c1.value->id(), 1u);
}

// Pushed bytes cut anywhere (inside a header, a payload, across frames) make
// the same frames as read ones; 0: read by the session's own task.
class YamuxCuts : public ::testing::TestWithParam<size_t> {};
INSTANTIATE_TEST_SUITE_P(Yamux, YamuxCuts, ::testing::Values(0, 1, 5, 12, 13, 4096, 70000));

TEST_P(YamuxCuts, BulkBothWaysFarBeyondTheWindow) {
  auto p = GetParam() ? MakePushedPair(GetParam()) : MakePair();
  auto mine = p.server->open();
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(mine.value->write("x").ok());  // the peer learns of the stream
  auto theirs = p.client->accept();
  ASSERT_TRUE(theirs.ok());
  ASSERT_EQ(ReadExactly(*theirs.value, 1), "x");

  // Tiny pieces cost a system call each: less data, still beyond the window.
  const size_t scale = GetParam() && GetParam() < 64 ? 8 : 1;
  const std::string up = Pattern(3 * 1024 * 1024 / scale + 17, 1), down = Pattern(2 * 1024 * 1024 / scale + 5, 2);
  std::string gotUp, gotDown;
  std::thread t([&] {
    gotUp = ReadExactly(*theirs.value, up.size());
    EXPECT_TRUE(theirs.value->write(down).ok());
  });
  std::thread r([&] { gotDown = ReadExactly(*mine.value, down.size()); });
  EXPECT_TRUE(mine.value->write(up).ok());
  t.join();
  r.join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
}

TEST(Yamux, HalfCloseEndsOneDirectionOnly) {
  auto p = MakePair();
  auto mine = p.server->open();
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(mine.value->write("request").ok());
  ASSERT_TRUE(mine.value->closeWrite().ok());
  EXPECT_TRUE(mine.value->write("more").err.is(ErrorKind::Closed));

  auto theirs = p.client->accept();
  ASSERT_TRUE(theirs.ok());
  auto [req, end] = ReadAll(*theirs.value);
  EXPECT_EQ(req, "request");
  EXPECT_TRUE(end.is(ErrorKind::EndOfStream)) << end.text();
  ASSERT_TRUE(theirs.value->write("answer").ok());
  ASSERT_TRUE(theirs.value->closeWrite().ok());

  auto [ans, end2] = ReadAll(*mine.value);
  EXPECT_EQ(ans, "answer");
  EXPECT_TRUE(end2.is(ErrorKind::EndOfStream));
  mine.value->close();
  theirs.value->close();
  EXPECT_EQ(p.server->numStreams(), 0u);
}

TEST(Yamux, BlockedReadEndsByKind) {
  struct Case {
    const char* name;
    std::function<void(Stream&, Session&)> end;
    ErrorKind want;
  };
  const Case cases[] = {
      {"deadline", [](Stream& s, Session&) { s.setReadDeadline(net::Clock::now() + 50ms); }, ErrorKind::Timeout},
      {"close from another task", [](Stream& s, Session&) { s.close(); }, ErrorKind::Closed},
      {"session closed", [](Stream&, Session& m) { m.close(); }, ErrorKind::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakePair();
    auto mine = p.server->open();
    ASSERT_TRUE(mine.ok());
    Error got;
    std::thread reader([&] {
      char b[16];
      got = mine.value->read(b, sizeof b).err;
    });
    std::this_thread::sleep_for(20ms);  // let the reader block (the outcome is the same either way)
    c.end(*mine.value, *p.server);
    reader.join();
    EXPECT_TRUE(got.is(c.want)) << got.text();
  }
}

TEST(Yamux, WriterStopsAtThePeersWindowAndResumes) {
  auto p = MakePair();
  auto mine = p.server->open();
  ASSERT_TRUE(mine.ok());
  const std::string data = Pattern(kInitialWindow + 100'000, 3);
  mine.value->setWriteDeadline(net::Clock::now() + 300ms);
  auto w = mine.value->write(data);
  EXPECT_TRUE(w.err.is(ErrorKind::Timeout)) << w.err.text();
  EXPECT_EQ(w.value, kInitialWindow);

  auto theirs = p.client->accept();
  ASSERT_TRUE(theirs.ok());
  mine.value->setWriteDeadline(std::nullopt);
  std::string got;
  std::thread r([&] { got = ReadExactly(*theirs.value, data.size()); });
  EXPECT_TRUE(mine.value->write(std::string_view(data).substr(w.value)).ok());
  r.join();
  EXPECT_TRUE(got == data);
}

TEST(Yamux, PingBothWays) {
  auto p = MakePair();
  EXPECT_TRUE(p.server->ping().ok());
  EXPECT_TRUE(p.client->ping().ok());
  p.client->close();
  EXPECT_FALSE(p.server->ping().ok());
}

TEST(Yamux, SessionCloseEndsStreamsAndOpens) {
  auto p = MakePair();
  auto mine = p.server->open();
  ASSERT_TRUE(mine.ok());
  p.client->close();
  // The server notices the peer's end and shuts down.
  EXPECT_FALSE(p.server->accept().ok());
  EXPECT_TRUE(p.server->isClosed());
  EXPECT_FALSE(p.server->open().ok());
  EXPECT_FALSE(mine.value->write("x").ok());
  char b[4];
  EXPECT_TRUE(mine.value->read(b, 4).err.is(ErrorKind::Closed));
}

// A peer that speaks frames by hand.
class RawPeer {
 public:
  explicit RawPeer(net::ConnPtr c) : c_(std::move(c)) {}
  void send(FrameType t, uint16_t flags, uint32_t id, uint32_t len, const std::string& payload = "") {
    Header h{kProtocolVersion, static_cast<uint8_t>(t), flags, id, len};
    sendRaw(EncodeHeader(h) + payload);
  }
  void sendRaw(const std::string& bytes) { ASSERT_TRUE(c_->write(bytes).ok()); }
  // The next frame (payload skipped), or nothing at the connection's end.
  std::optional<Header> next() {
    std::string raw = ReadExactly(*c_, kHeaderSize);
    if (raw.size() < kHeaderSize) return std::nullopt;
    Header h = DecodeHeader(reinterpret_cast<const unsigned char*>(raw.data()));
    if (h.type == static_cast<uint8_t>(FrameType::Data)) ReadExactly(*c_, h.length);
    return h;
  }
  // Returns once the session has taken in every frame sent before: its
  // answer to our ping is queued after them.
  void sync() {
    const uint32_t token = 0x5eed + syncs_++;
    send(FrameType::Ping, kFlagSyn, 0, token);
    until([&](const Header& h) { return h.type == static_cast<uint8_t>(FrameType::Ping) && h.length == token; });
  }
  // Frames until one matches, or nothing at the connection's end.
  std::optional<Header> until(const std::function<bool(const Header&)>& want) {
    while (auto h = next()) {
      if (want(*h)) return h;
    }
    return std::nullopt;
  }

 private:
  net::ConnPtr c_;
  uint32_t syncs_ = 0;
};

struct RawPair {
  std::shared_ptr<Session> server;
  RawPeer peer;
};

// cut > 0: the session takes its bytes pushed in pieces of that size.
RawPair MakeRaw(const Config& cfg = {}, size_t cut = 0) {
  auto [a, b] = testsupport::SocketPair();
  net::ConnPtr mine = a;
  if (cut) mine = std::make_shared<testsupport::PushingConn>(a, cut);
  return {Session::Server(mine, cfg), RawPeer(b)};
}

bool IsWindowUpdate(const Header& h, uint32_t id, uint16_t flag) {
  return h.type == static_cast<uint8_t>(FrameType::WindowUpdate) && h.streamId == id && (h.flags & flag);
}

TEST(Yamux, ProtocolFaultsEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> fault;
  };
  const Case cases[] = {
      {"bad version", [](RawPeer& p) { p.sendRaw(std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)); }},
      {"unknown type", [](RawPeer& p) { p.send(static_cast<FrameType>(9), 0, 1, 0); }},
      {"stream id of our own parity", [](RawPeer& p) { p.send(FrameType::WindowUpdate, kFlagSyn, 2, 0); }},
      {"duplicate stream",
       [](RawPeer& p) {
         p.send(FrameType::WindowUpdate, kFlagSyn, 1, 0);
         p.send(FrameType::WindowUpdate, kFlagSyn, 1, 0);
       }},
      {"data beyond the window",
       [](RawPeer& p) {
         p.send(FrameType::WindowUpdate, kFlagSyn, 1, 0);
         p.send(FrameType::Data, 0, 1, 200'000, std::string(200'000, 'a'));
         p.send(FrameType::Data, 0, 1, 100'000, std::string(100'000, 'b'));
       }},
  };
  for (const auto& c : cases) for (size_t cut : {0, 1, 13}) {
    SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(cut));
    auto r = MakeRaw({}, cut);
    c.fault(r.peer);
    std::vector<StreamPtr> held;  // a dropped stream would be closed and its data discarded
    for (auto s = r.server->accept(); s.ok(); s = r.server->accept()) held.push_back(s.value);
    EXPECT_TRUE(r.server->isClosed());
    auto goAway = r.peer.until([](const Header& h) { return h.type == static_cast<uint8_t>(FrameType::GoAway); });
    ASSERT_TRUE(goAway.has_value());
    EXPECT_EQ(goAway->length, kGoAwayProtocolError);
  }
}

// Our close is an end of stream to the peer, never a reset: whatever the
// peer sent before or sends after it is dropped here, and its window goes
// back at once so the peer can finish and close its side.
TEST(Yamux, ClosingSendsFinAndGivesBackTheWindowOfWhatItDrops) {
  struct Case {
    const char* name;
    std::string unreadBeforeClose;
    std::string dataAfterClose;
  };
  const Case cases[] = {
      {"clean close", "", ""},
      {"unread data", "hello", ""},
      {"data after close", "", "abc"},
      {"a window's worth after close", "", std::string(kInitialWindow, 'w')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRaw();
    r.peer.send(FrameType::WindowUpdate, kFlagSyn, 1, 0);
    if (!c.unreadBeforeClose.empty())
      r.peer.send(FrameType::Data, 0, 1, static_cast<uint32_t>(c.unreadBeforeClose.size()), c.unreadBeforeClose);
    auto s = r.server->accept();
    ASSERT_TRUE(s.ok());
    r.peer.sync();  // everything sent so far has been taken in
    s.value->close();
    auto h = r.peer.until([](const Header& f) { return IsWindowUpdate(f, 1, kFlagFin | kFlagRst); });
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->flags & (kFlagFin | kFlagRst), kFlagFin);
    EXPECT_EQ(h->length, c.unreadBeforeClose.size());  // the dropped bytes' window
    if (!c.dataAfterClose.empty()) {
      // Twice the window: only the window handed back lets the second half in.
      for (int round = 0; round < 2; ++round) {
        r.peer.send(FrameType::Data, 0, 1, static_cast<uint32_t>(c.dataAfterClose.size()), c.dataAfterClose);
        uint64_t granted = 0;
        while (granted < c.dataAfterClose.size()) {
          auto g = r.peer.until([](const Header& f) { return f.streamId == 1; });
          ASSERT_TRUE(g.has_value());
          ASSERT_EQ(g->flags & kFlagRst, 0) << "reset after close";
          granted += g->length;
        }
        EXPECT_EQ(granted, c.dataAfterClose.size());
      }
    }
    EXPECT_EQ(r.server->numStreams(), 1u);  // known until the peer closes too
    r.peer.send(FrameType::WindowUpdate, kFlagFin, 1, 0);
    r.peer.sync();
    EXPECT_EQ(r.server->numStreams(), 0u);
  }
}

TEST(Yamux, AClosedStreamThePeerNeverEndsIsResetAtTheCloseTimeout) {
  Config cfg;
  cfg.streamCloseTimeout = 10ms;
  auto r = MakeRaw(cfg);
  r.peer.send(FrameType::WindowUpdate, kFlagSyn, 1, 0);
  auto s = r.server->accept();
  ASSERT_TRUE(s.ok());
  s.value->close();
  auto fin = r.peer.until([](const Header& f) { return IsWindowUpdate(f, 1, kFlagFin | kFlagRst); });
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->flags & (kFlagFin | kFlagRst), kFlagFin);
  EXPECT_TRUE(r.peer.until([](const Header& f) { return IsWindowUpdate(f, 1, kFlagRst); }));
  r.peer.sync();
  EXPECT_EQ(r.server->numStreams(), 0u);
}

TEST(Yamux, AHalfClosedStreamKeepsReadingUntilThePeerEnds) {
  // The close time-out is for streams closed both ways: one still being
  // read is the application's to end, however long its peer takes.
  Config cfg;
  cfg.streamCloseTimeout = 10ms;
  auto r = MakeRaw(cfg);
  r.peer.send(FrameType::WindowUpdate, kFlagSyn, 1, 0);
  auto s = r.server->accept();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.value->closeWrite().ok());
  ASSERT_TRUE(r.peer.until([](const Header& f) { return IsWindowUpdate(f, 1, kFlagFin); }));
  // Past a housekeeping round (one a second), the stream still reads.
  std::this_thread::sleep_for(1200ms);
  r.peer.sync();
  r.peer.send(FrameType::Data, kFlagFin, 1, 6, "status");
  auto [got, end] = ReadAll(*s.value);
  EXPECT_EQ(got, "status");
  EXPECT_TRUE(end.is(ErrorKind::EndOfStream)) << end.text();
}

// Opening a stream and pinging are bounded for a peer that has gone silent.
TEST(Yamux, OpenAcknowledgementAndPingHaveDeadlines) {
  auto r = MakeRaw();
  auto s = r.server->open();
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s.value->waitEstablished(net::Clock::now() + 50ms).is(ErrorKind::Timeout));
  EXPECT_TRUE(r.server->ping(50ms).err.is(ErrorKind::Timeout));
  EXPECT_TRUE(s.value->waitReadable(net::Clock::now() + 50ms).is(ErrorKind::Timeout));
  EXPECT_FALSE(r.server->isClosed());  // a missed deadline is the caller's to judge

  // The peer takes the stream up and answers: each wait ends.
  r.peer.send(FrameType::WindowUpdate, kFlagAck, s.value->id(), 0);
  EXPECT_TRUE(s.value->waitEstablished(std::nullopt).ok());
  r.peer.send(FrameType::Data, 0, s.value->id(), 2, "ok");
  EXPECT_TRUE(s.value->waitReadable(std::nullopt).ok());
  EXPECT_EQ(ReadExactly(*s.value, 2), "ok");
}

TEST(Yamux, BacklogOverflowResetsTheNewStream) {
  Config cfg;
  cfg.acceptBacklog = 2;
  auto r = MakeRaw(cfg);
  for (uint32_t id : {1u, 3u, 5u}) r.peer.send(FrameType::WindowUpdate, kFlagSyn, id, 0);
  EXPECT_TRUE(r.peer.until([](const Header& h) { return IsWindowUpdate(h, 5, kFlagRst); }));
  EXPECT_EQ(r.server->accept().value->id(), 1u);
  EXPECT_EQ(r.server->accept().value->id(), 3u);
}

TEST(Yamux, PeerResetAndGoAway) {
  auto r = MakeRaw();
  auto s = r.server->open();
  ASSERT_TRUE(s.ok());
  r.peer.send(FrameType::WindowUpdate, kFlagAck | kFlagRst, s.value->id(), 0);
  char b[4];
  EXPECT_TRUE(s.value->read(b, 4).err.is(ErrorKind::Reset));
  EXPECT_TRUE(s.value->write("x").err.is(ErrorKind::Reset));

  r.peer.send(FrameType::GoAway, 0, 0, kGoAwayNormal);
  r.peer.sync();
  auto o = r.server->open();
  EXPECT_EQ(o.err.text(), "remote end is not accepting connections");
  EXPECT_FALSE(r.server->isClosed());
}

TEST(Yamux, UnansweredPingsEndTheSession) {
  Config cfg;
  cfg.keepAliveInterval = 20ms;
  cfg.connectionWriteTimeout = 100ms;
  auto r = MakeRaw(cfg);
  EXPECT_TRUE(r.server->ping().err.is(ErrorKind::Timeout));
  // The keep-alive gives up the same way and shuts the session down.
  EXPECT_FALSE(r.server->accept().ok());
  EXPECT_TRUE(r.server->isClosed());
}

}  // namespace
}  // namespace tessaly::p2p::yamux

namespace tessaly::p2p::yamux {
namespace {

// Our grant to the peer grows (doubling, up to maxReceiveWindow) only when
// half a window is read within four round trips of the session's pings:
// here the peer answers our ping after 200 ms, so a reader that keeps up
// uses its window far faster than that. Without a measured round trip, or
// without a ceiling, the grant stays at 256 KiB.
TEST(Yamux, OurGrantGrowsOnlyWhenAWindowGoesByWithinFourRoundTrips) {
  struct Case {
    const char* name;
    bool ping;
    uint32_t ceiling;
    uint64_t atLeast, atMost;  // the peer's largest credit
  };
  const Case cases[] = {
      {"measured round trip, 1 MiB ceiling", true, 1 << 20, 256 * 1024 + 1, 1 << 20},
      {"no round trip measured", false, 1 << 20, 0, 256 * 1024},
      {"no ceiling", true, 0, 0, 256 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.maxReceiveWindow = c.ceiling;
    auto r = MakeRaw(cfg);
    if (c.ping) {
      std::thread pinger([&] { EXPECT_TRUE(r.server->ping().ok()); });
      auto ping = r.peer.until([](const Header& h) { return h.type == static_cast<uint8_t>(FrameType::Ping); });
      ASSERT_TRUE(ping.has_value());
      std::this_thread::sleep_for(200ms);
      r.peer.send(FrameType::Ping, kFlagAck, 0, ping->length);
      pinger.join();
    }
    const size_t total = 6 << 20;
    r.peer.send(FrameType::WindowUpdate, kFlagSyn, 1, 0);
    std::thread reader([&] {
      auto s = r.server->accept();
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(ReadExactly(*s.value, total).size(), total);
      s.value->close();
    });
    uint64_t credit = kInitialWindow, largest = credit;
    size_t sent = 0;
    while (sent < total) {
      while (credit > 0 && sent < total) {
        const size_t k = std::min<size_t>({credit, 64 * 1024, total - sent});
        r.peer.send(FrameType::Data, 0, 1, static_cast<uint32_t>(k), std::string(k, 'd'));
        credit -= k;
        sent += k;
      }
      if (sent == total) break;
      auto update = r.peer.until([](const Header& h) {
        return h.type == static_cast<uint8_t>(FrameType::WindowUpdate) && h.streamId == 1 && h.length > 0;
      });
      ASSERT_TRUE(update.has_value());
      credit += update->length;
      largest = std::max(largest, credit);
    }
    reader.join();
    EXPECT_GE(largest, c.atLeast);
    EXPECT_LE(largest, c.atMost);
  }
}

}  // namespace
}  // namespace tessaly::p2p::yamux
