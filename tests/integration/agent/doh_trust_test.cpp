// What the DoH request takes from its server: https with a verified
// certificate, the service's own answer (no redirect) and a short body.
#include <gtest/gtest.h>

#include "agent/name_resolution.h"
#include "integration/agent/agent_settings.h"
#include "support/http_peer.h"

namespace {

using tessaly::agent::DoH;

TEST(DohTrust, OnlyAVerifiedHttpsServiceAnsweringItselfWithAShortBodyIsTaken) {
  testsupport::HttpPeer peer;
  ASSERT_NE(peer.port(), 0);
  // The peer serves the file "resolve" for BASE/resolve?type=..&name=..
  peer.put("resolve", R"(["10.9.9.9"])");
  agenttest::ScopedSettings settings;
  settings.set("downloadCaFile", peer.ca());
  settings.set("dohService", peer.url(""));
  auto good = DoH("x.test", "a");
  ASSERT_TRUE(good.ok()) << good.err.text();
  EXPECT_EQ(good.value, "10.9.9.9");

  struct Case {
    const char* name;
    std::string service, ca;
  };
  const Case cases[] = {
      {"plain http", peer.httpUrl(""), peer.ca()},
      {"a redirect, even to the same answer", peer.url("/redirect"), peer.ca()},
      {"a certificate of an unknown CA", peer.url(""), peer.otherCa()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.set("dohService", c.service);
    settings.set("downloadCaFile", c.ca);
    auto r = DoH("x.test", "a");
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.value, "");
  }

  std::string big = "[";
  for (int i = 0; i < 1000; ++i) big += std::string(i ? "," : "") + "\"10.0.0." + std::to_string(i % 250) + "\"";
  peer.put("resolve", big + "]");
  settings.set("dohService", peer.url(""));
  settings.set("downloadCaFile", peer.ca());
  auto r = DoH("x.test", "a");
  EXPECT_NE(r.err.text().find("doh: answer larger than"), std::string::npos) << r.err.text();
}

}  // namespace
