// The printer rows through the real command-line face, against a private
// cupsd with a raw sink as the box's print port. Worker-routed rows start the
// real admin worker (the tests run as root, so it starts without a prompt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/json_util.h"
#include "support/cupsd.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Json;
using testsupport::ReadFile;

// A system driver (CUPS's sample LaserJet PPD) under a model name of its own,
// so that its appearance in the driver list proves the install.
constexpr const char* kModel = "Marlin Test PCL";

// Gives each test a private cupsd, a raw sink standing in for the printer's port, and a work
// folder. Each call runs the tessaly command line with an environment that points the port table
// and state folder into that work folder.
class PrinterRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP inside SetUp skips the test body too, so no test below runs without real root.
    if (!testsupport::PrivateCupsd::Usable()) GTEST_SKIP() << "a private cupsd needs real root";
    ASSERT_TRUE(cupsd_.ok()) << cupsd_.error();
    ASSERT_TRUE(sink_.ok());
    // Starts from the private scheduler's environment so that every call and tool reaches that
    // cupsd, not the system's.
    env_ = cupsd_.env();
    env_["TESSALY_PRINTER_PORT_TABLE"] = work_.file("ports.json");
    env_["XDG_STATE_HOME"] = work_.file("state");
    portName_ = "127.0.0.1:" + std::to_string(sink_.port());
  }

  Json call(const std::string& cmd, const Json& params = nullptr) {
    // Passes params as a JSON argument; with the default nullptr it is dumped as "null". Every
    // call gets up to 150 s because worker-routed rows start the admin worker.
    auto r = testsupport::RunProcess({testsupport::TessalyBin(), "call", cmd, params.dump()},
                                     {.cwd = work_.path(), .env = env_, .timeout = 150s});
    auto j = tessaly::parseJson(r.out);
    // A reply that is not JSON fails the test here but still returns j.value, so later checks
    // report against it.
    EXPECT_TRUE(j.ok()) << cmd << ": " << r.out << r.err;
    return j.value;
  }

  // Joins the main log and the worker's log so that a message is found whichever process wrote it.
  std::string log() const { return ReadFile(work_.file("logs/tessaly.log")) + ReadFile(work_.file("logs/worker.log")); }

  // The driver folder's PPD: laserjet.ppd compiled from sample.drv, renamed.
  std::string makeDriver() {
    std::string dir = work_.file("driver");
    // ppdc compiles sample.drv into laserjet.ppd inside dir. A failure is recorded, but the steps
    // after it still run.
    auto r = testsupport::RunProcess({"ppdc", "-d", dir, "/usr/share/cups/drv/sample.drv"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string ppd = ReadFile(dir + "/laserjet.ppd");
    // Rewrites all three model-name keys, for example *ModelName: "..." becomes *ModelName:
    // "Marlin Test PCL", so the driver list shows exactly kModel.
    for (const char* key : {"ModelName", "ShortNickName", "NickName"})
      ppd = std::regex_replace(ppd, std::regex(std::string("\\*") + key + ": \"[^\"]*\""),
                               std::string("*") + key + ": \"" + kModel + "\"");
    ppd = std::regex_replace(ppd, std::regex("\\*Manufacturer: \"[^\"]*\""), "*Manufacturer: \"Marlin\"");
    std::filesystem::create_directories(dir + "/sub");
    // Stores the PPD one level down so that infPath must be joined as the relative path
    // "sub/marlin.ppd".
    testsupport::WriteFile(dir + "/sub/marlin.ppd", ppd);
    return dir;
  }

  // The data field is null, not an empty array, when no printer is listed.
  Json printers() { return call("getPrinterInfoList")["data"]; }

  testsupport::PrivateCupsd cupsd_;
  testsupport::RawSink sink_;
  testsupport::TempDir work_;
  std::map<std::string, std::string> env_;
  std::string portName_;
};

TEST_F(PrinterRows, PortDriverQueueDefaultAndAJobThatReachesTheSink) {
  EXPECT_TRUE(printers().is_null()) << "an empty scheduler lists no printer";
  // The null device is the "nul:" port: such a queue is never listed.
  ASSERT_EQ(cupsd_.tool({"lpadmin", "-p", "nowhere", "-E", "-v", "file:/dev/null", "-m", "raw"}).status, 0);
  EXPECT_TRUE(printers().is_null()) << "a queue on the null device is not listed";

  Json port = call("createPrinterPort", {{"host", "127.0.0.1"}, {"port", sink_.port()}, {"method", "vbs"}});
  EXPECT_EQ(port["code"], 0) << port;
  EXPECT_EQ(port["data"], portName_);
  // The new port is recorded in the port table file under its "host:port" name.
  EXPECT_NE(ReadFile(work_.file("ports.json")).find(portName_), std::string::npos);

  Json drivers = call("getPrinterDriverList");
  ASSERT_TRUE(drivers["data"].is_array()) << drivers;
  // Before the install the renamed model is not offered, so a count of 1 later proves that the
  // install added it.
  EXPECT_EQ(std::count(drivers["data"].begin(), drivers["data"].end(), kModel), 0);

  // The two-step way through the admin worker: driver, then queue. The
  // page may call the model otherwise than the PPD does: the PPD it brought
  // is the one used.
  std::string driverDir = makeDriver();
  // The printerModel given differs from the PPD's own name, yet the listing must show kModel, the
  // name inside the PPD.
  Json add = call("addPrinter", {{"extractPath", driverDir},
                                 {"infPath", "sub/marlin.ppd"},
                                 {"printerModel", "Marlin Box Driver"},
                                 {"printerName", "Marlin Office"},
                                 {"portName", portName_},
                                 {"method", "vbs"}});
  ASSERT_EQ(add["code"], 0) << add << log();
  EXPECT_EQ(add["msg"], "");
  // The queue name's space becomes an underscore: "Marlin Office" is created as Marlin_Office,
  // which is the name the lp tools use below.
  EXPECT_NE(log().find("vbs: lpadmin -p Marlin_Office"), std::string::npos);

  drivers = call("getPrinterDriverList");
  EXPECT_EQ(std::count(drivers["data"].begin(), drivers["data"].end(), kModel), 1) << drivers;

  Json list = printers();
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u) << list;
  // The whole row is compared, so any added or renamed field fails this check.
  EXPECT_EQ(list[0], Json({{"Name", "Marlin Office"},
                           {"PortName", portName_},
                           {"DriverName", kModel},
                           {"State", "idle"},
                           {"StateReasons", Json::array()},
                           {"StateMessage", ""},
                           {"Jobs", 0},
                           {"IsDefault", false},
                           {"Accepting", true}}));
  EXPECT_NE(cupsd_.tool({"lpstat", "-v", "Marlin_Office"}).out.find(sink_.uri()), std::string::npos);
  // The queue is added unshared.
  EXPECT_NE(cupsd_.tool({"lpoptions", "-p", "Marlin_Office"}).out.find("printer-is-shared=false"), std::string::npos);

  Json def = call("setDefaultPrinter", {{"printerName", "Marlin Office"}});
  EXPECT_EQ(def["code"], 0) << def;
  EXPECT_NE(cupsd_.tool({"lpstat", "-d"}).out.find("Marlin_Office"), std::string::npos);
  EXPECT_EQ(printers()[0]["IsDefault"], true);

  testsupport::WriteFile(work_.file("page.txt"), "a page for the box\n");
  auto lp = cupsd_.tool({"lp", "-d", "Marlin_Office", work_.file("page.txt")});
  ASSERT_EQ(lp.status, 0) << lp.out << lp.err;
  auto jobs = sink_.waitForJobs(1, 60s);
  ASSERT_EQ(jobs.size(), 1u) << cupsd_.errorLog();
  // The job reaching the sink starts with the PCL reset ESC E, so the driver's filter ran, not a
  // raw pass-through.
  EXPECT_EQ(jobs[0].substr(0, 2),
            "\x1b"
            "E")
      << "the driver's PCL arrives at the box's port";

  Json removed = call("removePrinter", {{"printerName", "Marlin Office"}});
  EXPECT_EQ(removed["code"], 0) << removed;
  EXPECT_TRUE(printers().is_null());
  Json again = call("removePrinter", {{"printerName", "Marlin Office"}});
  // Removing a printer a second time is an error with code -999 and a non-empty message.
  EXPECT_EQ(again["code"], -999);
  EXPECT_NE(again["msg"], "");

  // An empty method still removes the port from the table; a second removal answers -999 with "not
  // exist".
  Json unport = call("removePrinterPort", {{"name", portName_}, {"method", ""}});
  EXPECT_EQ(unport["code"], 0) << unport;
  EXPECT_EQ(ReadFile(work_.file("ports.json")).find(portName_), std::string::npos);
  unport = call("removePrinterPort", {{"name", portName_}});
  EXPECT_EQ(unport["code"], -999);
  EXPECT_EQ(unport["msg"], "not exist");
}

TEST_F(PrinterRows, TheListShowsEachQueuesStateItsWaitingJobsAndTheDefault) {
  // Both queues are raw and point at the sink, set up with lpadmin so that only the listing is
  // tested.
  for (const char* q : {"Front", "Back"})
    ASSERT_EQ(cupsd_.tool({"lpadmin", "-p", q, "-E", "-v", sink_.uri(), "-m", "raw"}).status, 0);
  ASSERT_EQ(call("setDefaultPrinter", {{"printerName", "Back"}})["code"], 0);
  // Back paused with a message, a job waiting in it, then closed to new jobs.
  ASSERT_EQ(cupsd_.tool({"cupsdisable", "-r", "toner change", "Back"}).status, 0);
  testsupport::WriteFile(work_.file("page.txt"), "waits\n");
  ASSERT_EQ(cupsd_.tool({"lp", "-d", "Back", work_.file("page.txt")}).status, 0);
  ASSERT_EQ(cupsd_.tool({"cupsreject", "-r", "toner change", "Back"}).status, 0);

  Json list = printers();
  ASSERT_TRUE(list.is_array()) << list;
  std::map<std::string, Json> byName;
  // Rows are keyed by name because the list's order is not relied on.
  for (const Json& p : list) byName[p["Name"].get<std::string>()] = p;
  ASSERT_EQ(byName.size(), 2u) << list;
  const Json& front = byName["Front"];
  const Json& back = byName["Back"];
  EXPECT_EQ(front["State"], "idle");
  EXPECT_EQ(front["StateReasons"], Json::array());
  EXPECT_EQ(front["Jobs"], 0);
  EXPECT_EQ(front["IsDefault"], false);
  EXPECT_EQ(front["Accepting"], true);
  EXPECT_EQ(back["State"], "stopped") << back;
  EXPECT_EQ(back["StateReasons"], Json::array({"paused"})) << back;
  EXPECT_EQ(back["StateMessage"], "toner change");
  EXPECT_EQ(back["Jobs"], 1);
  EXPECT_EQ(back["IsDefault"], true);
  EXPECT_EQ(back["Accepting"], false);
  // Back is paused, so its waiting job never reaches the sink.
  EXPECT_TRUE(sink_.jobs().empty());
}

TEST_F(PrinterRows, APpdChosenAnywhereIsCopiedIntoAFreshFolderAndInstallsFromThere) {
  const std::string driverDir = makeDriver();
  testsupport::TempDir chosen;
  const std::string plain = chosen.file("Marlin.ppd");
  std::filesystem::copy_file(driverDir + "/sub/marlin.ppd", plain);
  // A gzipped copy sits beside the plain PPD, and a symlink named link.ppd points at it.
  ASSERT_EQ(testsupport::RunProcess({"sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  std::filesystem::create_symlink(plain + ".gz", chosen.file("link.ppd"));
  // The "*PPD-Adobe" marker is not at the start of this file, so it must be refused as not a PPD.
  testsupport::WriteFile(chosen.file("notes.txt"), "notes: *PPD-Adobe is not at the start here\n");
  {
    std::ofstream big(chosen.file("big.ppd"));
    big << "*PPD-Adobe: \"4.3\"\n";
  }
  // (16 << 20) + 1 = 16777217 bytes, one byte over 16 MiB, while the file still begins like a PPD.
  std::filesystem::resize_file(chosen.file("big.ppd"), (16u << 20) + 1);

  struct Row {
    const char* name;
    std::string path;
    const char* msgStart;
  };
  const Row refused[] = {
      {"a folder", chosen.path(), "ppd: not a file"},
      {"nothing there", chosen.file("missing.ppd"), "ppd: not a file"},
      {"no path", "", "ppd: not a file"},
      {"not a PPD", chosen.file("notes.txt"), "ppd: not a PPD file"},
      {"too large", chosen.file("big.ppd"), "ppd: too large"},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.name);
    Json a = call("importPpd", {{"path", r.path}});
    EXPECT_EQ(a["code"], -999) << a;
    // rfind(prefix, 0) == 0 holds only when the message starts with msgStart.
    EXPECT_EQ(a["msg"].get<std::string>().rfind(r.msgStart, 0), 0u) << a;
  }

  // Through a link to the gzipped copy: the real file is read, its bytes copied whole.
  Json imported = call("importPpd", {{"path", chosen.file("link.ppd")}});
  ASSERT_EQ(imported["code"], 0) << imported;
  const std::string folder = imported["data"]["extractPath"];
  const std::string inf = imported["data"]["infPath"];
  // The stored name is the link target's name, Marlin.ppd.gz, not link.ppd, so the link was
  // followed.
  EXPECT_EQ(inf, "Marlin.ppd.gz");
  EXPECT_EQ(folder.rfind(chosen.path(), 0), std::string::npos) << "a folder of its own, not the chosen one";
  struct stat st {};
  // lstat makes sure the folder itself is a directory and not a symlink to one; its mode must be
  // 0700.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadFile(folder + "/" + inf), ReadFile(plain + ".gz"));

  ASSERT_EQ(call("createPrinterPort", {{"host", "127.0.0.1"}, {"port", sink_.port()}})["code"], 0);
  Json add = call("addPrinter", {{"extractPath", folder},
                                 {"infPath", inf},
                                 {"printerModel", kModel},
                                 {"printerName", "Chosen PPD"},
                                 {"portName", portName_},
                                 {"method", "vbs"}});
  ASSERT_EQ(add["code"], 0) << add << log();
  Json list = printers();
  ASSERT_TRUE(list.is_array()) << list;
  EXPECT_EQ(list[0]["Name"], "Chosen PPD");
  EXPECT_EQ(list[0]["DriverName"], kModel);
  // The import folder lies outside the test's temporary folders, so it is removed here.
  std::filesystem::remove_all(folder);
}

TEST_F(PrinterRows, OneStepQueueAttributesAndSettingsCopy) {
  std::string driverDir = makeDriver();
  ASSERT_EQ(call("createPrinterPort", {{"host", "127.0.0.1"}, {"port", sink_.port()}})["code"], 0);
  // The "printui" method adds each queue in one step, with no separate driver install.
  for (const char* name : {"Source", "Target"}) {
    Json add = call("addPrinter", {{"extractPath", driverDir},
                                   {"infPath", "sub/marlin.ppd"},
                                   {"printerModel", kModel},
                                   {"printerName", name},
                                   {"portName", portName_},
                                   {"method", "printui"}});
    ASSERT_EQ(add["code"], 0) << add << log();
  }
  EXPECT_EQ(printers().size(), 2u);
  EXPECT_NE(cupsd_.tool({"lpoptions", "-p", "Target"}).out.find("printer-is-shared=false"), std::string::npos);

  // Settings copy: the source's PPD defaults and job defaults land on the target.
  auto set = cupsd_.tool(
      {"lpadmin", "-p", "Source", "-o", "PageSize=A4", "-o", "Resolution=150dpi", "-o", "copies-default=2"});
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  Json clone = call("clonePrinterSettings", {{"fromPrinter", "Source"}, {"toPrinter", "Target"}, {"quiet", true}});
  EXPECT_EQ(clone["code"], 0) << clone << log();
  std::string opts = cupsd_.tool({"lpoptions", "-p", "Target", "-l"}).out;
  // lpoptions -l marks the current choice with '*', so "*A4" means A4 is Target's default.
  EXPECT_NE(opts.find("*A4"), std::string::npos) << opts;
  EXPECT_NE(opts.find("*150dpi"), std::string::npos) << opts;
  EXPECT_NE(cupsd_.tool({"lpoptions", "-p", "Target"}).out.find("copies=2"), std::string::npos);
  Json missing = call("clonePrinterSettings", {{"fromPrinter", "Source"}, {"toPrinter", "Nobody"}});
  EXPECT_EQ(missing["code"], -999);
  // Cloning to an unknown printer answers -999 and does not create it.
  EXPECT_EQ(printers().size(), 2u) << "an unknown target is not created";

  // Attributes: the accepted bits, answered directly; others go to the
  // worker, which has no handler for them.
  struct Case {
    uint32_t bits;
    int code;
    bool reboot;
    std::string uri;  // the device URI afterwards ("" = unchanged)
  };
  const std::string quiet = sink_.uri(), bidi = "socket://" + portName_;
  for (const Case& c : {Case{0x800, 0, false, bidi}, Case{0x1a00, 0, false, bidi}, Case{0x200, 0, false, quiet},
                        Case{0x400, -2003, true, ""}, Case{0x1200, 0, false, quiet}}) {
    SCOPED_TRACE(c.bits);
    Json r = call("setPrinterAttribute", {{"printerName", "Target"}, {"attributes", c.bits}});
    EXPECT_EQ(r["code"], c.code) << r;
    EXPECT_EQ(r["data"], Json({{"needRebootSpooler", c.reboot}}));
    if (!c.uri.empty()) {
      // The trailing newline ensures the URI ends the lpstat line, so a longer URI sharing the
      // prefix does not match.
      EXPECT_NE(cupsd_.tool({"lpstat", "-v", "Target"}).out.find(c.uri + "\n"), std::string::npos);
    }
  }
  Json list = printers();
  for (const auto& p : list) EXPECT_EQ(p["PortName"], portName_) << "the port is found with SNMP on or off";

  // An unknown printer answers -2003 with an empty message. The log names it with the bits in
  // decimal: 0x200 = 512.
  Json none = call("setPrinterAttribute", {{"printerName", "Nobody"}, {"attributes", 0x200}});
  EXPECT_EQ(none["code"], -2003);
  EXPECT_EQ(none["msg"], "");
  EXPECT_NE(log().find("fail to set printer attr Nobody 512"), std::string::npos);
}

TEST_F(PrinterRows, PortFallsBackToTheUsersTableAndTheWorkerFindsIt) {
  // A machine table this user may not write: the second way keeps the port.
  env_["TESSALY_PRINTER_PORT_TABLE"] = "/proc/tessaly-none/ports.json";
  Json port = call("createPrinterPort", {{"host", "127.0.0.1"}, {"port", sink_.port()}});
  EXPECT_EQ(port["code"], 0) << port;
  EXPECT_EQ(port["data"], portName_);
  EXPECT_NE(log().find("using vbs create port fail, try powershell"), std::string::npos);
  // The fallback table lives at XDG_STATE_HOME/tessaly/ports.json, which SetUp points into the
  // work folder.
  EXPECT_NE(ReadFile(work_.file("state/tessaly/ports.json")).find(portName_), std::string::npos);

  // No driver file: the model is one the system already offers.
  Json add = call("addPrinter", {{"extractPath", work_.path()},
                                 {"printerModel", "HP LaserJet Series PCL 4/5"},
                                 {"printerName", "laser"},
                                 {"portName", portName_},
                                 {"method", "vbs"}});
  ASSERT_EQ(add["code"], 0) << add << log();
  Json list = printers();
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["PortName"], portName_);

  Json unknown =
      call("addPrinter",
           {{"printerModel", "No Such Model"}, {"printerName", "x"}, {"portName", portName_}, {"method", "vbs"}});
  // An unknown model fails with -1 and a message that names it.
  EXPECT_EQ(unknown["code"], -1);
  EXPECT_EQ(unknown["msg"], "driver not found: No Such Model");
}

TEST_F(PrinterRows, RegistryMethodsReachTheWorkerWhichKnowsThemNot) {
  // The "reg" method is passed to the worker, which answers -2003 and names the pipe command. The
  // create still echoes the "host:port" name, while the remove's data is null.
  Json port = call("createPrinterPort", {{"host", "192.168.1.20"}, {"port", 9100}, {"method", "reg"}});
  EXPECT_EQ(port["code"], -2003);
  EXPECT_EQ(port["msg"], "unknown pipe cmd: createPrinterPortUsingReg");
  EXPECT_EQ(port["data"], "192.168.1.20:9100");
  Json unport = call("removePrinterPort", {{"name", "192.168.1.20:9100"}, {"method", "reg"}});
  EXPECT_EQ(unport["code"], -2003);
  EXPECT_EQ(unport["msg"], "unknown pipe cmd: removePrinterPortUsingReg");
  EXPECT_TRUE(unport["data"].is_null());
}

TEST_F(PrinterRows, SpoolerRowsBringAStoppedSchedulerBack) {
  // The scheduler is stopped first, so the spooler rows below must bring it back.
  ASSERT_TRUE(cupsd_.stop());
  ASSERT_FALSE(cupsd_.answers());
  EXPECT_TRUE(call("getPrinterDriverList")["data"].is_null()) << "no scheduler, no listing";
  Json down = call("getPrinterInfoList");
  EXPECT_EQ(down["code"], -999);

  Json start = call("startSpooler");
  // The whole reply is compared: code 0, null data, empty message.
  EXPECT_EQ(start, Json({{"code", 0}, {"data", nullptr}, {"msg", ""}}));
  EXPECT_TRUE(cupsd_.answers());
  EXPECT_EQ(call("startSpooler")["code"], 0) << "a running spooler counts as started";

  Json restart = call("restartSpooler");
  EXPECT_EQ(restart["code"], 0) << restart << log();
  EXPECT_TRUE(cupsd_.answers());
  // The restart goes through a stop, which the log records.
  EXPECT_NE(log().find("spooler stop"), std::string::npos);
}

// The driver's path is read inside the unpacked folder whatever its form;
// the missing file's error names the joined path, before any scheduler.
TEST(PrinterRowsPaths, AddPrinterJoinsTheDriverPathInsideTheFolder) {
  // No scheduler is started, because every case fails on the driver path first.
  testsupport::TempDir work;
  std::map<std::string, std::string> env{{"TESSALY_PRINTER_PORT_TABLE", work.file("ports.json")},
                                         {"XDG_STATE_HOME", work.file("state")}};
  struct Case {
    const char *extract, *inf, *read, *folder;
  } cases[] = {
      {"/drv/a.d", "sub/none.ppd", "/drv/a.d/sub/none.ppd", "/drv/a.d"},
      {"/drv/a.d", "/sub/none.ppd", "/drv/a.d/sub/none.ppd", "/drv/a.d"},
      {"/drv/a.d/", "./sub/../none.ppd", "/drv/a.d/none.ppd", "/drv/a.d/"},
      {"", "sub//none.ppd", "sub/none.ppd", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.extract) + " + " + c.inf);
    Json params{{"extractPath", c.extract},     {"infPath", c.inf},   {"printerModel", "m"}, {"printerName", "p"},
                {"portName", "127.0.0.1:9100"}, {"method", "printui"}};
    auto r = testsupport::RunProcess({testsupport::TessalyBin(), "call", "addPrinter", params.dump()},
                                     {.cwd = work.path(), .env = env});
    auto j = tessaly::parseJson(r.out);
    ASSERT_TRUE(j.ok()) << r.out << r.err;
    EXPECT_EQ(j.value["code"], -1);
    EXPECT_EQ(j.value["msg"], std::string("driver file ") + c.read + " is not a file inside " + c.folder);
  }
}

// Root reads only a driver inside the folder the page names: in this process
// ("printui") and in the admin worker ("vbs") alike, refused before any
// scheduler is asked, and a FIFO holds nobody.
TEST(PrinterRowsPaths, OnlyARegularDriverFileInsideTheFolderIsRead) {
  // The "vbs" cases need the admin worker, which starts without a prompt only as root.
  if (geteuid() != 0) GTEST_SKIP() << "the worker's way needs a worker started without pkexec";
  testsupport::TempDir work;
  std::map<std::string, std::string> env{{"TESSALY_PRINTER_PORT_TABLE", work.file("ports.json")},
                                         {"XDG_STATE_HOME", work.file("state")},
                                         {"TESSALY_PRINTER_DRIVER_DIR", work.file("installed")}};
  const std::string folder = work.file("drv.d");
  std::filesystem::create_directories(folder);
  // The link lies inside the folder but points outside it, so it counts as not a file inside.
  std::filesystem::create_symlink("/etc/passwd", folder + "/link.ppd");
  // The FIFO must be refused as not regular; reading it would wait for a writer, bounded only by
  // the 60 s timeout.
  ASSERT_EQ(::mkfifo((folder + "/fifo.ppd").c_str(), 0644), 0);
  // The file is 16777217 bytes, one over the 16777216 limit named in the message.
  testsupport::WriteFile(folder + "/big.ppd", std::string((16 << 20) + 1, 'x'));
  testsupport::WriteFile(folder + "/text.ppd", "not a driver\n");
  struct Case {
    const char* inf;
    std::string msg;
  } cases[] = {
      {"../../../../../../etc/shadow", "driver file /etc/shadow is not a file inside " + folder},
      {"/etc/shadow", "driver file " + folder + "/etc/shadow is not a file inside " + folder},
      {"link.ppd", "driver file " + folder + "/link.ppd is not a file inside " + folder},
      {"fifo.ppd", "driver file " + folder + "/fifo.ppd is not a regular file"},
      {"big.ppd", "driver file " + folder + "/big.ppd is larger than 16777216 bytes"},
      {"text.ppd", "not a PPD file: " + folder + "/text.ppd"},
  };
  // Each case runs in this process ("printui") and through the worker ("vbs"), and both must give
  // the same -1 reply.
  for (const char* method : {"printui", "vbs"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.inf);
      Json params{{"extractPath", folder}, {"infPath", c.inf},         {"printerModel", "m"},
                  {"printerName", "p"},    {"portName", "127.0.0.1:9100"}, {"method", method}};
      auto r = testsupport::RunProcess({testsupport::TessalyBin(), "call", "addPrinter", params.dump()},
                                       {.cwd = work.path(), .env = env, .timeout = 60s});
      auto j = tessaly::parseJson(r.out);
      ASSERT_TRUE(j.ok()) << r.out << r.err;
      EXPECT_EQ(j.value["code"], -1);
      EXPECT_EQ(j.value["msg"], c.msg);
    }
  }
  // No case reached the install step.
  EXPECT_FALSE(std::filesystem::exists(work.file("installed"))) << "nothing was installed";
}

}  // namespace
