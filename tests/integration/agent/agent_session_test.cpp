// The agent driven as an administrator would drive it: one `tessaly call`
// process fed calls on its standard input, a local client on the mapped
// port, the testbed broker relaying to a box port on loopback.
#include <gtest/gtest.h>

#include "support/call_session.h"
#include "net/tcp.h"
#include "support/agent_peers.h"
#include "support/process.h"

namespace {

using tessaly::Json;
using testsupport::CallSession;

// Searched for in the log at the end of the first test. It must only ever reach the broker.
constexpr const char* kPassword = "Pw-7f3a-never-logged";

using agenttest::EchoThrough;
using agenttest::RandomBytes;

int freePort() { return agenttest::FreeLoopbackPort(); }

Json params(std::initializer_list<std::pair<const std::string, Json>> kv) { return Json(std::map<std::string, Json>(kv)); }

// The peers of one test and the environment of its `tessaly call` session.
struct Bed {
  // An empty brokerArgs leaves broker null, which gives the "broker down" row a broker address
  // nobody serves. The greeting goes to the box port, which sends it on connect. This Bed leaves
  // HOME as AgentSessionEnv sets it.
  explicit Bed(const std::string& brokerIp, std::vector<std::string> brokerArgs = {}, std::string greeting = "")
      : box(std::move(greeting)) {
    // EXPECT rather than ASSERT, since a constructor cannot return early. A failure is reported
    // and the test goes on.
    EXPECT_TRUE(web.ok());
    if (!brokerArgs.empty()) broker = std::make_unique<agenttest::BrokerPeer>(brokerIp, certs, brokerArgs);
    env = agenttest::AgentSessionEnv(dir, certs, brokerIp);
  }
  Json setAgent(CallSession& s, const std::string& id, const std::string& key, int localPort, int remotePort) {
    return s.call("setAgent", params({{"deviceId", id},
                                      {"deviceKey", key},
                                      {"localIp", "127.0.0.1"},
                                      {"localPort", localPort},
                                      {"remotePort", remotePort}}));
  }
  std::string log() const { return testsupport::ReadFile(dir.file("logs/tessaly.log")); }

  testsupport::TempDir dir;
  agenttest::TestCerts certs{"broker.test"};
  agenttest::EchoPort box;
  agenttest::HangUpPort web;
  std::unique_ptr<agenttest::BrokerPeer> broker;
  std::map<std::string, std::string> env;
};

TEST(AgentSession, CarriesOneMiBBothWaysReportsItsStatesAndStops) {
  Bed bed("127.0.0.51", {"--device", std::string("box1:") + kPassword});
  ASSERT_TRUE(bed.certs.ok());
  ASSERT_TRUE(bed.broker->ok()) << bed.broker->output();
  const int localPort = freePort();
  const std::string mapping = "127.0.0.1:" + std::to_string(localPort);
  CallSession s(bed.dir.path(), bed.env);

  EXPECT_EQ(bed.setAgent(s, "box1", kPassword, localPort, bed.box.port())["code"], 0);
  Json before = s.call("agentState", params({{"deviceId", "box1"}}));
  EXPECT_EQ(before["data"], Json::parse(R"({"connState":"","deviceState":"","portState":{")" + mapping + R"(":""}})"));

  Json started = s.call("startAgent", params({{"deviceId", "box1"}}));
  ASSERT_EQ(started["code"], 0) << started.dump() << bed.log();
  Json state = s.call("agentState", params({{"deviceId", "box1"}}));
  // Compares the whole answer, so code, msg and data must all match exactly.
  EXPECT_EQ(state, Json::parse(R"({"code":0,"msg":"","data":{"connState":"started","deviceState":"ok","portState":{")" +
                               mapping + R"(":"ok"}}})"));
  EXPECT_EQ(s.call("agentStarted", params({{"deviceId", "box1"}}))["data"], true);
  EXPECT_EQ(s.call("agentIsAllStopped", nullptr)["data"], false);

  {
    auto c = tessaly::net::DialTcp(mapping, std::chrono::seconds(5));
    ASSERT_TRUE(c.ok()) << c.err.text();
    // 1 << 20 = 1048576 bytes, the figure the broker's "closed" line must report for both
    // directions.
    const std::string payload = RandomBytes(1 << 20, 17);
    EXPECT_TRUE(EchoThrough(c.value, payload) == payload);
    c.value->close();
  }
  // The broker saw exactly those bytes pass both ways.
  EXPECT_TRUE(bed.broker->waitForLine("closed box1 " + std::to_string(bed.box.port()) + " up=1048576 down=1048576",
                                      std::chrono::seconds(30)))
      << bed.broker->output();

  EXPECT_EQ(s.call("stopAgent", params({{"deviceId", "box1"}}))["code"], 0);
  Json stopped;
  // Stopping is asynchronous. The state is polled for up to 30 s until the mapping reads
  // "pending", and the last state seen is printed if it never does.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        stopped = s.call("agentState", params({{"deviceId", "box1"}}))["data"];
        return stopped["portState"][mapping] == "pending";
      },
      std::chrono::seconds(30)))
      << stopped.dump();
  EXPECT_EQ(stopped["connState"], "stopped");
  EXPECT_EQ(stopped["deviceState"], "pending");
  EXPECT_FALSE(tessaly::net::DialTcp(mapping, std::chrono::seconds(2)).ok());
  EXPECT_EQ(s.call("agentStopped", params({{"deviceId", "box1"}}))["data"], true);
  EXPECT_EQ(s.call("agentIsAllStopped", nullptr)["data"], true);
  // A second stop is answered with a message rather than a silent success.
  EXPECT_EQ(s.call("stopAgent", params({{"deviceId", "box1"}}))["msg"], "already stop");
  EXPECT_EQ(s.finish(), 0);

  // The password travelled to the broker and nowhere else.
  const std::string log = bed.log();
  EXPECT_NE(log.find("startAgent"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

TEST(AgentSession, BoxCheckFailuresAreReportedByCodeAndMessage) {
  // Each row: a broker set-up, the answer's message and the device state.
  struct Row {
    const char* name;
    const char* brokerIp;
    std::vector<std::string> brokerArgs;  // empty: no broker at all
    const char* key;
    const char* msgHas;
    const char* deviceState;
  };
  // Each row uses its own broker address, and a new Bed per iteration gives it fresh peers.
  const std::vector<Row> rows = {
      {"wrong password", "127.0.0.52", {"--device", "box2:right"}, "wrong", "password not match", "boxPasswordErr"},
      {"unknown box", "127.0.0.53", {"--device", "other:pw"}, "pw", "device not found", "boxOfflineNotExist"},
      {"broker down", "127.0.0.54", {}, "pw", "127.0.0.54:9999", "connBrokerFail"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bed bed(r.brokerIp, r.brokerArgs);
    if (bed.broker) {
      ASSERT_TRUE(bed.broker->ok()) << bed.broker->output();
    }
    const int localPort = freePort();
    CallSession s(bed.dir.path(), bed.env);
    ASSERT_EQ(bed.setAgent(s, "box2", r.key, localPort, bed.box.port())["code"], 0);
    Json started = s.call("startAgent", params({{"deviceId", "box2"}}));
    EXPECT_EQ(started["code"], -999);
    EXPECT_NE(started["msg"].get<std::string>().find(r.msgHas), std::string::npos) << started.dump();
    Json state = s.call("agentState", params({{"deviceId", "box2"}}))["data"];
    // connState reads "started" even though the box check failed; the failure shows only in
    // deviceState.
    EXPECT_EQ(state["connState"], "started");
    EXPECT_EQ(state["deviceState"], r.deviceState);
    // No listener was opened, and a failed start is left with stopAgent.
    EXPECT_FALSE(tessaly::net::DialTcp("127.0.0.1:" + std::to_string(localPort), std::chrono::seconds(2)).ok());
    // A second start is refused because the failed one still counts as started.
    EXPECT_EQ(s.call("startAgent", params({{"deviceId", "box2"}}))["msg"], "already start");
    EXPECT_EQ(s.call("stopAgent", params({{"deviceId", "box2"}}))["code"], 0);
  }
}

TEST(AgentSession, ALocalPortThatIsTakenIsPortInUseWhileTheOtherMappingWorks) {
  Bed bed("127.0.0.55", {"--device", "box3:pw"});
  ASSERT_TRUE(bed.broker->ok()) << bed.broker->output();
  // Port 0 lets the system choose. The listener is held in taken for the whole test, so the agent
  // cannot bind that port.
  auto taken = tessaly::net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const int freeLocal = freePort();
  CallSession s(bed.dir.path(), bed.env);
  ASSERT_EQ(bed.setAgent(s, "box3", "pw", taken.value->port(), bed.box.port())["code"], 0);
  ASSERT_EQ(bed.setAgent(s, "box3", "pw", freeLocal, bed.box.port())["code"], 0);
  // The start succeeds even though one of the two mappings cannot listen.
  EXPECT_EQ(s.call("startAgent", params({{"deviceId", "box3"}}))["code"], 0);
  // The same address again on a running device.
  Json again = bed.setAgent(s, "box3", "pw", freeLocal, 80);
  EXPECT_EQ(again["code"], -999);
  EXPECT_EQ(again["msg"], "AgentSet already exist");

  Json ports = s.call("agentState", params({{"deviceId", "box3"}}))["data"]["portState"];
  EXPECT_EQ(ports["127.0.0.1:" + std::to_string(taken.value->port())], "portInUse");
  EXPECT_EQ(ports["127.0.0.1:" + std::to_string(freeLocal)], "ok");
}

TEST(AgentSession, StreamBytesThatArriveWithTheBrokersAnswerAreNotLost) {
  // The box greets at once and the broker sends the greeting in the same
  // record as its answer line.
  Bed bed("127.0.0.56", {"--coalesce", "--device", "box4:pw"}, "HELLO-FROM-THE-BOX\n");
  ASSERT_TRUE(bed.broker->ok()) << bed.broker->output();
  const int localPort = freePort();
  CallSession s(bed.dir.path(), bed.env);
  ASSERT_EQ(bed.setAgent(s, "box4", "pw", localPort, bed.box.port())["code"], 0);
  ASSERT_EQ(s.call("startAgent", params({{"deviceId", "box4"}}))["code"], 0);
  auto c = tessaly::net::DialTcp("127.0.0.1:" + std::to_string(localPort), std::chrono::seconds(5));
  ASSERT_TRUE(c.ok());
  // The 30 s deadline keeps the read loop from hanging when no newline ever comes.
  c.value->setReadDeadline(tessaly::net::deadlineIn(std::chrono::seconds(30)));
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    auto r = c.value->read(buf, sizeof buf);
    // On error the loop stops with what it has, and the comparison below reports the shortfall.
    if (r.err) break;
    got.append(buf, r.value);
  }
  EXPECT_EQ(got, "HELLO-FROM-THE-BOX\n");
  // And the stream goes on after it.
  EXPECT_EQ(EchoThrough(c.value, "after the greeting"), "after the greeting");
}

TEST(AgentSession, ARefusalForOneConnectionClosesItAndMarksTheMapping) {
  // The box check succeeds; the box port itself refuses connections.
  Bed bed("127.0.0.57", {"--device", "box5:pw"});
  ASSERT_TRUE(bed.broker->ok()) << bed.broker->output();
  const int localPort = freePort();
  // A free port that no one listens on, so the box side refuses the connection.
  const int closedBoxPort = freePort();
  CallSession s(bed.dir.path(), bed.env);
  ASSERT_EQ(bed.setAgent(s, "box5", "pw", localPort, closedBoxPort)["code"], 0);
  ASSERT_EQ(s.call("startAgent", params({{"deviceId", "box5"}}))["code"], 0);
  auto c = tessaly::net::DialTcp("127.0.0.1:" + std::to_string(localPort), std::chrono::seconds(5));
  ASSERT_TRUE(c.ok());
  c.value->setReadDeadline(tessaly::net::deadlineIn(std::chrono::seconds(30)));
  char buf[16];
  // The agent closes the client side when the box refuses, so the read ends with end of stream or
  // a reset.
  auto r = c.value->read(buf, sizeof buf);
  EXPECT_TRUE(r.err.is(tessaly::ErrorKind::EndOfStream) || r.err.is(tessaly::ErrorKind::Reset)) << r.err.text();
  Json state = s.call("agentState", params({{"deviceId", "box5"}}))["data"];
  // The refusal marks both the device and that mapping "portInvalid".
  EXPECT_EQ(state["deviceState"], "portInvalid");
  EXPECT_EQ(state["portState"]["127.0.0.1:" + std::to_string(localPort)], "portInvalid");
}

TEST(AgentSession, TheBrokerIsFoundByNameOrTheFailureSaysWhichNameDidNotResolve) {
  // Names come from the loopback name service only (WRAPPER_IP unset).
  struct Row {
    const char* name;
    const char* deviceId;
    const char* makerHost;
    int code;
    const char* deviceState;
  };
  const Row rows[] = {
      {"broker name resolves", "box6", "www.maker.test", 0, "ok"},
      {"box not registered", "box7", "www.maker.test", -999, "boxAccountErr"},
      {"nothing resolves", "box7", "www.nowhere.test", -999, "boxDnsResolveFail"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows run one after another, each with a new Bed on the same broker address. The previous one
    // is destroyed at the end of its iteration.
    Bed bed("127.0.0.60", {"--device", "box6:pw", "--device", "box7:pw"});
    ASSERT_TRUE(bed.broker->ok()) << bed.broker->output();
    agenttest::DnsPeer dns({"--host", "box6-*.broker.test=127.0.0.60", "--host", "www.maker.test=127.0.0.1"});
    ASSERT_TRUE(dns.ok()) << dns.output();
    // Without WRAPPER_IP the broker is found by name through these resolvers instead of by a fixed
    // address.
    bed.env.erase("WRAPPER_IP");
    bed.env["TESSALY_BROKER_DOMAIN_SUFFIX"] = ".broker.test";
    bed.env["TESSALY_DOH_SERVICE"] = dns.dohUrl();
    bed.env["TESSALY_DOWNLOAD_CA_FILE"] = dns.ca();
    bed.env["TESSALY_DNS_RESOLVERS"] = Json::array({dns.dnsAddr()}).dump();
    bed.env["TESSALY_MAKER_WEB_HOST"] = r.makerHost;
    CallSession s(bed.dir.path(), bed.env);
    ASSERT_EQ(bed.setAgent(s, r.deviceId, "pw", freePort(), bed.box.port())["code"], 0);
    Json started = s.call("startAgent", params({{"deviceId", r.deviceId}}));
    EXPECT_EQ(started["code"], r.code) << started.dump();
    if (r.code != 0) {
      // On failure, the answer's msg is the same string as the device state.
      EXPECT_EQ(started["msg"], r.deviceState);
    }
    EXPECT_EQ(s.call("agentState", params({{"deviceId", r.deviceId}}))["data"]["deviceState"], r.deviceState);
  }
}

}  // namespace
