// A driver package unpacked in a folder other users share (the temporary
// folder): the PPD that addPrinter installs is the one the archive carried,
// whatever another user prepared or swapped there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "core/json_util.h"
#include "support/as_user.h"
#include "support/cupsd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaly::Json;
using testsupport::ReadFile;
using testsupport::RunProcess;

constexpr uid_t kOtherUser = 54321;

// CUPS's sample LaserJet PPD under a model name of its own.
std::string ppdNamed(const std::string& dir, const std::string& model) {
  auto r = RunProcess({"ppdc", "-d", dir, "/usr/share/cups/drv/sample.drv"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string ppd = ReadFile(dir + "/laserjet.ppd");
  for (const char* key : {"ModelName", "ShortNickName", "NickName"})
    ppd = std::regex_replace(ppd, std::regex(std::string("\\*") + key + ": \"[^\"]*\""),
                             std::string("*") + key + ": \"" + model + "\"");
  return ppd;
}

TEST(ArchiveDriver, ThePpdInstalledIsTheArchivesOwnWhateverAnotherUserPlantedBesideIt) {
  if (!testsupport::PrivateCupsd::Usable()) GTEST_SKIP() << "a private cupsd needs real root";
  testsupport::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.ok()) << cupsd.error();
  testsupport::RawSink sink;
  ASSERT_TRUE(sink.ok());
  testsupport::TempDir work, shared, build;
  // A folder every user may write into, as the system's temporary folder.
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  auto env = cupsd.env();
  env["TESSALY_PRINTER_PORT_TABLE"] = work.file("ports.json");
  env["XDG_STATE_HOME"] = work.file("state");
  auto call = [&](const std::string& cmd, const Json& params) {
    auto r = RunProcess({testsupport::TessalyBin(), "call", cmd, params.dump()},
                        {.cwd = work.path(), .env = env, .timeout = 150s});
    auto j = tessaly::parseJson(r.out);
    EXPECT_TRUE(j.ok()) << cmd << ": " << r.out << r.err;
    return j.value;
  };
  auto asOther = [](const std::string& line) {
    return RunProcess(testsupport::UserWorld::AsUser(kOtherUser, {"/bin/sh", "-c", line}));
  };

  // The package: printer.ppd of the model the archive stands for.
  testsupport::WriteFile(build.file("printer.ppd"), ppdNamed(build.file("ppdc"), "Marlin Archive Model"));
  const std::string archive = shared.file("driver.tar");
  ASSERT_EQ(RunProcess({"tar", "-cf", archive, "-C", build.path(), "printer.ppd"}).status, 0);
  // The other user's own driver, and the folder the old fixed name would use, made first.
  const std::string planted = shared.file("planted.ppd");
  testsupport::WriteFile(planted, ppdNamed(build.file("ppdc2"), "Planted Model"));
  ::chmod(planted.c_str(), 0644);
  auto made = asOther("mkdir -m 0777 '" + archive + ".d' && cp '" + planted + "' '" + archive + ".d/printer.ppd'");
  if (made.status != 0) GTEST_SKIP() << "cannot act as another user here: " << made.out << made.err;

  Json extracted = call("extractFile", {{"filepath", archive}});
  ASSERT_EQ(extracted["code"], 0) << extracted;
  const std::string folder = extracted["data"];
  EXPECT_NE(folder, archive + ".d");
  EXPECT_TRUE(ReadFile(archive + ".d/printer.ppd") == ReadFile(planted)) << "the other user's folder is left alone";

  // The other user swaps the unpacked PPD before it is installed, as they
  // could in a folder of theirs; in the private folder they cannot.
  auto swapped =
      asOther("cp '" + planted + "' '" + folder + "/x' && mv -f '" + folder + "/x' '" + folder + "/printer.ppd'");
  EXPECT_NE(swapped.status, 0) << swapped.out;

  Json port = call("createPrinterPort", {{"host", "127.0.0.1"}, {"port", sink.port()}, {"method", "vbs"}});
  ASSERT_EQ(port["code"], 0) << port;
  Json add = call("addPrinter", {{"extractPath", folder},
                                 {"infPath", "printer.ppd"},
                                 {"printerModel", "Marlin Archive Model"},
                                 {"printerName", "Marlin Shared"},
                                 {"portName", port["data"]},
                                 {"method", "vbs"}});
  ASSERT_EQ(add["code"], 0) << add << ReadFile(work.file("logs/worker.log"));
  Json list = call("getPrinterInfoList", nullptr)["data"];
  ASSERT_TRUE(list.is_array()) << list;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["DriverName"].get<std::string>(), "Marlin Archive Model") << list;
}

}  // namespace
