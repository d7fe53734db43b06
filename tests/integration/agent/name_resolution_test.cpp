// The resolution chain against loopback DoH and DNS peers. Inside the test
// namespace the system resolver knows only /etc/hosts ("localhost").
#include "agent/name_resolution.h"

#include <gtest/gtest.h>

#include "core/logger.h"
#include "integration/agent/agent_settings.h"
#include "support/agent_peers.h"

namespace {

using namespace tessaly::agent;
using namespace std::chrono_literals;
using agenttest::DnsPeer;
using tessaly::Json;

// A port where nothing answers.
constexpr const char* kDeadHttp = "http://127.0.0.1:9";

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
  EXPECT_EQ(DoH("any.test", "a").value, "10.2.2.2");
}

TEST_F(NameResolution, DohBodyThatIsNotAListOfTextsIsAnError) {
  const char* bodies[] = {R"({"a":1})", R"([1])", "oops"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    DnsPeer dns({"--doh-body", body});
    ASSERT_TRUE(dns.ok());
    settings_.set("dohService", dns.dohUrl());
    auto r = DoH("x.test", "a");
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.value, "");
  }
  DnsPeer empty({"--doh-body", "[]"});
  settings_.set("dohService", empty.dohUrl());
  auto r = DoH("x.test", "a");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "");
}

TEST_F(NameResolution, EmptyOrUnreachableDohFallsBackToTheSystemResolver) {
  DnsPeer dns({});
  ASSERT_TRUE(dns.ok());
  settings_.set("dnsResolvers", Json::array({dns.dnsAddr()}));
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

}  // namespace
