// Many forwarded connections at once through one port mapping of the agent
// (a `tessaly call` process) and the testbed broker, for a while, with random
// sizes and random early closes by either end. Afterwards the agent must hold
// no more descriptors than before and no more memory than before plus a small
// allowance.
//
// TESSALY_LOAD_CONNS, TESSALY_LOAD_SECONDS (per round) and TESSALY_LOAD_ROUNDS
// size the run (default: the short run of the test suite); scripts/load.sh
// runs the long one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "core/task.h"
#include "net/tcp.h"
#include "support/agent_peers.h"
#include "support/call_session.h"
#include "support/proc_usage.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessaly::Json;
namespace net = tessaly::net;

constexpr const char* kBrokerIp = "127.0.0.62";
constexpr size_t kMaxSize = 64 * 1024;
constexpr size_t kChunk = 16 * 1024;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// What every connection of a run adds up to.
struct Tally {
  std::atomic<long> done{0}, normal{0}, clientCut{0}, boxCut{0};
  std::atomic<long long> bytesUp{0}, bytesDown{0};
  std::atomic<long> dialFailed{0}, lost{0}, corrupted{0};
};

// The box port. Each connection starts with a mode byte and a 4-byte count:
// 'E' echoes until the end, 'C' echoes that many bytes and then hangs up.
class LoadBox {
 public:
  LoadBox() {
    auto l = net::TcpListener::Listen("127.0.0.1:0");
    if (!l.ok()) return;
    listener_ = l.value;
    thread_ = std::thread([l = listener_] {
      for (auto c = l->accept(); c.ok(); c = l->accept()) tessaly::goTask("load box", [c = c.value] { serve(c); });
    });
  }
  ~LoadBox() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_ ? listener_->port() : 0; }

 private:
  static void serve(const net::ConnPtr& c) {
    c->setReadDeadline(net::deadlineIn(120s));
    char head[5];
    size_t got = 0;
    while (got < sizeof head) {
      auto r = c->read(head + got, sizeof head - got);
      if (!r.ok()) {
        c->close();
        return;
      }
      got += r.value;
    }
    uint32_t cut = 0;
    std::memcpy(&cut, head + 1, 4);
    const bool cutting = head[0] == 'C';
    std::vector<char> buf(kChunk);
    size_t echoed = 0;
    for (;;) {
      size_t want = buf.size();
      if (cutting) want = std::min<size_t>(want, cut - echoed);
      if (want == 0) break;
      auto r = c->read(buf.data(), want);
      if (r.value > 0 && !c->write(std::string_view(buf.data(), r.value)).ok()) break;
      echoed += r.value;
      if (r.err) break;
    }
    c->close();
  }

  net::TcpListenerPtr listener_;
  std::thread thread_;
};

// A client connection as plain sockets, so that it can also end with a reset.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{30, 0};  // no read, write or connect waits longer
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { close(false); }
  bool ok() const { return fd_ >= 0; }
  bool sendAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Bytes read, 0 at the end of the stream, -1 on an error.
  ssize_t recvSome(char* p, size_t n) { return ::recv(fd_, p, n, 0); }
  void close(bool reset) {
    if (fd_ < 0) return;
    if (reset) {
      linger lg{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One client slot: connections one after another until the end time, each
// of a random size and kind.
void runSlot(int port, Clock::time_point end, unsigned seed, Tally& t) {
  std::mt19937 rng(seed);
  std::vector<char> buf(kChunk);
  while (Clock::now() < end) {
    Client c(port);
    if (!c.ok()) {
      ++t.dialFailed;
      std::this_thread::sleep_for(50ms);
      continue;
    }
    const size_t size = 1 + rng() % kMaxSize;
    const unsigned kind = rng() % 10;  // 0-5 whole, 6-7 the client hangs up, 8-9 the box does
    const bool clientCuts = kind == 6 || kind == 7, boxCuts = kind >= 8;
    const size_t stopAt = clientCuts || boxCuts ? rng() % size : size;
    std::string payload(size, '\0');
    for (auto& ch : payload) ch = static_cast<char>(rng());
    char head[5] = {boxCuts ? 'C' : 'E'};
    const uint32_t cut = static_cast<uint32_t>(stopAt);
    std::memcpy(head + 1, &cut, 4);

    bool ok = c.sendAll(head, sizeof head);
    size_t sent = 0, back = 0;
    bool ended = false, intact = true;
    while (ok && !ended && sent < size && !(clientCuts && sent >= stopAt)) {
      const size_t n = std::min(kChunk, size - sent);
      if (!c.sendAll(payload.data() + sent, n)) break;
      sent += n;
      // Each chunk comes back before the next goes, unless the box hangs up.
      while (back < sent) {
        ssize_t r = c.recvSome(buf.data(), std::min(buf.size(), sent - back));
        if (r <= 0) {
          ended = true;
          break;
        }
        if (std::memcmp(buf.data(), payload.data() + back, static_cast<size_t>(r)) != 0) intact = false;
        back += static_cast<size_t>(r);
      }
    }
    // A client that hangs up does so half the time with a reset.
    c.close(clientCuts && rng() % 2 == 0);

    t.bytesUp += static_cast<long long>(sent);
    t.bytesDown += static_cast<long long>(back);
    if (!intact) ++t.corrupted;
    if (clientCuts) {
      ++t.clientCut;
    } else if (boxCuts) {
      // What the box echoed before it hung up comes back, unless its hang-up
      // with bytes unread became a reset that overtook them: never more.
      if (back > stopAt) ++t.corrupted;
      ++t.boxCut;
    } else {
      if (back != size) ++t.lost;
      ++t.normal;
    }
    ++t.done;
  }
}

void runLoad(int port, int slots, std::chrono::seconds length, Tally& t) {
  const auto end = Clock::now() + length;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i) threads.emplace_back(runSlot, port, end, 1000u + static_cast<unsigned>(i), std::ref(t));
  for (auto& th : threads) th.join();
}

// The agent's soft open-file limit as /proc shows it.
std::string openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Max open files", 0) == 0) return line;
  return "";
}

// The window in which threads and descriptors of ended connections are let go.
bool settles(pid_t pid, int fdsBefore) {
  return testsupport::WaitUntil([&] { return testsupport::OpenFdCount(pid) <= fdsBefore; }, 60s);
}

TEST(AgentLoad, ManyConnectionsWithEarlyClosesLeaveNoDescriptorsOrMemoryBehind) {
  const int conns = envInt("TESSALY_LOAD_CONNS", 200);
  const int seconds = envInt("TESSALY_LOAD_SECONDS", 10);
  const int rounds = std::max(2, envInt("TESSALY_LOAD_ROUNDS", 2));

  // This process holds both ends of every connection; the agent starts
  // with the usual small soft limit and must lift it itself.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < static_cast<rlim_t>(4 * conns + 256)) GTEST_SKIP() << "the open-file limit is too small here";
  rlimit small = own;
  small.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);

  agenttest::TestCerts certs("broker.test");
  ASSERT_TRUE(certs.ok());
  LoadBox box;
  ASSERT_GT(box.port(), 0);
  agenttest::HangUpPort web;
  ASSERT_TRUE(web.ok());
  agenttest::BrokerPeer broker(kBrokerIp, certs, {"--device", "load1:pw"});
  ASSERT_TRUE(broker.ok()) << broker.output();
  testsupport::TempDir dir;
  testsupport::CallSession s(dir.path(), agenttest::AgentSessionEnv(dir, certs, kBrokerIp));
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  const int localPort = agenttest::FreeLoopbackPort();
  ASSERT_EQ(s.call("setAgent", Json{{"deviceId", "load1"},
                                    {"deviceKey", "pw"},
                                    {"localIp", "127.0.0.1"},
                                    {"localPort", localPort},
                                    {"remotePort", box.port()}})["code"],
            0);
  ASSERT_EQ(s.call("startAgent", Json{{"deviceId", "load1"}})["code"], 0) << s.errors();
  const pid_t agent = s.pid();
  const std::string limits = openFileLimits(agent);
  std::printf("agent %s\n", limits.c_str());
  unsigned long long soft = 0, hard = 0;
  ASSERT_EQ(std::sscanf(limits.c_str(), "Max open files %llu %llu", &soft, &hard), 2) << limits;
  EXPECT_EQ(soft, hard) << "the agent did not lift its soft limit";

  const int fdsCold = testsupport::OpenFdCount(agent);
  const long rssCold = testsupport::ResidentKiB(agent);
  std::printf("agent before any load: %d descriptors, RSS %ld KiB\n", fdsCold, rssCold);
  // Rounds of the same load one after another. The first brings the
  // allocator's arenas and the C library's cache of thread stacks to what
  // this many connections at once need; they keep that memory for reuse.
  // After it, a round may add only a little: a leak would grow with every one.
  std::vector<int> fds;
  std::vector<long> rss;
  for (int round = 1; round <= rounds; ++round) {
    Tally t;
    const auto start = Clock::now();
    runLoad(localPort, conns, std::chrono::seconds(seconds), t);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(settles(agent, fdsCold)) << testsupport::OpenFdCount(agent) << " descriptors, " << fdsCold
                                         << " before any load";
    fds.push_back(testsupport::OpenFdCount(agent));
    rss.push_back(testsupport::ResidentKiB(agent));
    std::printf(
        "round %d: %d connections at once for %.1f s: %ld connections (%ld whole, %ld cut by the client, %ld cut "
        "by the box), %.1f MiB up, %.1f MiB down, %ld dials failed, %ld lost, %ld corrupted; afterwards the agent "
        "holds %d descriptors, RSS %ld KiB\n",
        round, conns, took, t.done.load(), t.normal.load(), t.clientCut.load(), t.boxCut.load(),
        static_cast<double>(t.bytesUp.load()) / 1048576.0, static_cast<double>(t.bytesDown.load()) / 1048576.0,
        t.dialFailed.load(), t.lost.load(), t.corrupted.load(), fds.back(), rss.back());
    std::fflush(stdout);
    EXPECT_GT(t.done.load(), conns);
    EXPECT_EQ(t.corrupted.load(), 0);
    EXPECT_EQ(t.lost.load(), 0);
    EXPECT_EQ(t.dialFailed.load(), 0);
    EXPECT_LE(fds.back(), fdsCold);
  }
  // Allowance after the first round: memory freed inside an arena returns
  // to the system only from the arena's top, and the cache of thread stacks
  // (up to 40 MiB) keeps whichever stacks the last threads used, touched as
  // deep as they went; so where the next round's blocks and stacks happen to
  // lie moves the resident figure by some MiB, more with more connections.
  const long slackKiB = 8 * 1024 + 8L * conns;
  EXPECT_LE(rss.back(), rss.front() + slackKiB) << "KiB after the last round, " << rss.front() << " after the first";

  // The agent still forwards after it all.
  EXPECT_EQ(s.call("agentState", Json{{"deviceId", "load1"}})["data"]["connState"], "started");
  EXPECT_EQ(s.call("stopAgent", Json{{"deviceId", "load1"}})["code"], 0);
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
