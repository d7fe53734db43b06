/*
 * Tests InstallAgent and IsProcessRunning. InstallAgent runs an installer silently into a target
 * folder, but only after checking that the installer is a regular, unlinked file that no other
 * user could have written. IsProcessRunning matches a process by its whole name. The installers
 * here are shell scripts that record their arguments, so the tests can see both what was passed
 * and whether the script ran at all.
 */
#include "remote_tool/install_agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "remote_tool/process_running.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using tessaly::remote_tool::InstallAgent;

// Records its arguments one per line into DIR/args, where DIR is the
// folder of /D=DIR.
constexpr const char* kRecorder =
    "#!/bin/sh\n"
    "dir=${2#/D=}\n"
    "mkdir -p \"$dir\" && printf '%s\\n' \"$@\" > \"$dir/args\"\n";

// The installer gets exactly two arguments, /S and /D=target, and the returned tool path is the
// target plus "/tunnelmate".
TEST(InstallAgent, RunsTheInstallerSilentlyWithThePagesFolderAsOneArgument) {
  testsupport::TempDir dir;
  std::string installer = dir.file("setup");
  testsupport::WriteFile(installer, kRecorder);
  ::chmod(installer.c_str(), 0755);
  // Blanks and shell characters stay inside the one argument.
  std::string target = dir.file("Tunnelmate Lite; touch x $(id)");
  auto r = InstallAgent(installer, target, ::geteuid());
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.value, target + "/tunnelmate");
  EXPECT_EQ(testsupport::ReadFile(target + "/args"), "/S\n/D=" + target + "\n");
  // No file x appears, so the semicolon and $(id) inside the target were never run as shell
  // commands.
  EXPECT_FALSE(fs::exists(dir.file("x")));

  // A failing installer gives its error together with the tool's path.
  testsupport::WriteFile(installer, "#!/bin/sh\necho broken\nexit 3\n");
  auto failed = InstallAgent(installer, target, ::geteuid());
  EXPECT_EQ(failed.err.text(), "exit status 3");
  EXPECT_EQ(failed.value, target + "/tunnelmate");
}

// Each refusal must give its exact message, return no path and leave the out folder uncreated,
// which shows the installer never ran.
TEST(InstallAgent, RefusesWhatAnotherUserCouldHaveWritten) {
  testsupport::TempDir dir;
  std::string good = dir.file("good");
  testsupport::WriteFile(good, kRecorder);
  ::chmod(good.c_str(), 0755);
  std::string groupWritable = dir.file("group-writable");
  testsupport::WriteFile(groupWritable, kRecorder);
  ::chmod(groupWritable.c_str(), 0775);
  std::string link = dir.file("link");
  fs::create_symlink(good, link);
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
  fs::create_directories(dir.file("folder"));

  struct Case {
    std::string installer, err;
  };
  // A missing file fails at open with the system's message; the other refusals name the installer
  // and the check it failed.
  std::vector<Case> cases = {
      {groupWritable, "installer " + groupWritable + " is writable by other users"},
      {link, "installer " + link + " is a symbolic link"},
      {fifo, "installer " + fifo + " is not a regular file"},
      {dir.file("folder"), "installer " + dir.file("folder") + " is not a regular file"},
      {dir.file("missing"), "open " + dir.file("missing") + ": No such file or directory"},
  };
  // A file of someone else (made so when we may hand it over).
  std::string foreign = dir.file("foreign");
  testsupport::WriteFile(foreign, kRecorder);
  ::chmod(foreign.c_str(), 0755);
  // Handing a file to another uid needs root, so this case is added only when running as root and
  // chown succeeds.
  if (::geteuid() == 0 && ::chown(foreign.c_str(), 12345, 12345) == 0)
    cases.push_back({foreign, "installer " + foreign + " belongs to another user"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installer);
    std::string target = dir.file("out");
    auto r = InstallAgent(c.installer, target, ::geteuid());
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.value, "");
    EXPECT_FALSE(fs::exists(target)) << "the installer ran";
  }
  // Root's own files count as safe for any user.
  if (::geteuid() == 0) {
    // As root the good installer is owned by root, and it is accepted even when the expected owner
    // is uid 12345.
    EXPECT_TRUE(InstallAgent(good, dir.file("out"), 12345).err.ok());
  }
}

// /proc/self/comm holds this process's name as the kernel keeps it, at most 15 characters,
// followed by a line feed.
TEST(IsProcessRunning, ComparesTheWholeProcessName) {
  std::string self = testsupport::ReadFile("/proc/self/comm");
  self.pop_back();  // line feed
  struct Case {
    std::string name;
    bool running;
  };
  const Case cases[] = {
      {self, true},
      {self.substr(0, self.size() - 1), false},
      {self + "-and-more-than-the-kernel-keeps", self.size() == 15},
      {"", false},
      {"no-such-process", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tessaly::remote_tool::IsProcessRunning(c.name), c.running);
  }
}

}  // namespace
