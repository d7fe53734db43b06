// The test page and test image rows through the real command-line face,
// against a private cupsd whose 600-dpi PCL queue prints to a raw sink; the
// sink's PCL is read back to see the page the device would print.
#include "printing/test_print.h"

#include <cups/cups.h>
#include <cups/raster.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "core/digest.h"
#include "core/json_util.h"
#include "core/logger.h"
#include "core/settings.h"
#include "pcl_page.h"
#include "printing/printer_defaults.h"
#include "printing/text_label.h"
#include "support/cupsd.h"
#include "support/qr_decode.h"

namespace {

using namespace std::chrono_literals;
using tessaly::Json;
using testsupport::ReadFile;

constexpr const char* kSite = "https://m.marlin-box.test/print";
constexpr int kA4 = 26;  // PCL page size codes
constexpr int kLetter = 2;

class TestPrinting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cupsd_.ok()) << cupsd_.error();
    ASSERT_TRUE(sink_.ok());
    ASSERT_EQ(testsupport::CreatePclQueue(cupsd_, "pcl600", sink_.uri(), {"PageSize=A4"}), "");
    env_ = cupsd_.env();
    env_["TESSALY_MOBILE_PRINT_SITE"] = kSite;
    env_["TMPDIR"] = tmp_.path();
    // The same scheduler for calls made here; CUPS keeps its server per thread.
    cupsd_.exportEnv();
    cupsSetServer(nullptr);
    tessaly::Settings::get().set("mobilePrintSite", kSite);
  }

  Json call(const std::string& cmd, const Json& params) {
    auto r = testsupport::RunProcess({testsupport::TessalyBin(), "call", cmd, params.dump()},
                                     {.cwd = work_.path(), .env = env_, .timeout = 150s});
    auto j = tessaly::parseJson(r.out);
    EXPECT_TRUE(j.ok()) << cmd << ": " << r.out << r.err;
    return j.value;
  }

  std::string log() const { return ReadFile(work_.file("logs/tessaly.log")); }

  // Jobs of the queue that are not completed (pending, held, processing, stopped).
  std::string openJobs() { return cupsd_.tool({"lpstat", "-W", "not-completed", "-o"}).out; }

  // Band bitmaps anywhere under the temporary folder the product used.
  int bandFiles() const {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path()))
      if (e.path().extension() == ".bmp") ++n;
    return n;
  }

  testsupport::PrivateCupsd cupsd_;
  testsupport::RawSink sink_;
  testsupport::TempDir work_, tmp_;
  std::map<std::string, std::string> env_;
};

// A portrait picture whose left half is black.
std::string halfBlackPng(int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(pb, 0xffffffff);
  GdkPixbuf* left = gdk_pixbuf_new_subpixbuf(pb, 0, 0, w / 2, h);
  gdk_pixbuf_fill(left, 0x000000ff);
  g_object_unref(left);
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  g_object_unref(pb);
  std::string out(buf, len);
  g_free(buf);
  return out;
}

TEST_F(TestPrinting, TestPageAtSixHundredDpiReachesTheSinkAsRendered) {
  auto geometry = tessaly::printing::getPrinterDefaultSize("pcl600");
  ASSERT_TRUE(geometry.ok()) << geometry.err.text();
  EXPECT_EQ(geometry.value.dpi, 600);
  EXPECT_EQ(tessaly::printing::LayoutUnit(geometry.value.dpi), 94);
  EXPECT_EQ(geometry.value.devMode.DmPaperSize, 9);
  // A4's printable area in the driver's margins, at 600 dpi.
  EXPECT_NEAR(geometry.value.width, 4658, 2);
  EXPECT_NEAR(geometry.value.height, 6417, 2);

  tessaly::printing::TestPageT t{true, true, "LaserJet", "pcl600", "127.0.0.1:9100", "SN0001", "k3y", ""};
  auto font = tessaly::printing::getFontPath();
  ASSERT_TRUE(font.ok());
  auto page = tessaly::printing::RenderTestPage(t, geometry.value.width, geometry.value.height, 600, font.value);
  ASSERT_TRUE(page.ok()) << page.err.text();
  const auto& img = page.value;

  // The page as rendered: the first line's glyph "打" (columns u..1.5u) stands
  // on the baseline 2u = 188 from the top; the QR code is one inch (600
  // dots) square at 2u from the left, under the five lines.
  auto darkAt = [&](int x, int y) { return img.row(y)[x * 4] < 128; };
  int top = -1, foot = -1;
  for (int y = 0; y < 300; ++y) {
    bool ink = false;
    for (int x = 94; x < 141; ++x) ink = ink || darkAt(x, y);
    if (ink && top < 0) top = y;
    if (ink) foot = y;
    if (!ink && top >= 0) break;
  }
  EXPECT_GE(top, 94);
  EXPECT_GE(foot, 186);
  EXPECT_LE(foot, 188 + 18);

  Json r = call("printTestPage", {{"printerModel", t.model},
                                  {"printerName", t.printerName},
                                  {"printerPort", t.port},
                                  {"deviceId", t.deviceId},
                                  {"deviceKey", t.deviceKey},
                                  {"printerRemark", ""},
                                  {"showQrCode", true},
                                  {"showAccount", true}});
  EXPECT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["jobState"], "completed") << r;
  EXPECT_GT(r["data"]["jobId"], 0) << r;
  auto jobs = sink_.waitForJobs(1, 60s);
  ASSERT_EQ(jobs.size(), 1u) << cupsd_.errorLog();
  auto pages = testsupport::ParsePclJob(jobs[0]);
  ASSERT_EQ(pages.size(), 1u);
  const auto& pcl = pages[0];
  EXPECT_EQ(pcl.pageSizeCode, kA4);
  EXPECT_EQ(pcl.widthDots, geometry.value.width);

  // One device dot per pixel from the top-left corner: pure black pixels are
  // ink, pure white ones are not, and nothing lies outside the page's crop.
  int mismatches = 0;
  for (int y = 0; y < img.height(); ++y) {
    const uint8_t* row = img.row(y);
    for (int x = 0; x < img.width(); ++x) {
      const uint8_t* p = row + x * 4;
      if (p[0] == 0 && !pcl.ink(x, y)) ++mismatches;
      if (p[0] == 255 && pcl.ink(x, y)) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(pcl.lastInkRow(), img.height() - 1) << "the QR code's last dark row";
  EXPECT_LE(pcl.lastInkColumn(), img.width() - 1);
  EXPECT_NE(log().find("split bmp"), std::string::npos);
  EXPECT_EQ(bandFiles(), 0);

  // What a phone reads from the printed sheet: the site with the box's token.
  const int margin = 60, w = pcl.widthDots + 2 * margin, h = static_cast<int>(pcl.rows.size()) + 2 * margin;
  std::vector<uint8_t> sheet(static_cast<size_t>(w) * static_cast<size_t>(h), 255);
  for (int y = 0; y < static_cast<int>(pcl.rows.size()); ++y)
    for (int x = 0; x < pcl.widthDots; ++x)
      if (pcl.ink(x, y)) sheet[static_cast<size_t>(y + margin) * w + x + margin] = 0;
  EXPECT_EQ(testsupport::DecodeQrCodes(sheet, w, h),
            std::vector<std::string>{std::string(kSite) + "/?token=U04wMDAxOmszeQ=="})  // base64 of SN0001:k3y
      << "the printed QR code";
}

TEST_F(TestPrinting, ImageFillsThePageUprightOrTurnedForLandscape) {
  const std::string png = halfBlackPng(300, 400);
  struct Case {
    const char* name;
    Json devMode;
    bool bottomHalf;  // where the picture's left half lands on the sheet
  };
  const Case cases[] = {
      {"portrait", Json::object(), false},
      {"landscape", {{"dmOrientation", 2}}, true},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = call("printTestImage",
                  {{"printerName", "pcl600"}, {"imgB64", tessaly::Base64Encode(png)}, {"devMode", c.devMode}});
    EXPECT_EQ(r["code"], 0) << r;
    auto jobs = sink_.waitForJobs(++sent, 60s);
    ASSERT_EQ(jobs.size(), sent) << cupsd_.errorLog();
    auto pages = testsupport::ParsePclJob(jobs.back());
    ASSERT_EQ(pages.size(), 1u);
    const auto& pcl = pages[0];
    const int w = pcl.widthDots, h = static_cast<int>(pcl.rows.size());
    ASSERT_GT(h, 6000);
    // The picture covers the whole printable page, black where it is black.
    // (The picture's edge is blended over a few source pixels' width.)
    EXPECT_NEAR(pcl.firstInkRow(), c.bottomHalf ? h / 2 : 0, 20);
    EXPECT_EQ(pcl.lastInkRow(), h - 1);
    EXPECT_EQ(pcl.firstInkColumn(), 0);
    EXPECT_NEAR(pcl.lastInkColumn(), c.bottomHalf ? w - 1 : w / 2 - 1, 20);
  }
  EXPECT_NE(log().find("userDevMode {\"dmOrientation\":2}"), std::string::npos) << log();
  // 4658 x 6417 upright: 1236 rows a band; 6417 x 4658 turned: 897 rows a band. Six bands each.
  size_t bands = 0;
  for (size_t at = log().find("split bmp"); at != std::string::npos; at = log().find("split bmp", at + 1)) ++bands;
  EXPECT_EQ(bands, 12u);
  EXPECT_EQ(bandFiles(), 0);
}

// A camera's photo, 8000 x 6000, left half black, as a JPEG.
std::string halfBlackPhoto() {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8000, 6000);
  gdk_pixbuf_fill(pb, 0xffffffff);
  GdkPixbuf* left = gdk_pixbuf_new_subpixbuf(pb, 0, 0, 4000, 6000);
  gdk_pixbuf_fill(left, 0x000000ff);
  g_object_unref(left);
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "jpeg", nullptr, "quality", "90", nullptr);
  g_object_unref(pb);
  std::string out(buf, len);
  g_free(buf);
  return out;
}

TEST_F(TestPrinting, ALargePhotoStillPrints) {
  // Too long for a command line: on standard input.
  const Json line = {1, "printTestImage", {{"printerName", "pcl600"}, {"imgB64", tessaly::Base64Encode(halfBlackPhoto())}}};
  auto run = testsupport::RunProcess({testsupport::TessalyBin(), "call"},
                                     {.cwd = work_.path(), .env = env_, .input = line.dump() + "\n", .timeout = 150s});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  auto answer = tessaly::parseJson(run.out);
  ASSERT_TRUE(answer.ok()) << run.out << run.err;
  EXPECT_EQ(answer.value["answer"]["code"], 0) << run.out;
  struct rusage use {};
  getrusage(RUSAGE_CHILDREN, &use);
  std::printf("peak resident of the largest child so far: %ld MiB\n", use.ru_maxrss / 1024);
  auto jobs = sink_.waitForJobs(1, 60s);
  ASSERT_EQ(jobs.size(), 1u) << cupsd_.errorLog();
  auto pages = testsupport::ParsePclJob(jobs.back());
  ASSERT_EQ(pages.size(), 1u);
  const auto& pcl = pages[0];
  ASSERT_GT(pcl.rows.size(), 6000u);
  EXPECT_EQ(pcl.firstInkColumn(), 0);
  EXPECT_NEAR(pcl.lastInkColumn(), pcl.widthDots / 2 - 1, 20);
  EXPECT_EQ(pcl.lastInkRow(), static_cast<int>(pcl.rows.size()) - 1);
}

TEST_F(TestPrinting, AQueuesOwnLandscapeDefaultTurnsThePicture) {
  const std::string png = halfBlackPng(300, 400);
  struct Case {
    const char* name;
    std::vector<std::string> serverDefault;  // lpadmin options of the queue
    std::vector<std::string> userOption;     // lpoptions of the user
    bool turned;
  };
  const Case cases[] = {
      {"server default landscape", {"orientation-requested-default=4"}, {}, true},
      {"server default reverse landscape", {"orientation-requested-default=5"}, {}, true},
      {"server default portrait", {"orientation-requested-default=3"}, {}, false},
      {"the user's landscape by name", {}, {"orientation-requested=landscape"}, true},
      {"the user's portrait by number", {"orientation-requested-default=4"}, {"orientation-requested=3"}, false},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options{"PageSize=A4"};
    options.insert(options.end(), c.serverDefault.begin(), c.serverDefault.end());
    const std::string queue = "q" + std::to_string(sent);
    ASSERT_EQ(testsupport::CreatePclQueue(cupsd_, queue, sink_.uri(), options), "");
    for (const auto& o : c.userOption) ASSERT_EQ(cupsd_.tool({"lpoptions", "-p", queue, "-o", o}).status, 0);
    Json r = call("printTestImage", {{"printerName", queue}, {"imgB64", tessaly::Base64Encode(png)}});
    EXPECT_EQ(r["code"], 0) << r;
    auto jobs = sink_.waitForJobs(++sent, 60s);
    ASSERT_EQ(jobs.size(), sent) << cupsd_.errorLog();
    auto pages = testsupport::ParsePclJob(jobs.back());
    ASSERT_EQ(pages.size(), 1u);
    // Upright, the picture's black half is the sheet's left; turned, its bottom.
    const int h = static_cast<int>(pages[0].rows.size());
    EXPECT_NEAR(pages[0].firstInkRow(), c.turned ? h / 2 : 0, 20);
  }
}

TEST_F(TestPrinting, APausedQueueKeepsTheTestPageUntilItIsResumed) {
  ASSERT_EQ(cupsd_.tool({"cupsdisable", "pcl600"}).status, 0);
  Json r = call("printTestPage", {{"printerName", "pcl600"}, {"printerModel", "m"}, {"printerPort", "p"}});
  EXPECT_EQ(r["code"], 0) << r;
  EXPECT_EQ(r["data"]["jobState"], "pending") << r;
  EXPECT_EQ(r["data"]["printerState"], "stopped") << r;
  EXPECT_NE(r["data"]["printerReasons"].dump().find("paused"), std::string::npos) << r;
  EXPECT_NE(openJobs().find("pcl600-"), std::string::npos) << "the page waits in the queue";
  EXPECT_EQ(log().find("win.AbortDoc"), std::string::npos) << log();
  EXPECT_TRUE(sink_.jobs().empty());

  ASSERT_EQ(cupsd_.tool({"cupsenable", "pcl600"}).status, 0);
  EXPECT_EQ(sink_.waitForJobs(1, 60s).size(), 1u) << cupsd_.errorLog();
}

TEST_F(TestPrinting, ABoxThatAnswersOnlyAfterAWhileStillGetsThePage) {
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(testsupport::CreatePclQueue(cupsd_, "late", "socket://127.0.0.1:" + std::to_string(port) + "/?snmp=false",
                                        {"PageSize=A4"}),
            "");
  // The box refuses connections for 20 s, longer than the job is followed.
  auto answer = std::async(std::launch::async, [&] {
    return call("printTestPage", {{"printerName", "late"}, {"printerModel", "m"}, {"printerPort", "p"}});
  });
  std::this_thread::sleep_for(20s);
  testsupport::RawSink late(false, port);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late.waitForJobs(1, 90s).size(), 1u) << cupsd_.errorLog();
  Json r = answer.get();
  EXPECT_EQ(r["code"], 0) << r;
}

TEST_F(TestPrinting, ABoxThatDoesNotAnswerLeavesThePageWaitingNotCompleted) {
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(testsupport::CreatePclQueue(cupsd_, "nobox", "socket://127.0.0.1:" + std::to_string(port) + "/?snmp=false",
                                        {"PageSize=A4"}),
            "");
  Json r = call("printTestPage", {{"printerName", "nobox"}, {"printerModel", "m"}, {"printerPort", "p"}});
  ASSERT_EQ(r["code"], 0) << r;
  const Json& job = r["data"];
  EXPECT_TRUE(job["jobState"] == "pending" || job["jobState"] == "processing") << r;
  // The scheduler's own word for why (its text, or a reason such as connecting-to-device).
  EXPECT_TRUE(!job["printerMessage"].get<std::string>().empty() || !job["printerReasons"].empty()) << r;
  EXPECT_NE(openJobs().find("nobox-" + std::to_string(job["jobId"].get<int>())), std::string::npos) << openJobs();
  EXPECT_EQ(log().find("win.AbortDoc"), std::string::npos) << log();

  // Asked again by its id: still waiting; once the box is there, completed.
  const Json ask = {{"printerName", "nobox"}, {"jobId", job["jobId"]}};
  Json now = call("getJobState", ask);
  EXPECT_EQ(now["code"], 0) << now;
  EXPECT_NE(now["data"]["jobState"], "completed") << now;
  EXPECT_EQ(now["data"]["jobId"], job["jobId"]);
  testsupport::RawSink box(false, port);
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(box.waitForJobs(1, 90s).size(), 1u) << cupsd_.errorLog();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return call("getJobState", ask)["data"]["jobState"] == "completed"; }, 30s));

  Json unknown = call("getJobState", {{"printerName", "nobox"}, {"jobId", 99999}});
  EXPECT_EQ(unknown["code"], -999) << unknown;
  EXPECT_FALSE(unknown["msg"].get<std::string>().empty());
}

TEST_F(TestPrinting, UnsupportedPaperSizeIsSkippedAndTheDefaultPaperPrints) {
  const std::string png = halfBlackPng(40, 40);
  struct Case {
    Json paper;
    int pageSize;
    bool skipped;
  };
  const Case cases[] = {
      {70, kA4, true},      // A6: not among the driver's papers
      {"9", kA4, false},    // A4 as text still names a paper
      {1, kLetter, false},  // Letter
      {"x", kA4, true},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paper.dump());
    Json r = call(
        "printTestImage",
        {{"printerName", "pcl600"}, {"imgB64", tessaly::Base64Encode(png)}, {"devMode", {{"dmPaperSize", c.paper}}}});
    EXPECT_EQ(r["code"], 0) << r;
    auto jobs = sink_.waitForJobs(++sent, 60s);
    ASSERT_EQ(jobs.size(), sent);
    auto pages = testsupport::ParsePclJob(jobs.back());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].pageSizeCode, c.pageSize);
    EXPECT_EQ(log().find("paper size not supported, skip " + c.paper.dump()) != std::string::npos, c.skipped) << log();
  }
}

TEST_F(TestPrinting, InvalidBase64AndUnknownPrintersFailBeforeAnyPrinting) {
  Json r = call("printTestImage", {{"printerName", "pcl600"}, {"imgB64", "not base64!"}, {"devMode", {}}});
  EXPECT_EQ(r["code"], -999);
  EXPECT_EQ(r["msg"], tessaly::Base64Decode("not base64!").err.text());
  EXPECT_EQ(log().find("userDevMode"), std::string::npos) << "the picture never reached printing";

  Json unknown = call("printTestPage", {{"printerName", "no such printer"}, {"showQrCode", true}});
  EXPECT_EQ(unknown["code"], -999);
  EXPECT_EQ(unknown["msg"], "ERROR CODE 1030: The printer or class does not exist.");

  EXPECT_EQ(cupsd_.tool({"lpstat", "-W", "all", "-o"}).out, "");
  EXPECT_TRUE(sink_.jobs().empty());
}

TEST_F(TestPrinting, AFailingDeviceIsReportedNotCompletedAndLeavesNoBandFiles) {
  testsupport::RawSink refusing(true);
  ASSERT_TRUE(refusing.ok());
  ASSERT_EQ(testsupport::CreatePclQueue(cupsd_, "broken", refusing.uri(), {"PageSize=A4"}), "");
  // A full page of dots, far more than a socket takes before the refusal shows.
  std::string png;
  {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int i = 0; i < 64 * gdk_pixbuf_get_rowstride(pb); ++i) px[i] = static_cast<guchar>((i * 7919) % 251);
    gchar* buf = nullptr;
    gsize len = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
    png.assign(buf, len);
    g_free(buf);
    g_object_unref(pb);
  }
  Json r = call("printTestImage", {{"printerName", "broken"}, {"imgB64", tessaly::Base64Encode(png)}});
  EXPECT_EQ(r["code"], 0) << r;
  EXPECT_NE(r["data"]["jobState"], "completed") << r;
  EXPECT_FALSE(r["data"]["jobState"].get<std::string>().empty()) << r;
  EXPECT_EQ(bandFiles(), 0);
  EXPECT_NE(log().find("split bmp"), std::string::npos) << "it was printed in bands";
}

// The answer line among a call's output.
Json answerIn(const std::string& out) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto j = tessaly::parseJson(line);
    if (j.ok() && j.value.is_object() && j.value.contains("code")) return j.value;
  }
  return nullptr;
}

TEST_F(TestPrinting, SchedulerStoppedDuringATestPageFailsCleanlyAndLeavesNoJobBehind) {
  const Json params = {{"printerName", "pcl600"}, {"printerModel", "m"}, {"printerPort", "p"}, {"showQrCode", true}};
  // The test page's process is held still while its document is on the way,
  // the scheduler is stopped under it, and then it goes on. Should the page
  // have been sent whole before the hold, that round proves nothing (its job
  // prints once the scheduler is back) and another is tried.
  bool cut = false;
  size_t printed = 0;
  for (int round = 0; round < 3 && !cut; ++round) {
    SCOPED_TRACE(round);
    testsupport::TempDir work;
    const std::string logPath = work.file("logs/tessaly.log");
    testsupport::Child page({testsupport::TessalyBin(), "call", "printTestPage", params.dump()},
                            {.cwd = work.path(), .env = env_});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ReadFile(logPath).find("split bmp") != std::string::npos; }, 60s))
        << ReadFile(logPath);
    ASSERT_EQ(::kill(page.pid(), SIGSTOP), 0);
    ASSERT_TRUE(cupsd_.stop());
    ASSERT_EQ(::kill(page.pid(), SIGCONT), 0);
    ASSERT_GE(page.wait(120s), 0) << "the page never ended: " << page.output();
    const Json answer = answerIn(page.output());
    ASSERT_TRUE(answer.is_object()) << page.output();
    cut = ReadFile(logPath).find("win.AbortDoc(hdc) when start page") != std::string::npos;
    if (!cut) {
      ASSERT_TRUE(cupsd_.start()) << cupsd_.error();
      printed = sink_.waitForJobs(printed + 1, 60s).size();
      continue;
    }
    // A clear failure, and nothing of the page left on disk.
    EXPECT_EQ(answer["code"], -999) << answer;
    EXPECT_FALSE(answer["msg"].get<std::string>().empty()) << answer;
    EXPECT_NE(ReadFile(logPath).find("write raster fail"), std::string::npos) << ReadFile(logPath);
    EXPECT_EQ(bandFiles(), 0);
  }
  ASSERT_TRUE(cut) << "the scheduler never stopped while a page was on its way";

  // Back again: no job of the cut page lingers, none reached the printer,
  // and the next test page prints whole.
  ASSERT_TRUE(cupsd_.start()) << cupsd_.error();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return openJobs().empty(); }, 30s)) << openJobs() << cupsd_.errorLog();
  EXPECT_EQ(sink_.jobs().size(), printed);
  Json r = call("printTestPage", params);
  EXPECT_EQ(r["code"], 0) << r;
  EXPECT_EQ(sink_.waitForJobs(printed + 1, 60s).size(), printed + 1) << cupsd_.errorLog();
  EXPECT_TRUE(openJobs().empty()) << openJobs();
}

TEST_F(TestPrinting, PdfPrinterGetsPwgRasterAtItsOwnResolution) {
  // A driver that sends PDF to the device: it reads no CUPS raster, so the
  // page goes as PWG raster at the PPD's resolution and the server makes PDF.
  auto added = cupsd_.tool({"lpadmin", "-p", "pdf", "-E", "-v", sink_.uri(), "-P",
                            "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd", "-o", "PageSize=A4"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  auto g = tessaly::printing::getPrinterDefaultSize("pdf");
  ASSERT_TRUE(g.ok()) << g.err.text();
  EXPECT_EQ(g.value.dpi, 600);
  EXPECT_NEAR(g.value.width, 4961, 4) << "the whole A4 sheet at 600 dpi";

  Json r = call("printTestPage", {{"printerName", "pdf"}, {"printerModel", "m"}, {"printerPort", "p"}});
  EXPECT_EQ(r["code"], 0) << r;
  auto jobs = sink_.waitForJobs(1, 60s);
  ASSERT_EQ(jobs.size(), 1u) << cupsd_.errorLog();
  EXPECT_NE(jobs[0].find("%PDF-"), std::string::npos);
}

TEST_F(TestPrinting, ResolutionComesFromThePaperWhenTheDriverNamesNone) {
  // The LaserJet driver without its Resolution choice.
  testsupport::TempDir dir;
  ASSERT_EQ(testsupport::RunProcess({"ppdc", "-d", dir.path(), "/usr/share/cups/drv/sample.drv"}).status, 0);
  std::string ppd = ReadFile(dir.file("laserjet.ppd"));
  auto open = ppd.find("*OpenUI *Resolution");
  auto close = ppd.find("*CloseUI: *Resolution");
  ASSERT_NE(open, std::string::npos);
  ppd.erase(open, ppd.find('\n', close) + 1 - open);
  testsupport::WriteFile(dir.file("nores.ppd"), ppd);
  auto added = cupsd_.tool(
      {"lpadmin", "-p", "nores", "-E", "-v", sink_.uri(), "-P", dir.file("nores.ppd"), "-o", "PageSize=A4"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;

  testsupport::TempDir logs;
  ASSERT_FALSE(tessaly::InitLogger(logs.file("t.log"), false));
  auto g = tessaly::printing::getPrinterDefaultSize("nores");
  ASSERT_TRUE(g.ok()) << g.err.text();
  EXPECT_EQ(g.value.devMode.DmYResolution, 0);
  EXPECT_NE(ReadFile(logs.file("t.log")).find("WARN: get DPI 0: nores"), std::string::npos);
  // Printable height * 254 / paper length: a little less than the raster's own 100 dpi.
  EXPECT_EQ(g.value.dpi, g.value.height * 254 / 2970);
  EXPECT_GT(g.value.dpi, 80);

  Json r = call("printTestPage", {{"printerName", "nores"}, {"printerModel", "m"}, {"printerPort", "p"}});
  EXPECT_EQ(r["code"], 0) << r;
  EXPECT_EQ(sink_.waitForJobs(1, 60s).size(), 1u);
}

}  // namespace

namespace {

// CUPS raster bytes read back through the raster library.
struct RasterReader {
  std::string data;
  size_t at = 0;
  static ssize_t read(void* ctx, unsigned char* buf, size_t n) {
    auto* self = static_cast<RasterReader*>(ctx);
    n = std::min(n, self->data.size() - self->at);
    std::memcpy(buf, self->data.data() + self->at, n);
    self->at += n;
    return static_cast<ssize_t>(n);
  }
};

TEST_F(TestPrinting, QueueWithoutDriverGetsPwgRaster) {
  auto added = cupsd_.tool({"lpadmin", "-p", "raw", "-E", "-v", sink_.uri(), "-m", "raw"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  Json r = call("printTestPage", {{"printerName", "raw"}, {"printerModel", "m"}, {"printerPort", "p"}});
  EXPECT_EQ(r["code"], 0) << r;
  auto jobs = sink_.waitForJobs(1, 60s);
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].substr(0, 4), "RaS2") << "PWG raster goes to the device as it is";

  RasterReader in{jobs[0]};
  cups_raster_t* ras = cupsRasterOpenIO(&RasterReader::read, &in, CUPS_RASTER_READ);
  ASSERT_NE(ras, nullptr);
  cups_page_header2_t h;
  ASSERT_TRUE(cupsRasterReadHeader2(ras, &h));
  EXPECT_GT(h.cupsWidth, 0u);
  EXPECT_EQ(h.HWResolution[1], h.HWResolution[0]);
  // Ink on the page, starting one layout unit from the left.
  std::vector<unsigned char> line(h.cupsBytesPerLine);
  unsigned firstInkX = h.cupsWidth;
  const unsigned bpp = h.cupsBitsPerPixel / 8;
  for (unsigned y = 0; y < h.cupsHeight; ++y) {
    ASSERT_EQ(cupsRasterReadPixels(ras, line.data(), h.cupsBytesPerLine), h.cupsBytesPerLine);
    for (unsigned x = 0; x < firstInkX; ++x)
      if (line[x * bpp] < 128) firstInkX = x;
  }
  cupsRasterClose(ras);
  const int u = tessaly::printing::LayoutUnit(static_cast<int>(h.HWResolution[1]));
  EXPECT_GE(static_cast<int>(firstInkX), u - 2);
  EXPECT_LE(static_cast<int>(firstInkX), u + u / 4);
}

}  // namespace
