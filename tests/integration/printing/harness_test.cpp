// The printing harness itself: a private cupsd whose PCL queue delivers a
// job to the raw sink, and whose control script stops and starts it.
#include <gtest/gtest.h>

#include "support/cupsd.h"

namespace {

using namespace std::chrono_literals;

TEST(PrintingHarness, PclQueueDeliversAJobToTheSink) {
  if (!testsupport::PrivateCupsd::Usable()) GTEST_SKIP() << "a private cupsd needs real root";
  testsupport::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.ok()) << cupsd.error();
  testsupport::RawSink sink;
  ASSERT_TRUE(sink.ok());
  ASSERT_EQ(testsupport::CreatePclQueue(cupsd, "pcl", sink.uri()), "");

  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.file("hello.txt"), "hello from the harness\n");
  auto r = cupsd.tool({"lp", "-d", "pcl", tmp.file("hello.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto jobs = sink.waitForJobs(1, 60s);
  ASSERT_EQ(jobs.size(), 1u) << cupsd.errorLog();
  // PCL jobs open with the printer reset (ESC E).
  EXPECT_EQ(jobs[0].substr(0, 2),
            "\x1b"
            "E");
}

TEST(PrintingHarness, ControlScriptStopsAndStartsTheScheduler) {
  if (!testsupport::PrivateCupsd::Usable()) GTEST_SKIP() << "a private cupsd needs real root";
  testsupport::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.ok()) << cupsd.error();
  EXPECT_TRUE(cupsd.stop());
  EXPECT_FALSE(cupsd.answers());
  EXPECT_TRUE(cupsd.start());
  EXPECT_TRUE(cupsd.answers());
  // Starting a running scheduler counts as success.
  EXPECT_TRUE(cupsd.start());
}

}  // namespace
