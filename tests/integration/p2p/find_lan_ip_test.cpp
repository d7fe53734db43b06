// Finding the box of a device on the LAN by its account name, from the
// discovery answer or, when the answer leaves it out, from the box web API.
#include <gtest/gtest.h>

#include "agent/p2p_negotiation.h"
#include "core/context.h"
#include "lan/device_api.h"
#include "support/box_peer.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Context;

TEST(FindLanIp, MatchesTheAccountNameFromTheDiscoveryAnswerOrTheWebApi) {
  if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";
  if (!lantest::PrivateNamespaceHere()) GTEST_SKIP() << "discovery runs in a private network namespace only";
  for (bool fromWebApi : {false, true}) {
    SCOPED_TRACE(fromWebApi);
    tessaly::lan::ForgetDeviceTokens();
    std::vector<std::string> args;
    if (fromWebApi) args.push_back("--ping-without-username");
    lantest::BoxPeer boxes(fromWebApi ? 65 : 64, {2, 3}, args);
    ASSERT_TRUE(boxes.ok()) << boxes.error();
    const std::string wanted = boxes.username(boxes.boxIp(1));

    EXPECT_EQ(tessaly::agent::FindLanIp(Context::withTimeout(Context::background(), 5s), wanted), boxes.boxIp(1));
    EXPECT_EQ(boxes.countLines("config at") > 0, fromWebApi) << boxes.output();
    // An account name differing only in case is another account.
    std::string other = wanted;
    other[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(other[0])));
    EXPECT_EQ(tessaly::agent::FindLanIp(Context::withTimeout(Context::background(), 2s), other), "");
  }
}

}  // namespace
