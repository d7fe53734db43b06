// The resolution chain against loopback DoH and DNS peers. Inside the test
// namespace the system resolver knows only /etc/hosts ("localhost").
#include "agent/name_resolution.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "agent/broker.h"
#include "support/process.h"
#include "core/logger.h"
#include "integration/agent/agent_settings.h"
#include "net/tcp.h"
#include "support/agent_peers.h"

namespace {

using namespace tessaly::agent;
using namespace std::chrono_literals;
using agenttest::DnsPeer;
using tessaly::Json;

// A port where nothing answers.
constexpr const char* kDeadHttp = "https://127.0.0.1:9";

int countIn(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

class NameResolution : public ::testing::Test {
 protected:
  agenttest::ScopedSettings settings_;
};

TEST_F(NameResolution, DohAnswerIsTakenFirstAndNothingElseIsAsked) {
  DnsPeer dns({"--host", "two.test=10.1.1.1", "--host", "two.test=10.1.1.2"});
  ASSERT_TRUE(dns.ok()) << dns.output();
  settings_.set("dohService", dns.dohUrl());
  settings_.set("downloadCaFile", dns.ca());
  settings_.set("dnsResolvers", Json::array({dns.dnsAddr()}));
  auto r = dnsLookup("two.test");
  EXPECT_EQ(r.value, "10.1.1.1");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(dns.countLines("doh query two.test a short=true"), 1);
  EXPECT_EQ(dns.countLines("dns query"), 0);
}

TEST_F(NameResolution, DohAnswerIsUsedWhateverTheHttpStatus) {
  DnsPeer dns({"--doh-status", "500", "--doh-body", R"(["10.2.2.2"])"});
  ASSERT_TRUE(dns.ok());
  settings_.set("dohService", dns.dohUrl());
  settings_.set("downloadCaFile", dns.ca());
  EXPECT_EQ(DoH("any.test", "a").value, "10.2.2.2");
}

TEST_F(NameResolution, DohBodyThatIsNotAListOfTextsIsAnError) {
  const char* bodies[] = {R"({"a":1})", R"([1])", "oops"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    DnsPeer dns({"--doh-body", body});
    ASSERT_TRUE(dns.ok());
    settings_.set("dohService", dns.dohUrl());
    settings_.set("downloadCaFile", dns.ca());
    auto r = DoH("x.test", "a");
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.value, "");
  }
  DnsPeer empty({"--doh-body", "[]"});
  settings_.set("dohService", empty.dohUrl());
  settings_.set("downloadCaFile", empty.ca());
  auto r = DoH("x.test", "a");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "");
}

TEST_F(NameResolution, EmptyOrUnreachableDohFallsBackToTheSystemResolver) {
  DnsPeer dns({});
  ASSERT_TRUE(dns.ok());
  settings_.set("dnsResolvers", Json::array({dns.dnsAddr()}));
  settings_.set("downloadCaFile", dns.ca());
  for (std::string doh : {dns.dohUrl(), std::string(kDeadHttp)}) {
    SCOPED_TRACE(doh);
    settings_.set("dohService", doh);
    auto r = dnsLookup("localhost");
    EXPECT_TRUE(r.value == "127.0.0.1" || r.value == "::1") << r.value;
  }
  EXPECT_EQ(dns.countLines("dns query"), 0);
}

TEST_F(NameResolution, PublicResolversAreAskedLastInOrder) {
  DnsPeer first({});  // knows nothing: NXDOMAIN
  DnsPeer second({"--host", "far.test=10.3.3.3", "--host", "six.test=fd00::6"});
  ASSERT_TRUE(first.ok() && second.ok());
  settings_.set("dohService", kDeadHttp);
  settings_.set("dnsResolvers", Json::array({first.dnsAddr(), second.dnsAddr()}));
  EXPECT_EQ(dnsLookup("far.test").value, "10.3.3.3");
  EXPECT_GE(first.countLines("dns query far.test"), 1);
  EXPECT_EQ(dnsLookup("six.test").value, "fd00::6");
}

TEST_F(NameResolution, NothingResolvesGivesTheSystemErrorAndLogsEachFailure) {
  DnsPeer a({}), b({});
  ASSERT_TRUE(a.ok() && b.ok());
  settings_.set("dohService", a.dohUrl());
  settings_.set("downloadCaFile", a.ca());
  settings_.set("dnsResolvers", Json::array({a.dnsAddr(), b.dnsAddr()}));
  auto r = dnsLookup("missing.test");
  EXPECT_EQ(r.value, "");
  EXPECT_NE(r.err.text().find("lookup missing.test"), std::string::npos) << r.err.text();
  std::string log = tessaly::LogTail();  // the name is asked nowhere else
  EXPECT_EQ(countIn(log, "doh fail: missing.test"), 1) << log;
  EXPECT_EQ(countIn(log, "dnsLookup fail: missing.test"), 1);
  EXPECT_EQ(countIn(log, "fail to lookup missing.test from dns"), 2);
}

TEST_F(NameResolution, ASilentFirstResolverLeavesTheSecondNoTime) {
  DnsPeer silent({"--mute-dns"});
  DnsPeer good({"--host", "late.test=10.4.4.4"});
  ASSERT_TRUE(silent.ok() && good.ok());
  settings_.set("dohService", kDeadHttp);
  settings_.set("dnsResolvers", Json::array({silent.dnsAddr(), good.dnsAddr()}));
  auto r = dnsLookup("late.test");
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(good.countLines("dns query late.test"), 0);
}

// Dead name services of two kinds: one that takes the query and never
// answers, and one whose port refuses it at once.
class DeadServices {
 public:
  DeadServices() {
    // A listener nobody accepts from: the kernel completes the connection,
    // the request is taken and no answer ever comes.
    auto l = tessaly::net::TcpListener::Listen("127.0.0.1:0");
    if (l.ok()) silentHttp_ = l.value;
    silentUdp_ = boundUdp();
    // A UDP port bound and closed again: queries to it are refused.
    int closed = boundUdp();
    refusingUdp_ = "127.0.0.1:" + std::to_string(udpPort(closed));
    ::close(closed);
  }
  ~DeadServices() {
    if (silentHttp_) silentHttp_->close();
    if (silentUdp_ >= 0) ::close(silentUdp_);
  }
  bool ok() const { return silentHttp_ && silentUdp_ >= 0; }
  std::string silentDoh() const { return "https://127.0.0.1:" + std::to_string(silentHttp_->port()); }
  static std::string refusingDoh() { return kDeadHttp; }
  std::string silentDns() const { return "127.0.0.1:" + std::to_string(udpPort(silentUdp_)); }
  std::string refusingDns() const { return refusingUdp_; }

 private:
  static int boundUdp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static int udpPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }

  tessaly::net::TcpListenerPtr silentHttp_;
  int silentUdp_ = -1;
  std::string refusingUdp_;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// How long the system resolver takes to give up on `name` here: its part of
// the limit is its own.
double systemSeconds(const std::string& name) {
  auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(systemLookup(name).ok());
  return secondsSince(t);
}

// The limits the chain promises: 5 s for DoH, 3 s for both public
// resolvers together; the rest of `slack` is for a loaded machine.
constexpr double kDohLimit = 5.0, kResolversLimit = 3.0, kSlack = 2.0;

TEST_F(NameResolution, DeadServicesFailWithinTheirLimitsAndEachFailureIsLogged) {
  DeadServices dead;
  ASSERT_TRUE(dead.ok());
  struct Row {
    const char* name;
    std::string doh;
    std::vector<std::string> resolvers;
    bool dohTimesOut;  // the DoH step must use its whole limit
  };
  const Row rows[] = {
      {"silent-all.test", dead.silentDoh(), {dead.silentDns(), dead.silentDns()}, true},
      {"refusing-all.test", DeadServices::refusingDoh(), {dead.refusingDns(), dead.refusingDns()}, false},
      {"mixed.test", DeadServices::refusingDoh(), {dead.refusingDns(), dead.silentDns()}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_.set("dohService", row.doh);
    settings_.set("dnsResolvers", Json(row.resolvers));

    auto dohStart = std::chrono::steady_clock::now();
    auto doh = DoH(row.name, "a");
    const double dohSeconds = secondsSince(dohStart);
    EXPECT_TRUE(doh.err);
    EXPECT_EQ(doh.err.is(tessaly::ErrorKind::Timeout), row.dohTimesOut) << doh.err.text();
    EXPECT_LE(dohSeconds, kDohLimit + kSlack);
    if (row.dohTimesOut) {
      EXPECT_GE(dohSeconds, kDohLimit - 0.5);
    }

    const double system = systemSeconds(row.name);
    auto start = std::chrono::steady_clock::now();
    auto r = dnsLookup(row.name);
    const double took = secondsSince(start);
    EXPECT_EQ(r.value, "");
    EXPECT_NE(r.err.text().find(std::string("lookup ") + row.name), std::string::npos) << r.err.text();
    EXPECT_LE(took, kDohLimit + system + kResolversLimit + kSlack);

    std::string log = tessaly::LogTail();
    EXPECT_EQ(countIn(log, std::string("doh fail: ") + row.name), 1) << log;
    EXPECT_EQ(countIn(log, std::string("dnsLookup fail: ") + row.name), 1);
    EXPECT_EQ(countIn(log, std::string("fail to lookup ") + row.name + " from dns"), 2);
  }
}

// The same dead services under a broker dial: the device is told that no
// name resolved, after both look-ups (the broker's and the maker's host)
// have run out their limits and no later.
TEST_F(NameResolution, ABrokerDialWithDeadServicesEndsInNoResolution) {
  DeadServices dead;
  ASSERT_TRUE(dead.ok());
  settings_.set("brokerDomainSuffix", ".broker.test");
  settings_.set("makerWebHost", "www.maker.test");
  settings_.set("dohService", DeadServices::refusingDoh());
  settings_.set("dnsResolvers", Json::array({dead.silentDns(), dead.refusingDns()}));
  const double system = systemSeconds("deaddial-x.broker.test") + systemSeconds("www.maker.test");
  auto start = std::chrono::steady_clock::now();
  auto r = dialRemote("deaddial", "pw", 80, false, "");
  const double took = secondsSince(start);
  EXPECT_EQ(r.state, "boxDnsResolveFail");
  EXPECT_EQ(r.err.text(), "boxDnsResolveFail");
  EXPECT_FALSE(r.conn);
  EXPECT_LE(took, 2 * (kDohLimit + kResolversLimit) + system + kSlack);
  EXPECT_EQ(cacheDnsLookUp("deaddial"), "");
}

// During an outage a dial waiting behind another's look-up gives up as soon
// as its local client is gone, instead of waiting its turn; and the failure,
// once found, is answered from memory to the next dial of that device.
TEST_F(NameResolution, AWaitingDialGivesUpWhenItsClientIsGoneAndAFailureIsRemembered) {
  DeadServices dead;
  ASSERT_TRUE(dead.ok());
  settings_.set("brokerDomainSuffix", ".broker.test");
  settings_.set("makerWebHost", "www.maker.test");
  settings_.set("dohService", DeadServices::refusingDoh());
  settings_.set("dnsResolvers", Json::array({dead.silentDns()}));
  forgetFailedLookups();
  auto slow = std::async(std::launch::async, [] { return dialRemote("outage1", "pw", 80, false, ""); });
  // Until the first dial holds the look-up lock.
  ASSERT_TRUE(testsupport::WaitUntil(
      [] { return tessaly::LogTail().find("getWrapperIp: outage1-") != std::string::npos; }, 10s));
  std::atomic<bool> gone{false};
  auto waiting = std::async(std::launch::async, [&] {
    return dialRemote("outage2", "pw", 80, false, "", [&] { return gone.load(); });
  });
  gone = true;
  DialResult abandoned = waiting.get();
  EXPECT_TRUE(abandoned.err.is(tessaly::ErrorKind::Canceled)) << abandoned.err.text();
  EXPECT_EQ(abandoned.state, "");
  EXPECT_FALSE(abandoned.conn);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the waiting dial was not let go before its turn";

  DialResult first = slow.get();
  EXPECT_EQ(first.state, "boxDnsResolveFail");
  const int fails = countIn(tessaly::LogTail(), "fail to lookup outage1-");
  DialResult second = dialRemote("outage1", "pw", 80, false, "");
  EXPECT_EQ(second.state, "boxDnsResolveFail");
  EXPECT_EQ(second.err.text(), "boxDnsResolveFail");
  EXPECT_EQ(countIn(tessaly::LogTail(), "fail to lookup outage1-"), fails) << "the failure was looked up again";
  forgetFailedLookups();
}

}  // namespace
