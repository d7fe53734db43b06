// A queue's papers and attribute refusals, asked in this process.
#include <gtest/gtest.h>

#include "core/logger.h"
#include "printing/printer_list.h"
#include "printing/printer_settings.h"
#include "support/cupsd.h"
#include "support/scoped_env.h"

namespace {

namespace printing = tessaly::printing;

TEST(PrinterPapers, PclQueueListsItsPapersWithTheirIds) {
  if (!testsupport::PrivateCupsd::Usable()) GTEST_SKIP() << "a private cupsd needs real root";
  testsupport::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.ok()) << cupsd.error();
  ASSERT_EQ(testsupport::CreatePclQueue(cupsd, "pcl", "socket://127.0.0.1:9/?snmp=false"), "");
  cupsd.exportEnv();

  auto papers = printing::GetPrinterPapers("pcl");
  ASSERT_FALSE(papers.err) << papers.err.text();
  // The driver's own short names, with the page's paper ids.
  EXPECT_EQ(papers.value["A4"], 9);
  EXPECT_EQ(papers.value["Letter"], 1);
  EXPECT_EQ(papers.value["Legal"], 5);
  EXPECT_EQ(papers.value["EnvDL"], 27);

  EXPECT_EQ(printing::GetPrinterPapers("nobody").err.text(), "DeviceCapabilities Fail");
}

TEST(PrinterAttributes, OtherBitsAreRefusedBeforeAnythingRuns) {
  // No scheduler at all: a refusal must not even try one.
  testsupport::ScopedEnv noServer("CUPS_SERVER", "127.0.0.1:1");
  for (uint32_t bits : {0x400u, 0x1u, 0x1600u}) {
    SCOPED_TRACE(bits);
    EXPECT_FALSE(printing::SetPrinterAttribute("any", bits));
  }
  EXPECT_EQ(tessaly::LogTail().find("fail to set printer attr"), std::string::npos);
  EXPECT_FALSE(printing::SetPrinterAttribute("any", 0x200));
  EXPECT_NE(tessaly::LogTail().find("fail to set printer attr any 512"), std::string::npos);
}

}  // namespace
