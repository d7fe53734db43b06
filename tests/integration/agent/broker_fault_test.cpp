// The relay broker dies while a forwarded connection is busy: the local
// client must see its connection end (not hang), what it got must be an
// unchanged prefix of what it sent, the mapping must report the broker's
// absence, and once the broker is back a new connection must work again.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "net/tcp.h"
#include "support/agent_peers.h"
#include "support/call_session.h"
#include "support/proc_usage.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Json;
using testsupport::CallSession;
using testsupport::WaitUntil;

constexpr const char* kBrokerIp = "127.0.0.61";

// Sends a random stream until the connection fails, while another task
// reads the echo back; `sent` and `got` are what went each way.
class BusyClient {
 public:
  explicit BusyClient(tessaly::net::ConnPtr c) : conn_(std::move(c)) {
    std::mt19937 rng(99);
    writer_ = std::thread([this, rng]() mutable {
      std::string chunk(16384, '\0');
      while (!stop_) {
        for (auto& ch : chunk) ch = static_cast<char>(rng());
        {
          std::lock_guard lock(mu_);
          sent_ += chunk;
        }
        if (!conn_->write(chunk).ok()) break;
      }
    });
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        auto r = conn_->read(buf, sizeof buf);
        if (r.value > 0) {
          std::lock_guard lock(mu_);
          got_.append(buf, r.value);
        }
        if (r.err) {
          endErr_ = r.err.text();
          break;
        }
      }
      ended_ = true;
    });
  }
  ~BusyClient() { finish(); }
  size_t received() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  bool ended() const { return ended_; }
  // The echo is exactly the start of what was sent.
  bool echoIsAPrefix() {
    std::lock_guard lock(mu_);
    return got_.size() <= sent_.size() && sent_.compare(0, got_.size(), got_) == 0;
  }
  std::string endError() const { return endErr_; }
  void finish() {
    stop_ = true;
    conn_->close();
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }

 private:
  tessaly::net::ConnPtr conn_;
  std::mutex mu_;
  std::string sent_, got_, endErr_;
  std::atomic<bool> stop_{false}, ended_{false};
  std::thread writer_, reader_;
};

std::string echoOnce(const std::string& addr, const std::string& data) {
  auto c = tessaly::net::DialTcp(addr, 5s);
  if (!c.ok()) return "dial failed: " + c.err.text();
  c.value->setReadDeadline(tessaly::net::deadlineIn(30s));
  std::thread w([&] { c.value->write(data); });
  std::string back;
  char buf[65536];
  while (back.size() < data.size()) {
    auto r = c.value->read(buf, sizeof buf);
    if (r.err) break;
    back.append(buf, r.value);
  }
  w.join();
  c.value->close();
  return back;
}

TEST(BrokerFault, KilledMidTransferClosesTheClientAndANewConnectionWorksOnceItIsBack) {
  agenttest::TestCerts certs("broker.test");
  ASSERT_TRUE(certs.ok());
  agenttest::EchoPort box;
  agenttest::HangUpPort web;
  ASSERT_TRUE(web.ok());
  const std::vector<std::string> brokerArgs = {"--device", "fault1:pw"};
  auto broker = std::make_unique<agenttest::BrokerPeer>(kBrokerIp, certs, brokerArgs);
  ASSERT_TRUE(broker->ok()) << broker->output();

  testsupport::TempDir dir;
  CallSession s(dir.path(), agenttest::AgentSessionEnv(dir, certs, kBrokerIp));
  const int localPort = agenttest::FreeLoopbackPort();
  const std::string mapping = "127.0.0.1:" + std::to_string(localPort);
  ASSERT_EQ(s.call("setAgent", Json{{"deviceId", "fault1"},
                                    {"deviceKey", "pw"},
                                    {"localIp", "127.0.0.1"},
                                    {"localPort", localPort},
                                    {"remotePort", box.port()}})["code"],
            0);
  ASSERT_EQ(s.call("startAgent", Json{{"deviceId", "fault1"}})["code"], 0);
  auto state = [&] { return s.call("agentState", Json{{"deviceId", "fault1"}})["data"]; };
  // One connection through first, so that what the agent keeps for good
  // (the task pool, TLS credentials) is there before the count.
  ASSERT_EQ(echoOnce(mapping, "warm"), "warm");
  const int fdsBefore = testsupport::OpenFdCount(s.pid());

  {
    auto c = tessaly::net::DialTcp(mapping, 5s);
    ASSERT_TRUE(c.ok()) << c.err.text();
    BusyClient busy(c.value);
    ASSERT_TRUE(WaitUntil([&] { return busy.received() >= (1u << 20) || busy.ended(); }, 30s));
    ASSERT_FALSE(busy.ended()) << busy.endError();

    broker->kill();
    EXPECT_TRUE(WaitUntil([&] { return busy.ended(); }, 20s)) << "the client's connection outlived the broker";
    EXPECT_TRUE(busy.echoIsAPrefix()) << "the echo changed on the way";
    busy.finish();
  }
  // A broker that vanishes ends the stream like a reset does: the last set-up
  // is still what the mapping reports.
  Json st = state();
  EXPECT_EQ(st["connState"], "started");
  EXPECT_NE(st["portState"][mapping], "portCopyFail") << st.dump() << "\n"
                                                      << testsupport::ReadFile(dir.file("logs/tessaly.log"));

  // While the broker is gone, each new connection is closed and says why.
  {
    auto c = tessaly::net::DialTcp(mapping, 5s);
    ASSERT_TRUE(c.ok()) << c.err.text();
    c.value->setReadDeadline(tessaly::net::deadlineIn(30s));
    char buf[16];
    auto r = c.value->read(buf, sizeof buf);
    EXPECT_TRUE(r.err.is(tessaly::ErrorKind::EndOfStream) || r.err.is(tessaly::ErrorKind::Reset)) << r.err.text();
    c.value->close();
  }
  EXPECT_TRUE(WaitUntil([&] { return state()["portState"][mapping] == "connBrokerFail"; }, 20s)) << state().dump();
  EXPECT_EQ(state()["deviceState"], "connBrokerFail");

  broker = std::make_unique<agenttest::BrokerPeer>(kBrokerIp, certs, brokerArgs);
  ASSERT_TRUE(broker->ok()) << broker->output();
  const std::string payload = agenttest::RandomBytes(256 << 10, 5);
  EXPECT_TRUE(echoOnce(mapping, payload) == payload);
  EXPECT_TRUE(WaitUntil([&] { return state()["portState"][mapping] == "ok"; }, 20s)) << state().dump();
  EXPECT_EQ(state()["deviceState"], "ok");

  // Every connection of the fault has been let go.
  EXPECT_TRUE(WaitUntil([&] { return testsupport::OpenFdCount(s.pid()) <= fdsBefore; }, 20s))
      << testsupport::OpenFdCount(s.pid()) << " descriptors open, " << fdsBefore << " before";
  EXPECT_EQ(s.call("stopAgent", Json{{"deviceId", "fault1"}})["code"], 0);
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
