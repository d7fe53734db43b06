/*
 * Checks that ParseMasterPid reads the pid from an argument that begins exactly with -pid=, skips
 * other and empty arguments, and gives nothing unless the rest is a whole unsigned decimal.
 */
#include <gtest/gtest.h>

#include "ipc/admin_worker.h"

namespace {

TEST(AdminWorker, ParseMasterPidReadsOnlyAWholeDecimalId) {
  struct Case {
    std::vector<std::string> args;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {{"--aw", "", "-pid=1234"}, 1234}, {{"-pid=42", "--aw"}, 42},    {{"--aw"}, std::nullopt},
      {{"-pid="}, std::nullopt},         {{"-pid=12x"}, std::nullopt}, {{"-pid=-3"}, std::nullopt},
      {{"x-pid=5"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(tessaly::ipc::ParseMasterPid(c.args), c.pid);
  }
}

}  // namespace
