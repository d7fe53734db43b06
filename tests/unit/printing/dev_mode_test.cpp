/*
 * Checks three functions. setStructByReflect copies JSON numbers into the signed 16-bit fields of
 * a DevModeT and logs what it skips. DevModeJobOptions turns only the fields flagged in DmFields
 * into job options. resolutionOf picks a dots-per-inch value. The DevModeLog fixture starts a
 * logger in a temporary folder so that each test can search LogTail after its calls.
 */
#include "printing/dev_mode.h"

#include <gtest/gtest.h>

#include "core/logger.h"
#include "printing/printer_defaults.h"
#include "support/process.h"

namespace {

using tessaly::Json;
using tessaly::LogTail;
using tessaly::printing::DevModeJobOptions;
using tessaly::printing::DevModeT;
using tessaly::printing::JobOptions;
using tessaly::printing::resolutionOf;
using tessaly::printing::setStructByReflect;

class DevModeLog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tessaly::InitLogger(dir_.file("t.log"), false).ok()); }
  testsupport::TempDir dir_;
};

TEST_F(DevModeLog, ReflectStoresNumbersInSignedSixteenBitFieldsOnly) {
  struct Case {
    const char* json;
    int16_t copies;
    const char* log;  // expected in the log, or ""
  };
  // Each case starts from DmCopies = 1, so an expected 1 means the value was refused or matched no
  // field. Worked values: 2.9 and -2.9 truncate toward zero, and 70000 is 65536 + 4464. Both 65535
  // and 2^64-1 have all their low 16 bits set, so each reads as -1.
  const Case cases[] = {
      {R"({"DmCopies": 3})", 3, ""},
      {R"({"DmCopies": 2.9})", 2, ""},
      {R"({"DmCopies": -2.9})", -2, ""},
      {R"({"DmCopies": 70000})", 4464, ""},  // low 16 bits
      {R"({"DmCopies": 65535})", -1, ""},
      {R"({"DmCopies": 18446744073709551615})", -1, ""},
      {R"({"DmCopies": 1e30})", 0, ""},
      {R"({"DmCopies": "5"})", 1, "ERR: mismatch type int16 string"},
      {R"({"DmCopies": true})", 1, "ERR: mismatch type int16 boolean"},
      {R"({"DmCopies": {"a": 1}})", 1, "ERR: mismatch type int16 object"},
      {R"({"dmCopies": 7, "Other": 1})", 1, ""},  // names are exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    DevModeT dm;
    dm.DmCopies = 1;
    setStructByReflect(Json::parse(c.json), dm);
    EXPECT_EQ(dm.DmCopies, c.copies);
    if (*c.log) {
      EXPECT_NE(LogTail().find(c.log), std::string::npos) << LogTail();
    }
  }
}

// DmFields and DmDeviceName keep their values, and each is logged by name with that kept value,
// 0x1234 printing as 4660. DmOrientation and DmPaperSize take the JSON numbers.
TEST_F(DevModeLog, ReflectLeavesTheOtherFieldsAndLogsThem) {
  DevModeT dm;
  dm.DmFields = 0x1234;
  dm.DmDeviceName = "pcl";
  setStructByReflect(Json::parse(R"({"DmFields": 1, "DmDeviceName": "x", "DmOrientation": 2, "DmPaperSize": 9})"), dm);
  EXPECT_EQ(dm.DmFields, 0x1234u);
  EXPECT_EQ(dm.DmDeviceName, "pcl");
  EXPECT_EQ(dm.DmOrientation, 2);
  EXPECT_EQ(dm.DmPaperSize, 9);
  EXPECT_NE(LogTail().find("reflect cannot int!! DmDeviceName pcl"), std::string::npos) << LogTail();
  EXPECT_NE(LogTail().find("reflect cannot int!! DmFields 4660"), std::string::npos) << LogTail();
}

// Only flagged fields reach the options. DmScale is set but not flagged, and DmOrientation is
// flagged yet adds no entry. DmPrintQuality and DmYResolution together form the single 600x300dpi
// entry.
TEST(DevMode, JobOptionsCarryTheFieldsNamedInTheMask) {
  DevModeT dm;
  dm.DmFields = tessaly::printing::kDmPaperSize | tessaly::printing::kDmCopies | tessaly::printing::kDmColor |
                tessaly::printing::kDmDuplex | tessaly::printing::kDmPrintQuality | tessaly::printing::kDmYResolution |
                tessaly::printing::kDmCollate | tessaly::printing::kDmDefaultSource | tessaly::printing::kDmOrientation;
  dm.DmPaperSize = 9;
  dm.DmCopies = 2;
  dm.DmColor = 1;
  dm.DmDuplex = 2;
  dm.DmPrintQuality = 600;
  dm.DmYResolution = 300;
  dm.DmCollate = 1;
  dm.DmDefaultSource = 4;
  dm.DmOrientation = 2;
  dm.DmScale = 50;  // not in the mask
  const JobOptions want = {
      {"media", "iso_a4_210x297mm"},
      {"copies", "2"},
      {"media-source", "manual"},
      {"printer-resolution", "600x300dpi"},
      {"print-color-mode", "monochrome"},
      {"sides", "two-sided-long-edge"},
      {"multiple-document-handling", "separate-documents-collated-copies"},
  };
  EXPECT_EQ(DevModeJobOptions(dm), want);

  DevModeT custom;
  custom.DmFields = tessaly::printing::kDmPaperSize | tessaly::printing::kDmPaperWidth |
                    tessaly::printing::kDmPaperLength | tessaly::printing::kDmPrintQuality;
  // Size 256 with a width of 1000 and a length of 1500 tenths of a millimetre gives a custom
  // 100x150mm medium. A print quality of -4 gives print-quality 5 and no printer-resolution entry.
  custom.DmPaperSize = 256;
  custom.DmPaperWidth = 1000;
  custom.DmPaperLength = 1500;
  custom.DmPrintQuality = -4;
  const JobOptions wantCustom = {{"media", "custom_100x150mm_100x150mm"}, {"print-quality", "5"}};
  EXPECT_EQ(DevModeJobOptions(custom), wantCustom);
}

// When DmYResolution is zero, the pixel height is divided by the paper length: 7016 pixels over
// 297 mm, about 11.69 inches, is 600 dpi, and a warning naming the printer is logged. When both
// are zero, an error with text comes back instead.
TEST_F(DevModeLog, ResolutionFallsBackToHeightOverPaperLengthAndNeverDividesByZero) {
  DevModeT dm;
  dm.DmYResolution = 600;
  EXPECT_EQ(resolutionOf("p", dm, 7016).value, 600);
  EXPECT_EQ(LogTail().find("WARN: get DPI 0:"), std::string::npos);

  dm.DmYResolution = 0;
  dm.DmPaperLength = 2970;  // A4, tenths of a millimetre
  EXPECT_EQ(resolutionOf("p", dm, 7016).value, 600);
  EXPECT_NE(LogTail().find("WARN: get DPI 0: p"), std::string::npos) << LogTail();

  dm.DmPaperLength = 0;
  auto r = resolutionOf("p", dm, 7016);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.err.text().empty());
}

}  // namespace
