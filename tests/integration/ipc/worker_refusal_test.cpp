// A desktop user's row that needs the admin worker, when the administrator
// prompt is dismissed or polkit refuses: -1012 with a text that says which.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json_util.h"
#include "support/as_user.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kUser = 65534;

TEST(WorkerRefusal, ADismissedPromptAndAPolkitRefusalAreToldApart) {
  testsupport::UserWorld world;
  if (!world.unusable().empty()) GTEST_SKIP() << world.unusable();
  const std::string home = world.userFolder("home", kUser);
  struct Row {
    const char* name;
    int pkexecStatus;
    int code;
    const char* msg;
  };
  const Row rows[] = {
      {"dismissed", 126, -1012, "administrator prompt cancelled"},
      {"refused", 127, -1012, "not authorised as administrator"},
      // Any other end of pkexec reads as a start; no worker ever registers.
      {"pkexec ended otherwise", 1, -2001, "fail to start worker: -2001"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A pkexec that answers as the user (or polkit) did.
    const std::string bin = world.userFolder(std::string("pk-") + std::to_string(r.pkexecStatus), kUser);
    const std::string pk = bin + "/pkexec";
    testsupport::WriteFile(pk, "#!/bin/sh\nexit " + std::to_string(r.pkexecStatus) + "\n");
    ::chmod(pk.c_str(), 0755);
    testsupport::RunOptions opt{
        .cwd = home, .env = {{"PATH", bin + ":/usr/bin:/bin"}, {"HOME", home}, {"TMPDIR", home}}, .timeout = 60s};
    auto run =
        testsupport::RunProcess(testsupport::UserWorld::AsUser(kUser, {world.exe(), "call", "startSpooler"}), opt);
    auto answer = tessaly::parseJson(run.out);
    ASSERT_TRUE(answer.ok()) << run.out << run.err;
    EXPECT_EQ(answer.value["code"], r.code) << run.out;
    EXPECT_EQ(answer.value["msg"], r.msg) << run.out;
  }
}

}  // namespace
