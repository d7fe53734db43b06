// The agent under faults, in this process against the testbed broker:
// print jobs that half-close keep their tail and their status answers,
// refused thread starts close a connection without hurting the mapping,
// and Stop during a slow set-up or amid a storm of Starts and Stops
// leaves states and listeners that hold.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/broker.h"
#include "agent/device.h"
#include "agent/io_copy.h"
#include "agent/p2p_negotiation.h"
#include "core/logger.h"
#include "integration/agent/agent_settings.h"
#include "net/tcp.h"
#include "p2p/quic_module_loader.h"
#include "p2p/tunnel_transport.h"
#include "support/agent_peers.h"
#include "support/p2p_peers.h"
#include "support/process.h"
#include "support/tcp_transport.h"

namespace tessaly::agent {
namespace {

using namespace std::chrono_literals;

// The password every test device is registered with at the broker, and which the agent uses for
// it.
constexpr const char* kPassword = "pw";
// Each print job is 4 << 20 = 4194304 bytes, and every count the box receives must equal that
// exactly.
constexpr size_t kJobBytes = 4u << 20;

// A printer's raw port: answers one status byte at once ('S') or only after
// the job's end ('E'), reads the job to its end and counts it.
class JobPort {
 public:
  // Listens on a free loopback port and serves each accepted connection on its own detached
  // thread. When Listen fails, port() stays 0, which the tests assert against.
  explicit JobPort(bool early) : early_(early) {
    auto l = net::TcpListener::Listen("127.0.0.1:0");
    if (!l.ok()) return;
    listener_ = l.value;
    thread_ = std::thread([this] {
      // The loop ends when accept fails, which the destructor causes by closing the listener.
      for (auto c = listener_->accept(); c.ok(); c = listener_->accept()) {
        std::thread([this, conn = c.value] { serve(conn); }).detach();
      }
    });
  }
  // The listener must be closed first; only then does the accept loop end, so that join can
  // return.
  ~JobPort() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_ ? listener_->port() : 0; }
  // Bytes each finished job brought, in the order they finished.
  std::vector<size_t> received() {
    // Returns a copy taken under the lock, since serve threads append while tests poll.
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // An early port writes S before reading anything. A late one writes E only after its read side
  // ends, so E reaches the client only if the path passes on the client's half-close and still
  // carries data back.
  void serve(const net::ConnPtr& c) {
    if (early_) c->write("S");
    size_t got = 0;
    char buf[65536];
    c->setReadDeadline(net::deadlineIn(60s));
    for (;;) {
      auto r = c->read(buf, sizeof buf);
      // Bytes from a read that also reports an error are counted before the loop stops. Reading
      // ends at the client's end of stream or at the 60-second deadline.
      got += r.value;
      if (r.err) break;
    }
    if (!early_) c->write("E");
    c->close();
    std::lock_guard lock(mu_);
    // The count is appended only after the connection is closed, so received().size() counts
    // finished jobs.
    received_.push_back(got);
  }

  bool early_;
  net::TcpListenerPtr listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<size_t> received_;
};

// Sends a job and ends its sending side (as CUPS's socket backend does),
// reading whatever comes back until the end; answers what came back.
std::string sendJob(int localPort, const std::string& job) {
  auto c = net::DialTcp("127.0.0.1:" + std::to_string(localPort), 5s);
  if (!c.ok()) return "dial failed: " + c.err.text();
  // Writing runs on another thread while this one reads, so an early status byte is taken in while
  // the 4 MiB job is still going out. closeWrite sends the end of stream only after the whole job
  // has been written.
  auto sending = std::async(std::launch::async, [&] {
    if (Error e = c.value->write(job).err) return e;
    return c.value->closeWrite();
  });
  c.value->setReadDeadline(net::deadlineIn(60s));
  // Reads until the peer ends the stream; end holds the error that stopped the read.
  auto [back, end] = agenttest::ReadUntilEnd(*c.value);
  // Waits for the sender before closing, so no write runs on a closed connection.
  Error sent = sending.get();
  c.value->close();
  if (sent) return "send failed: " + sent.text();
  // A clean answer is the bytes alone, such as S. Any other outcome carries text, so a comparison
  // with S or E fails and shows what happened.
  if (!end.is(ErrorKind::EndOfStream)) return back + " (ended with " + end.text() + ")";
  return back;
}

// Each test builds one broker through broker() and one device through device(). The fixture
// provides a temporary log, test TLS certificates for broker.test, a HangUpPort on the box check's
// port 80, and settings that point the agent at the broker.
class AgentFault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    ASSERT_TRUE(web_.ok());
    settings_.set("brokerCaFile", certs_.ca());
    settings_.set("brokerTlsServerName", "broker.test");
    ASSERT_TRUE(InitLogger(dir_.file("tessaly.log"), false).ok());
  }
  // Stops any device first, then undoes the thread refusal and the IP override, so a failed test
  // leaves neither behind for the next one.
  void TearDown() override {
    if (dev_) dev_->Stop(true);
    RefuseForwardTasksForTest(false);
    setWrapperIpOverride("");
  }
  // A broker on ip serving device `id`, and the agent pointed at it.
  void broker(const std::string& ip, const std::string& id, std::vector<std::string> args = {}) {
    // --device id:pw goes first, so the broker serves the device that device() later creates with
    // the same id and kPassword.
    args.insert(args.begin(), {"--device", id + ":" + kPassword});
    broker_ = std::make_unique<agenttest::BrokerPeer>(ip, certs_, args);
    ASSERT_TRUE(broker_->ok()) << broker_->output();
    // Points the agent at this broker's loopback address.
    setWrapperIpOverride(ip);
  }
  AgentDevice& device(const std::string& id, int remotePort) {
    // The old device is stopped before it is replaced, so only one device of the fixture runs at a
    // time.
    if (dev_) dev_->Stop(true);
    // The attempt callback only counts calls; the slow-dial test compares attempts_ before and
    // after Stop.
    dev_ = std::make_unique<AgentDevice>(id, kPassword, [this](AgentDevice&) { ++attempts_; });
    // Each device gets a fresh free loopback port for its local listener.
    localPort_ = agenttest::FreeLoopbackPort();
    dev_->Set("127.0.0.1", localPort_, remotePort);
    return *dev_;
  }
  std::string mapping() const { return "127.0.0.1:" + std::to_string(localPort_); }
  // The state of the first mapping in the device's list.
  StateT mappingState() const { return dev_->ProxyList().front()->GetState().first; }
  std::string log() const { return testsupport::ReadFile(dir_.file("tessaly.log")); }

  testsupport::TempDir dir_;
  agenttest::TestCerts certs_{"broker.test"};
  agenttest::HangUpPort web_;  // the box check's port 80
  agenttest::ScopedSettings settings_;
  std::unique_ptr<agenttest::BrokerPeer> broker_;
  std::unique_ptr<AgentDevice> dev_;
  int localPort_ = 0;
  std::atomic<int> attempts_{0};
};

// ---- half-closed print jobs ----

TEST_F(AgentFault, HalfClosedJobsArriveWholeAndTheirStatusAnswersReachTheClient) {
  // Each row pairs one broker variant with one box behaviour.
  struct Row {
    const char* name;
    const char* brokerIp;
    bool halfCloseBroker;
    bool early;  // the status byte comes before the job's end, else after it
  };
  // A relay that ends both directions at the first end (the default broker)
  // can only pass an answer sent before the job's end.
  const Row rows[] = {{"early answer, plain relay", "127.0.0.71", false, true},
                      {"early answer, half-closing relay", "127.0.0.72", true, true},
                      {"answer after the end, half-closing relay", "127.0.0.73", true, false}};
  // The same job bytes are used in every row and for all five sends.
  const std::string job = agenttest::RandomBytes(kJobBytes, 24);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh box for each row, so received() counts only this row's jobs.
    JobPort box(row.early);
    ASSERT_GT(box.port(), 0);
    std::vector<std::string> args;
    if (row.halfCloseBroker) args.push_back("--half-close");
    // Each row gets its own broker on its own loopback address.
    broker(row.brokerIp, "job1", args);
    AgentDevice& dev = device("job1", box.port());
    ASSERT_TRUE(dev.Start(false).ok()) << log();
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE("job " + std::to_string(i));
      // Over one running mapping, each of the five jobs must come back with S from an early box
      // and E from a late one.
      EXPECT_EQ(sendJob(localPort_, job), row.early ? "S" : "E");
    }
    // A job is counted at the box only after it closes the connection, which can be after sendJob
    // returns, so the count is polled.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return box.received().size() == 5; }, 30s));
    for (size_t n : box.received()) EXPECT_EQ(n, kJobBytes);
    // A relay that reset a connection shows up here even when all the bytes arrived.
    EXPECT_EQ(broker_->countLines("Connection reset"), 0) << broker_->output();
    EXPECT_EQ(mappingState(), "ok");
    EXPECT_EQ(dev.GetState().device, "ok");
    ASSERT_TRUE(dev.Stop(false).ok());
  }
}

TEST_F(AgentFault, CupsSocketBackendJobsThroughAMappingArriveWhole) {
  const std::string backend = "/usr/lib/cups/backend/socket";
  // Skips rather than fails where the CUPS socket backend is not installed.
  if (::access(backend.c_str(), X_OK) != 0) GTEST_SKIP() << backend << " is not installed";
  JobPort box(true);
  ASSERT_GT(box.port(), 0);
  broker("127.0.0.78", "cups1");
  AgentDevice& dev = device("cups1", box.port());
  ASSERT_TRUE(dev.Start(false).ok()) << log();
  const std::string file = dir_.file("job.prn");
  {
    std::ofstream out(file, std::ios::binary);
    out << agenttest::RandomBytes(kJobBytes, 631);
  }
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    testsupport::RunOptions opt;
    // The backend takes the mapping's address from DEVICE_URI.
    opt.env = {{"DEVICE_URI", "socket://" + mapping() + "/?snmp=false"}};
    opt.timeout = 60s;
    // The backend's arguments are the job id, user, title, copies, empty options and the file to
    // print.
    auto r = testsupport::RunProcess({backend, std::to_string(i), "user", "title", "1", "", file}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return box.received().size() == 3; }, 30s));
  for (size_t n : box.received()) EXPECT_EQ(n, kJobBytes);
}

// The same jobs over a P2P tunnel (QUIC, or the plain TCP test transport),
// with the status answer sent before the job's end: an answer after it
// would need the box's side of the tunnel to relay a half-close as well.
class AgentFaultTunnel : public ::testing::TestWithParam<std::string> {
 protected:
  // Starts a STUN server, a P2P box using the transport under test, and a broker that hands P2P
  // set-up to the box's control port, read from the box's output.
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    ASSERT_TRUE(web_.ok());
    ASSERT_TRUE(stun_.ok()) << stun_.output();
    tunnelBox_ = std::make_unique<p2ptest::P2PBoxPeer>(
        std::vector<std::string>{"--control", "127.0.0.1:0", "--stun", stun_.addr(), "--transport", GetParam()});
    ASSERT_TRUE(tunnelBox_->ok()) << tunnelBox_->output();
    broker_ = std::make_unique<agenttest::BrokerPeer>(
        "127.0.0.79", certs_,
        std::vector<std::string>{"--device", std::string("tjob1:") + kPassword, "--p2p-box",
                                 "127.0.0.1:" + std::to_string(tunnelBox_->portAfter("CONTROL PORT"))});
    ASSERT_TRUE(broker_->ok()) << broker_->output();
    settings_.set("brokerCaFile", certs_.ca());
    settings_.set("brokerTlsServerName", "broker.test");
    // Gives the agent the same STUN server the box uses.
    settings_.set("stunServers", Json::array({stun_.addr()}));
    setWrapperIpOverride("127.0.0.79");
    p2p::SetQuicModulePath(TESSALY_QUIC_MODULE);
    // With tcp, every tunnel the agent builds uses the plain TCP test transport instead of QUIC.
    if (GetParam() == "tcp") {
      p2p::SetTransportFactory([](const std::string& local, const std::string& remote) {
        return std::make_shared<testsupport::TcpTransport>(local, remote);
      });
    }
    ASSERT_TRUE(InitLogger(dir_.file("tessaly.log"), false).ok());
  }
  // Resets the transport factory, so a tcp run does not carry over into later tests.
  void TearDown() override {
    if (dev_) dev_->Stop(true);
    p2p::SetTransportFactory(nullptr);
    setWrapperIpOverride("");
  }
  std::string log() const { return testsupport::ReadFile(dir_.file("tessaly.log")); }

  testsupport::TempDir dir_;
  agenttest::TestCerts certs_{"broker.test"};
  agenttest::HangUpPort web_;
  p2ptest::StunPeer stun_;
  std::unique_ptr<p2ptest::P2PBoxPeer> tunnelBox_;
  std::unique_ptr<agenttest::BrokerPeer> broker_;
  agenttest::ScopedSettings settings_;
  std::unique_ptr<AgentDevice> dev_;
};

TEST_P(AgentFaultTunnel, HalfClosedJobsArriveWholeWithTheirEarlyStatusAnswers) {
  const std::string job = agenttest::RandomBytes(kJobBytes, 25);
  JobPort box(true);
  ASSERT_GT(box.port(), 0);
  // RunP2PAttempt as the attempt callback lets the device try the tunnel.
  dev_ = std::make_unique<AgentDevice>("tjob1", kPassword, RunP2PAttempt);
  const int localPort = agenttest::FreeLoopbackPort();
  dev_->Set("127.0.0.1", localPort, box.port());
  ASSERT_TRUE(dev_->Start(true).ok()) << log();
  // The test only means something over the tunnel, so it stops unless the device chose p2p.
  ASSERT_EQ(dev_->ProxyMode(), "p2p") << log() << tunnelBox_->output();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    EXPECT_EQ(sendJob(localPort, job), "S");
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return box.received().size() == 5; }, 30s));
  for (size_t n : box.received()) EXPECT_EQ(n, kJobBytes);
  // A broker line "closed tjob1 <box port>" would mean a job took the broker's relay instead of
  // the tunnel.
  EXPECT_EQ(broker_->countLines("closed tjob1 " + std::to_string(box.port())), 0) << "a job went through the broker";
}

// Runs the tunnel test once for each transport and names each run by its parameter, ending in
// /quic or /tcp.
INSTANTIATE_TEST_SUITE_P(Transports, AgentFaultTunnel, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

// ---- threads that cannot be started ----

TEST_F(AgentFault, WithoutThreadsAConnectionIsClosedAndTheMappingCarriesOnOnceTheyAreBack) {
  agenttest::EchoPort box;
  broker("127.0.0.74", "threads1");
  AgentDevice& dev = device("threads1", box.port());
  ASSERT_TRUE(dev.Start(false).ok()) << log();
  ASSERT_EQ(mappingState(), "ok");

  // From here on the agent cannot start the thread a new connection needs.
  RefuseForwardTasksForTest(true);
  {
    auto c = net::DialTcp(mapping(), 5s);
    ASSERT_TRUE(c.ok()) << c.err.text();
    c.value->setReadDeadline(net::deadlineIn(30s));
    // The client gets its stream ended or reset with no bytes, so the connection is not carried.
    auto [back, end] = agenttest::ReadUntilEnd(*c.value);
    EXPECT_TRUE(end.is(ErrorKind::EndOfStream) || end.is(ErrorKind::Reset)) << end.text();
    EXPECT_EQ(back, "");
  }
  EXPECT_NE(log().find("cannot start a thread: agent conn"), std::string::npos) << log();
  EXPECT_EQ(mappingState(), "ok");
  // The device's connection stays started; one refused connection does not stop it.
  EXPECT_EQ(dev.GetState().conn, "started");
  // The box never saw a connection, so the agent gave up before reaching it.
  EXPECT_EQ(box.accepted(), 0);

  // With threads allowed again, the same mapping carries the next connection.
  RefuseForwardTasksForTest(false);
  auto c = net::DialTcp(mapping(), 5s);
  ASSERT_TRUE(c.ok()) << c.err.text();
  EXPECT_EQ(agenttest::EchoThrough(c.value, "carried again"), "carried again");
  c.value->close();
  EXPECT_EQ(mappingState(), "ok");
}

TEST_F(AgentFault, OutOfDescriptorsAConnectionIsRefusedAsALocalFaultNotTheBrokers) {
  agenttest::EchoPort box;
  broker("127.0.0.81", "fds1");
  AgentDevice& dev = device("fds1", box.port());
  ASSERT_TRUE(dev.Start(false).ok()) << log();
  ASSERT_EQ(mappingState(), "ok");

  // Every descriptor taken but two: the client's socket and the one the
  // agent accepts. None is left for the broker dial.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  // The soft limit drops to at most 512, so few dup calls are needed to fill the table; the saved
  // limits are restored afterwards.
  small.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> filler;
  // Each dup(0) takes the lowest free descriptor, until none is left.
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.push_back(fd);
  ASSERT_GE(filler.size(), 2u);
  // Two descriptors are freed: one for the client's socket and one for the connection the agent
  // accepts.
  for (int i = 0; i < 2; ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  std::pair<std::string, Error> seen;
  {
    auto c = net::DialTcp(mapping(), 5s);
    ASSERT_TRUE(c.ok()) << c.err.text();
    c.value->setReadDeadline(net::deadlineIn(30s));
    // seen is filled inside the block, so the descriptors can be released right after it.
    seen = agenttest::ReadUntilEnd(*c.value);
    c.value->close();
  }
  // Releases the filler and restores the limit before the outcome is checked.
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(seen.second.is(ErrorKind::EndOfStream) || seen.second.is(ErrorKind::Reset)) << seen.second.text();
  // The log must name a local fault, not a broker failure.
  EXPECT_NE(log().find("local fault, connection refused:"), std::string::npos) << log();
  EXPECT_EQ(mappingState(), "ok");
  EXPECT_EQ(dev.GetState().device, "ok");
  // With descriptors to spare again, the next connection is carried.
  auto c = net::DialTcp(mapping(), 5s);
  ASSERT_TRUE(c.ok()) << c.err.text();
  EXPECT_EQ(agenttest::EchoThrough(c.value, "carried"), "carried");
  c.value->close();
}

// ---- Stop against slow set-ups and storms ----

TEST_F(AgentFault, StopDuringAConnectionsSlowDialLeavesStoppedStatesAndStartsNoAttempt) {
  agenttest::EchoPort box;
  // The broker is started with a --delay for the box's port, so the connection's set-up waits on
  // the broker.
  broker("127.0.0.75", "slow1", {"--delay", std::to_string(box.port()) + ":3000"});
  AgentDevice& dev = device("slow1", box.port());
  ASSERT_TRUE(dev.Start(false).ok()) << log();
  const int attemptsBefore = attempts_;

  auto c = net::DialTcp(mapping(), 5s);
  ASSERT_TRUE(c.ok()) << c.err.text();
  ASSERT_TRUE(c.value->write("queued").ok());
  // The broker's log line naming this target shows the connection's request has reached it, so
  // Stop comes while its answer is still held back.
  const std::string target = "@0.0.0.0:" + std::to_string(box.port()) + "\"";
  ASSERT_TRUE(broker_->waitForLine(target, 10s)) << broker_->output();
  ASSERT_TRUE(dev.Stop(false).ok());
  // The broker's late answer arrives and the box side is set up; the run it
  // belonged to is over.
  ASSERT_TRUE(broker_->waitForLine("closed slow1 " + std::to_string(box.port()), 20s)) << broker_->output();
  // The pool empties once the connection whose answer came late has been torn down.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dev.ProxyList().front()->poolSize() == 0; }, 20s));
  auto s = dev.GetState();
  EXPECT_EQ(s.conn, "stopped");
  EXPECT_EQ(s.device, "pending");
  // The state is polled first and then checked again, so a state written late by the stopped run
  // would fail the second check.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return mappingState() == "pending"; }, 10s)) << mappingState();
  EXPECT_EQ(mappingState(), "pending") << "a handler of the stopped run wrote a state";
  // attemptsBefore was taken after Start, so any later call of the counting callback came from the
  // stopped run.
  EXPECT_EQ(attempts_, attemptsBefore) << "a stopped run started a P2P attempt";
  c.value->close();
}

// A box port that accepts and never reads.
class StallPort {
 public:
  // Accepts each connection and keeps it without reading, so anything sent to it piles up in
  // socket buffers.
  StallPort() {
    auto l = net::TcpListener::Listen("127.0.0.1:0");
    if (!l.ok()) return;
    listener_ = l.value;
    thread_ = std::thread([this] {
      for (auto c = listener_->accept(); c.ok(); c = listener_->accept()) {
        std::lock_guard lock(mu_);
        held_.push_back(c.value);
      }
    });
  }
  // Closes the listener to end the accept loop and joins, then closes the held connections; after
  // the join no other thread touches held_.
  ~StallPort() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
    for (auto& c : held_) c->close();
  }
  int port() const { return listener_ ? listener_->port() : 0; }

 private:
  net::TcpListenerPtr listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<net::ConnPtr> held_;
};

TEST_F(AgentFault, StopEndsACopyBlockedOnAStalledBox) {
  StallPort box;
  ASSERT_GT(box.port(), 0);
  broker("127.0.0.80", "stall1");
  AgentDevice& dev = device("stall1", box.port());
  ASSERT_TRUE(dev.Start(false).ok()) << log();
  auto c = net::DialTcp(mapping(), 5s);
  ASSERT_TRUE(c.ok()) << c.err.text();
  std::atomic<size_t> written{0};
  // Writes 64 KiB chunks until a write fails.
  std::thread flood([&] {
    const std::string chunk(1 << 16, 'x');
    while (c.value->write(chunk).ok()) written += chunk.size();
  });
  // Until every buffer on the way is full and the agent's copy waits on the box.
  size_t last = 0;
  int still = 0;
  // Waits until written has stayed the same nonzero value for five polls in a row, about one
  // second, which shows the path to the box has backed up.
  while (still < 5) {
    std::this_thread::sleep_for(200ms);
    const size_t now = written;
    // A zero count or any change resets still to 0; only the same nonzero value seen repeatedly
    // raises it.
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
  }
  // Exactly one copy is running, the one for the flooded connection.
  ASSERT_EQ(dev.ProxyList().front()->poolSize(), 1u);
  ASSERT_TRUE(dev.Stop(false).ok());
  // Stop must end that blocked copy within 20 seconds.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return dev.ProxyList().front()->poolSize() == 0; }, 20s))
      << "the copy towards the stalled box outlived Stop";
  // Closing the client makes the flood thread's next write fail, so the join returns.
  c.value->close();
  flood.join();
}

TEST_F(AgentFault, StopDuringStartsSlowBoxCheckLeavesNoListener) {
  // The delay is given for port 80, the box check's port in this fixture, so Start is still busy
  // when Stop comes.
  broker("127.0.0.76", "slow2", {"--delay", "80:2000"});
  AgentDevice& dev = device("slow2", 9);
  auto starting = std::async(std::launch::async, [&] { return dev.Start(false); });
  ASSERT_TRUE(broker_->waitForLine("\"target\":\"tcp://slow2:", 10s)) << broker_->output();
  ASSERT_TRUE(dev.Stop(false).ok());
  // A Start cut short by Stop still reports success.
  EXPECT_TRUE(starting.get().ok());
  auto s = dev.GetState();
  EXPECT_EQ(s.conn, "stopped");
  EXPECT_EQ(s.device, "pending");
  // No listener may remain on the local port after the Stop.
  EXPECT_FALSE(net::DialTcp(mapping(), 2s).ok()) << "a listener outlived the Stop";
}

TEST_F(AgentFault, StormsOfStartAndStopEndWithOneWorkingListenerAndNeverPortInUse) {
  agenttest::EchoPort box;
  broker("127.0.0.77", "storm1");
  AgentDevice& dev = device("storm1", box.port());
  std::mutex mu;
  std::vector<StateT> seen;
  // Records every state the mapping reports during the storm, from any thread, under the mutex.
  dev.SetProxyChangeCallback([&](const std::string&, int, const StateT& state, const std::string&) {
    std::lock_guard lock(mu);
    seen.push_back(state);
  });
  std::vector<std::thread> tasks;
  // Twelve threads each run Start, Stop, Start three times: 108 calls racing on one device.
  for (int i = 0; i < 12; ++i) {
    tasks.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        dev.Start(false);
        dev.Stop(false);
        dev.Start(false);
      }
    });
  }
  for (auto& t : tasks) t.join();
  // The call that finished last may have been a Stop, so the device is started once more if
  // needed.
  if (dev.GetState().conn != "started") {
    ASSERT_TRUE(dev.Start(false).ok());
  }
  EXPECT_EQ(dev.GetState().conn, "started");
  EXPECT_EQ(mappingState(), "ok");
  auto c = net::DialTcp(mapping(), 5s);
  ASSERT_TRUE(c.ok()) << c.err.text();
  EXPECT_EQ(agenttest::EchoThrough(c.value, "after the storm"), "after the storm");
  c.value->close();
  {
    std::lock_guard lock(mu);
    // A listener left behind by one run would make a later Start find its port taken; no such
    // state may ever appear.
    for (const auto& state : seen) EXPECT_NE(state, "portInUse");
  }
  ASSERT_TRUE(dev.Stop(false).ok());
  EXPECT_FALSE(net::DialTcp(mapping(), 2s).ok()) << "a listener outlived the last Stop";
  // After the final Stop the mapping must fall back to pending.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return mappingState() == "pending"; }, 10s)) << mappingState();
}

}  // namespace
}  // namespace tessaly::agent
