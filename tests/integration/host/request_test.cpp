// JSON API requests against the testbed box's HTTP side: the address rule,
// headers, the envelope, and the deadline of the whole exchange.
#include <gtest/gtest.h>

#include <chrono>

#include "support/box_peer.h"
#include "host/request.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Json;
using tessaly::Request;

// Each test gets its own box peer; GTEST_SKIP in SetUp stops the test before its body runs, so
// peer_ is only used once it was built and reported ok.
class RequestToABox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";
    peer_ = std::make_unique<lantest::BoxPeer>(51, std::vector<int>{2}, std::vector<std::string>{"--mute-commands"});
    ASSERT_TRUE(peer_->ok()) << peer_->error();
  }
  std::string ip() const { return peer_->boxIp(); }
  std::unique_ptr<lantest::BoxPeer> peer_;
};

TEST_F(RequestToABox, BareAddressBodyAndHeadersGoOutAsSpecified) {
  // The echo endpoint returns what it received, so these checks see the request as sent: the
  // lowercase header names are expected back in canonical capitalisation, and the header map's
  // content-type replaces the one the JSON body would bring.
  auto r = Request("POST", ip(), "/testbed/echo", Json{{"a", "<b>"}},
                   {{"x-custom-thing", "1"}, {"content-type", "application/vnd.box+json"}});
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.data["method"], "POST");
  EXPECT_EQ(r.data["path"], "/testbed/echo");
  EXPECT_EQ(r.data["body"], R"({"a":"<b>"})");
  const Json& h = r.data["headers"];
  EXPECT_EQ(h["X-Custom-Thing"], "1");
  EXPECT_EQ(h["Content-Type"], "application/vnd.box+json") << "the header map wins over the body's type";
  EXPECT_EQ(Json::parse(r.body)["code"], 200);

  auto get = Request("GET", "http://" + ip(), "/testbed/echo", std::nullopt);
  ASSERT_TRUE(get.err.ok()) << get.err.text();
  EXPECT_EQ(get.data["body"], "");
  EXPECT_FALSE(get.data["headers"].contains("Content-Type")) << get.data.dump();

  // A header that would split the request is refused before anything is sent.
  for (const tessaly::HeaderMap& bad : {tessaly::HeaderMap{{"bad name", "1"}}, tessaly::HeaderMap{{"X-A", "1\r\nX-B: 2"}}}) {
    // A header name with a space and a value holding CR LF must both be refused; the check is on
    // the error text only.
    auto r2 = Request("GET", ip(), "/testbed/echo", std::nullopt, bad);
    EXPECT_NE(r2.err.text().find("invalid header field"), std::string::npos) << r2.err.text();
  }
}

// Only a JSON body whose "code" is the number 200 counts as success, and then "data" becomes the
// result (7 here). A string "200" fails, and so does a body that is not JSON; the raw body becomes
// the error text. Code 401 yields its msg as the text, and code 500 without msg yields empty text
// but is still an error.
TEST_F(RequestToABox, EnvelopeDecidesSuccess) {
  struct Case {
    std::string path;
    bool ok;
    std::string error;
  } cases[] = {
      {"/testbed/echo?code=401&msg=token%20expired", false, "token expired"},
      {"/testbed/echo?code=500", false, ""},  // a refusal without text is still an error
      {"/testbed/raw?body=%3Chtml%3Enope%3C/html%3E", false, "<html>nope</html>"},
      {"/testbed/raw?body=%7B%22code%22:%22200%22%7D", false, R"({"code":"200"})"},
      {"/testbed/raw?body=%7B%22code%22:200,%22data%22:7%7D", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Request("GET", ip(), c.path, std::nullopt);
    EXPECT_EQ(r.err.ok(), c.ok);
    EXPECT_EQ(r.err.text(), c.error);
    if (c.ok) {
      EXPECT_EQ(r.data, 7);
    }
  }
}

// The endpoint delays 8000 ms; a timeout between 4900 and 7000 ms shows a single five-second
// deadline over connect, headers and body together.
TEST_F(RequestToABox, TheWholeExchangeHasFiveSeconds) {
  auto start = std::chrono::steady_clock::now();
  auto r = Request("GET", ip(), "/testbed/slow?ms=8000", std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.err.is(tessaly::ErrorKind::Timeout)) << r.err.text();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7000ms) << "the slow body is cut off by the one deadline";
}

}  // namespace
