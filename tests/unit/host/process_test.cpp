/*
 * Tests the host's process helpers. ProcessExec runs a program with arguments, or, given none,
 * runs the program text as a shell line. It returns the combined output, the exit code and an
 * Error. ProcessStartDetached starts a program without waiting. RunExeElevated and StartViaPkexec
 * start a program with raised rights, either directly as root or through a pkexec at a given path;
 * the tests supply scripts with chosen exit codes. FindProcessByExecutable and TerminateProcess
 * find a running program by its path and end it.
 */
#include "host/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host/process_spawn.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace {

using tessaly::host::ProcessExec;
using tessaly::host::ProcessExecViaCmd;

// ---- ProcessExec / ProcessExecViaCmd ----

TEST(ProcessExec, CollectsOutputExitCodeAndError) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string output;
    int exitCode;
    std::string err;
  };
  // With arguments, the program runs without a shell, so "a b" stays one argument. With no
  // arguments the text goes to a shell, and exit 3 becomes "exit status 3". stderr is merged into
  // the output in arrival order. stdin is empty, so cat ends at once. A signal gives -1 and
  // "signal: killed".
  const Case cases[] = {
      {"program with arguments", "printf", {"%s|", "a b", "c"}, "a b|c|", 0, ""},
      {"empty args is a shell line", "echo one; echo two >&2; exit 3", {}, "one\ntwo\n", 3, "exit status 3"},
      {"both streams in arrival order", "/bin/sh", {"-c", "printf a; printf b >&2; printf c"}, "abc", 0, ""},
      {"standard input is empty", "cat", {"-"}, "", 0, ""},
      {"killed by a signal", "kill -9 $$", {}, "", -1, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ProcessExec(c.program, c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err.text(), c.err);
  }
}

TEST(ProcessExec, ProgramThatCannotStartGivesMinusOneAndTheStartError) {
  // A program that cannot be started gives -1 and the system's error text.
  auto r = ProcessExec("/nonexistent/tool", {"x"});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("No such file"), std::string::npos) << r.err.text();
}

TEST(ProcessExec, ShellLineReachesTheShellVerbatim) {
  // The raw string keeps every quote. The shell does the splitting and the $((1+2)) expansion, so
  // "a  b" keeps both spaces.
  auto r = ProcessExecViaCmd(R"(printf '%s|' "a  b" 'c"d' $((1+2)))");
  EXPECT_EQ(r.output, "a  b|c\"d|3|");
  EXPECT_TRUE(r.err.ok());
}

TEST(ProcessExec, ChildSeesOnlyTheStandardDescriptors) {
  // Opened without O_CLOEXEC, so it would be inherited unless the helper closes it.
  int leaky = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  // $$ is the shell's own pid, so this lists the shell's descriptors and not those ls opens
  // itself.
  auto r = ProcessExecViaCmd("ls /proc/$$/fd");
  close(leaky);
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

// ---- detached and elevated starts ----

bool isGoneOrReaped(pid_t pid) {
  // The /proc entry disappears only after the exit status has been collected. A zombie keeps its
  // entry.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  return !in;  // a zombie would still have its entry
}

TEST(ProcessStartDetached, RunsWithoutWaitingAndLeavesNoZombie) {
  testsupport::TempDir dir;
  std::string pidFile = dir.file("pid");
  // The shell writes its pid into a temporary file and renames it, so the reader never sees a
  // partial number.
  tessaly::host::ProcessStartDetached("/bin/sh",
                                      {"-c", "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(pidFile); }, std::chrono::seconds(10)));
  pid_t pid = std::stoi(testsupport::ReadFile(pidFile));
  // The detached child must also be reaped once it exits, not left as a zombie.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return isGoneOrReaped(pid); }, std::chrono::seconds(10)));
  tessaly::host::ProcessStartDetached("/nonexistent/tool", {});  // not reported, must not crash
}

TEST(RunExeElevated, AsRootStartsInTheWorkingDirectoryWithSplitParameters) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the test entry runs in a user namespace)";
  testsupport::TempDir dir;
  auto err = tessaly::host::RunExeElevated(
      "/bin/sh", R"(-c "(pwd; echo \"$0\") > out.tmp && mv out.tmp out.txt" "two words")", dir.path(), 1);
  ASSERT_TRUE(err.ok()) << err.text();
  std::string out = dir.file("out.txt");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(out); }, std::chrono::seconds(10)));
  EXPECT_EQ(testsupport::ReadFile(out), dir.path() + "\ntwo words\n");
  // A missing program and an unbalanced quote in the parameters are both errors.
  EXPECT_TRUE(tessaly::host::RunExeElevated("/nonexistent/tool", "", "", 1));
  EXPECT_TRUE(tessaly::host::RunExeElevated("/bin/true", "\"unbalanced", "", 1));
}

// A stand-in pkexec: the tests decide whether "the user" agrees.
std::string fakePkexec(const testsupport::TempDir& dir, const std::string& body) {
  // The script goes into bin/ and is made executable so it can be run.
  std::filesystem::create_directories(dir.file("bin"));
  std::string path = dir.file("bin/pkexec");
  testsupport::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

TEST(RunExeElevated, PkexecRefusalIsAnErrorAndConsentStartsTheProgram) {
  testsupport::TempDir dir;
  // DISPLAY and one unrelated variable are set, so the test can check that only DISPLAY reaches
  // the program.
  testsupport::ScopedEnv display("DISPLAY", ":77"), other("SECRET_OTHER", "x");
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    tessaly::host::ElevationRefusal refusal;
  };
  using tessaly::host::ElevationRefusal;
  // Exit 126 maps to kCancelled and 127 to kNotAuthorised. On success ElevationRefusalOf gives
  // kOther. The agreeing script clears the environment with env -i, so DISPLAY can only arrive
  // through the arguments.
  const Case cases[] = {
      {"dismissed after a while", "sleep 0.3; exit 126", false, ElevationRefusal::kCancelled},
      {"not authorised", "exit 127", false, ElevationRefusal::kNotAuthorised},
      {"agreed", "sleep 0.3; exec env -i \"$@\"", true, ElevationRefusal::kOther},  // pkexec clears the environment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pk = fakePkexec(dir, c.body);
    std::remove(dir.file("out.txt").c_str());
    auto err = tessaly::host::StartViaPkexec(
        pk, "/bin/sh", {"-c", "(pwd; echo $DISPLAY; echo $SECRET_OTHER) > out.txt.tmp && mv out.txt.tmp out.txt"},
        dir.path());
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    EXPECT_EQ(tessaly::host::ElevationRefusalOf(err), c.refusal) << err.text();
    if (c.ok) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(dir.file("out.txt")); },
                                         std::chrono::seconds(10)));
      // The expected lines are the working folder, :77, and an empty line for SECRET_OTHER.
      EXPECT_EQ(testsupport::ReadFile(dir.file("out.txt")), dir.path() + "\n:77\n\n")
          << "the session's display is handed on, nothing else";
    }
  }
}

// What pkexec is asked to run: the installed executable as it is (its polkit
// action names that path, so the prompt names the assistant), anything else
// through env with the working folder and the display.
TEST(RunExeElevated, TheInstalledExecutableGoesToPkexecDirectlyOthersThroughEnv) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv display("DISPLAY", ":77"), other("SECRET_OTHER", "x");
  // The path must be absolute.
  const std::string installed = tessaly::host::InstalledExecutable();
  ASSERT_EQ(installed.front(), '/');
  // What pkexec got, one argument a line.
  std::string pk = fakePkexec(dir, "printf '%s\\n' \"$@\" > " + dir.file("argv.txt"));
  auto pkexecArgs = [&](const std::string& program) {
    auto err = tessaly::host::StartViaPkexec(pk, program, {"--aw", "-pid=7"}, dir.path());
    EXPECT_TRUE(err.ok()) << err.text();
    return testsupport::ReadFile(dir.file("argv.txt"));
  };
  // The installed executable is passed as the first argument, followed by its own arguments with
  // nothing added.
  EXPECT_EQ(pkexecArgs(installed), installed + "\n--aw\n-pid=7\n");

  // Any other program is wrapped as env --chdir=<dir>, then DISPLAY=:77, then the program and its
  // arguments. SECRET_OTHER does not appear.
  std::string viaEnv = pkexecArgs("/build/tree/tessaly");
  EXPECT_EQ(viaEnv.rfind("env\n--chdir=" + dir.path() + "\n", 0), 0u) << viaEnv;
  EXPECT_NE(viaEnv.find("\nDISPLAY=:77\n"), std::string::npos) << viaEnv;
  EXPECT_EQ(viaEnv.find("SECRET_OTHER"), std::string::npos) << viaEnv;
  const std::string tail = "\n/build/tree/tessaly\n--aw\n-pid=7\n";
  // std::min keeps the substr start from going below zero, wrapping as a size_t, when the output
  // is shorter than the expected tail.
  EXPECT_EQ(viaEnv.substr(viaEnv.size() - std::min(viaEnv.size(), tail.size())), tail) << viaEnv;
}

// ---- finding and ending processes ----

TEST(FindProcessByExecutable, MatchesThePathInAnyCaseAndTerminateEndsIt) {
  testsupport::TempDir dir;
  std::string exe = dir.file("sleeper");
  // A copy of sleep at a unique path, so only this child matches the path.
  std::filesystem::copy_file("/bin/sleep", exe);
  chmod(exe.c_str(), 0755);
  testsupport::Child child({exe, "60"});
  std::string upper = exe;
  // The path is searched in upper case, to show the match ignores case.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::vector<uint32_t> ids;
  // The new process may not be listed at once, so the test polls.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto r = tessaly::host::FindProcessByExecutable(upper);
        ids = r.value;
        return r.ok() && !ids.empty();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(ids, std::vector<uint32_t>{static_cast<uint32_t>(child.pid())});
  // One extra character finds nothing, so a path that only starts the same does not match.
  EXPECT_TRUE(tessaly::host::FindProcessByExecutable(exe + "x").value.empty());
  EXPECT_TRUE(tessaly::host::TerminateProcess(static_cast<uint32_t>(child.pid())).ok());
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), -1) << "ended by a signal";
  // pid 0 is refused with an error.
  EXPECT_TRUE(tessaly::host::TerminateProcess(0));
}

}  // namespace
