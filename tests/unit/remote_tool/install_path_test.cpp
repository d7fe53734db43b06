/*
 * Tests where the agent tool is looked for. GetAgentInstallPath tries a search path, then a
 * desktop autostart entry, then a list of program folders, and reports a path together with
 * whether the tool is there. GetRegInstallerPath searches a colon-separated list of folders for an
 * executable. A Places object builds each arrangement inside one temporary folder and points
 * XDG_CONFIG_HOME at it, so every case starts from fresh folders.
 */
#include "remote_tool/install_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/process.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaly::remote_tool;

// A world of three program folders (the second and third made on demand),
// a search path and an autostart folder, all in one temporary folder.
class Places {
 public:
  Places() {
    fs::create_directories(dir_.file("bin"));
    fs::create_directories(dir_.file("config/autostart"));
  }
  // The leading "relative" entry is no absolute folder, so bin is the only usable entry of the
  // search path.
  InstallPlaces places() const {
    return {.searchPath = "relative:" + dir_.file("bin"),
            .autoStartName = "QVTunnelmate",
            .programFolders = {dir_.file("p1"), dir_.file("p2"), dir_.file("p3")}};
  }
  // Creates the folder chain if needed and writes an executable script named tunnelmate into it.
  std::string tool(const std::string& folder) {
    std::string path = dir_.file(folder + "/tunnelmate");
    fs::create_directories(fs::path(path).parent_path());
    testsupport::WriteFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string folder(const std::string& f) {
    fs::create_directories(dir_.file(f));
    return dir_.file(f);
  }
  void autostart(const std::string& exec) {
    // The Exec line of QVTunnelmate.desktop names the given file.
    testsupport::WriteFile(dir_.file("config/autostart/QVTunnelmate.desktop"),
                           "[Desktop Entry]\nType=Application\nExec=" + exec + "\n");
  }
  testsupport::TempDir dir_;
  // Declared after dir_ because members are initialised in declaration order and this one reads
  // dir_.file.
  testsupport::ScopedEnv config_{"XDG_CONFIG_HOME", dir_.file("config")};
};

// A tool on the search path wins, then the file an autostart entry names if it exists, then a
// product folder holding the tool. Failing those, the result is the first existing product folder,
// or else the first existing program folder with "/Tunnelmate/tunnelmate" added, both marked not
// installed.
TEST(GetAgentInstallPath, LooksOnThePathThenTheAutostartEntryThenTheProgramFolders) {
  struct Case {
    const char* name;
    std::function<std::string(Places&)> arrange;  // gives the expected path
    bool installed;
  };
  const Case cases[] = {
      {"nothing anywhere", [](Places&) { return std::string(); }, false},
      {"first existing program folder",
       [](Places& w) { return w.folder("p2") + "/Tunnelmate/tunnelmate"; }, false},
      {"an empty product folder is remembered",
       [](Places& w) {
         // p1 exists but holds no product folder, so the product folder in p2 is preferred.
         w.folder("p1");
         return w.folder("p2/Tunnelmate Remote") + "/tunnelmate";
       },
       false},
      {"the first empty product folder wins over later ones",
       [](Places& w) {
         // p3's product folder exists too, but p2 comes earlier in the list of program folders.
         w.folder("p3/Tunnelmate");
         return w.folder("p2/Tunnelmate Lite") + "/tunnelmate";
       },
       false},
      {"a later folder holding the tool beats an empty earlier one",
       [](Places& w) {
         w.folder("p1/Tunnelmate");
         return w.tool("p3/Tunnelmate Lite");
       },
       true},
      {"the autostart entry's file",
       [](Places& w) {
         // The autostart entry beats a tool already present in p1.
         w.tool("p1/Tunnelmate");
         std::string t = w.tool("elsewhere");
         w.autostart(t);
         return t;
       },
       true},
      {"an autostart entry naming no file is passed over",
       [](Places& w) {
         // The entry names a file that does not exist, so the lookup falls through to the program
         // folders.
         w.autostart(w.dir_.file("gone/tunnelmate"));
         return w.tool("p1/Tunnelmate");
       },
       true},
      {"the search path first",
       [](Places& w) {
         // A tool in bin beats a valid autostart entry.
         w.autostart(w.tool("elsewhere"));
         return w.tool("bin");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Places for each case keeps one arrangement from leaking into the next.
    Places w;
    std::string expected = c.arrange(w);
    auto r = GetAgentInstallPath(w.places());
    EXPECT_EQ(r.path, expected);
    EXPECT_EQ(r.installed, c.installed);
  }
}

TEST(GetRegInstallerPath, TakesOnlyExecutablesInAbsoluteFolders) {
  testsupport::TempDir dir;
  fs::create_directories(dir.file("a"));
  fs::create_directories(dir.file("b/tunnelmate"));  // a folder, not a program
  fs::create_directories(dir.file("c"));
  testsupport::WriteFile(dir.file("a/tunnelmate"), "not executable");
  testsupport::WriteFile(dir.file("c/tunnelmate"), "");
  ::chmod(dir.file("c/tunnelmate").c_str(), 0755);
  // In "a::b:c" the empty entry is skipped, a's file is not executable and b's tunnelmate is a
  // folder, so only c qualifies.
  std::string path = dir.file("a") + "::" + dir.file("b") + ":" + dir.file("c");
  EXPECT_EQ(GetRegInstallerPath("tunnelmate", path), dir.file("c/tunnelmate"));
  // No executable found, or an empty list, gives an empty string.
  EXPECT_EQ(GetRegInstallerPath("tunnelmate", dir.file("a")), "");
  EXPECT_EQ(GetRegInstallerPath("tunnelmate", ""), "");
}

}  // namespace
