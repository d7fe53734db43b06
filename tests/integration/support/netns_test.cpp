// The two-host harness itself: a namespace joined by a veth pair can be reached.
#include <gtest/gtest.h>

#include "support/netns.h"

namespace {

TEST(NetnsHarness, VethPairJoinsTheTestNamespaceToATestHost) {
  if (!testsupport::CanUseNetns()) GTEST_SKIP() << "needs root in the test namespace";
  testsupport::NetnsHost host;
  ASSERT_TRUE(host.ok());
  testsupport::VethLink link(nullptr, {"10.77.9.1/24"}, &host, {"10.77.9.2/24", "10.77.9.3/24"});
  ASSERT_TRUE(link.ok()) << link.error();
  auto r = testsupport::RunProcess({"ping", "-c", "1", "-W", "2", "10.77.9.3"});
  if (r.status == 127 || r.status == -1) {
    // No ping on this machine: check the address from inside the host instead.
    r = host.run({"ip", "-4", "addr", "show", "dev", link.nameB()});
    EXPECT_NE(r.out.find("10.77.9.3"), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

}  // namespace
