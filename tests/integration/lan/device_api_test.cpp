// The box's web API through its token cache, against the testbed box.
#include <gtest/gtest.h>

#include "support/box_peer.h"
#include "core/settings.h"
#include "host/request.h"
#include "lan/device_api.h"

namespace {

using lantest::BoxPeer;
using tessaly::Json;
using tessaly::lan::DeviceRequestWithToken;

// The authenticated call used throughout; the testbed counts each one it receives in configCalls.
const char* kConfig = "/api/service/cloud/config";

// Reads the testbed box's counters through its own control path, which needs no token.
Json stats(const BoxPeer& peer) { return tessaly::Request("GET", peer.boxIp(), "/testbed/stats", std::nullopt).data; }

// Makes the box refuse the token it holds; the query picks the refusal text or, with always=1,
// keeps it refusing.
void expire(const BoxPeer& peer, const std::string& query = "") {
  ASSERT_TRUE(tessaly::Request("POST", peer.boxIp(), "/testbed/expire" + query, std::nullopt).err.ok());
}

class BoxWebApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";
    // The token cache is cleared so each test begins with a real login.
    tessaly::lan::ForgetDeviceTokens();
  }
};

TEST_F(BoxWebApi, LogsInOnceReusesTheTokenAndLogsInOnceMoreAfterItExpired) {
  BoxPeer peer(41, {2});
  ASSERT_TRUE(peer.ok()) << peer.error();
  const std::string ip = peer.boxIp();

  // The first call logs in and caches the token; the second reuses it, so logins stays at 1.
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    auto r = DeviceRequestWithToken("GET", ip, kConfig, std::nullopt);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.data["username"], peer.username(ip));
    EXPECT_EQ(Json::parse(r.body)["code"], 200);
  }
  EXPECT_EQ(stats(peer)["logins"], 1);
  EXPECT_EQ(stats(peer)["tokenHeaderNames"], Json({"Token", "Token"})) << "sent under its canonical name";
  EXPECT_NE(peer.output().find(R"(content-type application/json body {"password":"vurko","username":"admin"})"),
            std::string::npos)
      << peer.output();

  // After the expiry, the refused call is repeated once after a new login: 2 earlier calls, then
  // the refused one and its repeat, make 4 config calls and 2 logins.
  expire(peer);
  auto r = DeviceRequestWithToken("GET", ip, kConfig, std::nullopt);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.data["username"], peer.username(ip));
  EXPECT_EQ(stats(peer)["logins"], 2);
  EXPECT_EQ(stats(peer)["configCalls"], 4) << "the refused call was repeated once";
}

TEST_F(BoxWebApi, OnlyTheExactExpiryTextLogsInAgain) {
  BoxPeer peer(42, {2});
  ASSERT_TRUE(peer.ok()) << peer.error();
  const std::string ip = peer.boxIp();
  // A refusal whose text differs only in case or a trailing space is returned as the error with no
  // new login; only the exact text triggers one.
  struct Case {
    std::string query;
    std::string error;
    int loginsAdded;
  } cases[] = {
      {"?msg=Token%20expired", "Token expired", 0},
      {"?msg=token%20expired%20", "token expired ", 0},
      // A box that keeps saying so: one new login, then its refusal is the answer.
      {"?always=1", "token expired", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    tessaly::lan::ForgetDeviceTokens();
    ASSERT_TRUE(DeviceRequestWithToken("GET", ip, kConfig, std::nullopt).err.ok());
    // The count is taken after this case's first login, so only logins caused by the refusal are
    // measured.
    int before = stats(peer)["logins"];
    expire(peer, c.query);
    auto r = DeviceRequestWithToken("GET", ip, kConfig, std::nullopt);
    EXPECT_EQ(r.err.text(), c.error);
    EXPECT_EQ(stats(peer)["logins"].get<int>() - before, c.loginsAdded);
  }
}

TEST_F(BoxWebApi, AFailedLoginCachesNothing) {
  BoxPeer peer(43, {2}, {"--password", "other"});
  ASSERT_TRUE(peer.ok()) << peer.error();
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    auto r = DeviceRequestWithToken("GET", peer.boxIp(), kConfig, std::nullopt);
    EXPECT_EQ(r.err.text(), "username or password error");
    EXPECT_TRUE(r.body.empty());
  }
  // Nothing was cached after the failed login, so the second call logged in again, and the config
  // path was never reached.
  EXPECT_EQ(peer.countLines("login at"), 2) << "each call tried again";
  EXPECT_EQ(peer.countLines("config at"), 0);

  auto login = tessaly::lan::LoginGetToken(peer.boxIp(), "other");
  EXPECT_TRUE(login.ok()) << login.err.text();
  // With the box's real password, login returns a 24-character token.
  EXPECT_EQ(login.value.size(), 24u);
}

}  // namespace
