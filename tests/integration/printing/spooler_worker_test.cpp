// The spooler commands of the admin worker, sent by this test process as
// the master to the real worker executable, which controls a private cupsd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/admin_worker.h"
#include "support/cupsd.h"

namespace {

using namespace std::chrono_literals;
using tessaly::ipc::SendCmdAndWait;

TEST(SpoolerWorker, StopStartAndRestartTheScheduler) {
  if (!testsupport::PrivateCupsd::Usable()) GTEST_SKIP() << "a private cupsd needs real root";
  testsupport::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.ok()) << cupsd.error();
  cupsd.exportEnv();  // the worker inherits it
  testsupport::TempDir work;
  ::chmod(work.path().c_str(), 0777);
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  tessaly::ipc::SetWorkerExecutable(testsupport::TessalyBin());
  tessaly::ipc::ServeWorkerPipeOnDemand();

  auto stop = SendCmdAndWait("stopSpooler", nullptr, 60s);
  EXPECT_EQ(stop.code, 0) << stop.data << stop.err.text();
  EXPECT_FALSE(cupsd.answers());
  auto again = SendCmdAndWait("stopSpooler", nullptr, 60s);
  EXPECT_EQ(again.code, -1005) << "stopping a stopped spooler fails, as the service manager says";
  EXPECT_EQ(again.data, "exit status 2");

  auto restart = SendCmdAndWait("restartSpooler", nullptr, 60s);
  EXPECT_EQ(restart.code, 0) << restart.data;
  EXPECT_TRUE(cupsd.answers()) << "a restart brings a stopped spooler back";
  auto start = SendCmdAndWait("startSpooler", nullptr, 60s);
  EXPECT_EQ(start.code, 0) << start.data;
  EXPECT_TRUE(start.data.empty());

  tessaly::ipc::QuitWorker();
  [[maybe_unused]] int rc = ::chdir("/");
}

}  // namespace
