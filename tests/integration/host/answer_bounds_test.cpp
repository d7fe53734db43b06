// Answers that the JSON API and the update catalogue read whole into memory
// stop at their bound, against the loopback HTTP peer.
#include <gtest/gtest.h>

#include "host/download.h"
#include "core/settings.h"
#include "host/request.h"
#include "support/http_peer.h"

namespace {

TEST(AnswerBounds, ABodyBeyondItsBoundEndsTheExchangeWithAnError) {
  testsupport::HttpPeer peer;
  ASSERT_GT(peer.port(), 0);
  const std::string envelope = R"({"code":200,"msg":"","data":{"pad":")";
  peer.put("ok.json", envelope + "x\"}}");
  peer.put("api.json", envelope + std::string(tessaly::Requester::kMaxAnswerBytes, 'x') + "\"}}");
  peer.put("catalogue.json", std::string((4u << 20) + 1, ' '));
  // The box API is plain http; the catalogue comes over https from the test CA.
  const std::string plain = peer.httpUrl("");
  const std::string base = plain.substr(plain.find("//") + 2);

  auto ok = tessaly::Request("GET", base, "/ok.json", std::nullopt);
  EXPECT_TRUE(ok.err.ok()) << ok.err.text();
  auto api = tessaly::Request("GET", base, "/api.json", std::nullopt);
  EXPECT_NE(api.err.text().find("answer longer than 16777216 bytes"), std::string::npos) << api.err.text();

  tessaly::Settings::get().set("downloadCaFile", peer.ca());
  auto small = tessaly::host::HttpGet(peer.url("/ok.json"));
  EXPECT_TRUE(small.err.ok()) << small.err.text();
  auto catalogue = tessaly::host::HttpGet(peer.url("/catalogue.json"));
  EXPECT_NE(catalogue.err.text().find("answer longer than 4194304 bytes"), std::string::npos) << catalogue.err.text();
  EXPECT_LE(catalogue.body.size(), 4u << 20);
  tessaly::Settings::get().load();
}

}  // namespace
