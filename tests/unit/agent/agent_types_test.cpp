#include "agent/agent_types.h"

#include <gtest/gtest.h>

namespace {

using namespace tessaly::agent;
using tessaly::Json;

TEST(PremiumVersionLabel, NamesTheFourEditionsAndMarksOthers) {
  const std::pair<std::string, std::string> cases[] = {
      {"basic", "标准版"},          {"custom", "自定义"},         {"premium", "旗舰版"},
      {"advanced", "高级版"},       {"gold", "未知版本：gold"}, {"Basic", "未知版本：Basic"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(PremiumVersionLabel(in), want);
  }
}

TEST(ParseRfc3339, AcceptsZonesAndFractionsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* utc;  // FormatRfc3339 of the result
  };
  const Case cases[] = {
      {"2025-06-30T12:00:00Z", true, "2025-06-30T12:00:00Z"},
      {"2025-06-30T12:00:00.25Z", true, "2025-06-30T12:00:00.25Z"},
      {"2025-06-30T20:30:00+08:30", true, "2025-06-30T12:00:00Z"},
      {"2024-12-31T23:00:00-02:00", true, "2025-01-01T01:00:00Z"},
      {"2024-02-29T00:00:00Z", true, "2024-02-29T00:00:00Z"},
      // Beyond what the clock holds: kept at the nearest end, not wrapped around.
      {"9999-12-31T23:59:59.5Z", true, "2262-01-01T00:00:00Z"},
      {"2261-12-31T23:59:59.5-01:00", true, "2262-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", true, "1678-01-01T00:00:00Z"},
      {"", false, ""},
      {"2025-06-30", false, ""},
      {"2025-06-30 12:00:00Z", false, ""},
      {"2025-06-30T12:00:00", false, ""},
      {"2025-02-29T00:00:00Z", false, ""},
      {"2025-06-30T24:00:00Z", false, ""},
      {"2025-06-30T12:00:00.Z", false, ""},
      {"2025-06-30T12:00:00+0800", false, ""},
      {"2025-06-30T12:00:00Zjunk", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRfc3339(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok && r.ok()) {
      EXPECT_EQ(FormatRfc3339(r.value), c.utc);
    }
  }
}

TEST(DeviceInfoFromJson, FillsKnownKeysAndLeavesTheRestZero) {
  auto r = DeviceInfoFromJson(Json::parse(
      R"({"code":"0","totalTx":5,"periodRx":7,"maxConn":3,"version":"v2","versionType":"basic",
          "premiumVersion":"premium","premiumTime":"2025-06-30T12:00:00Z","p2pEnable":true,"other":[1]})"));
  ASSERT_TRUE(r.ok()) << r.err.text();
  DeviceInfoValues want;
  want.TotalTx = 5;
  want.PeriodRx = 7;
  want.MaxConn = 3;
  want.CloudVersion = "v2";
  want.VersionType = "basic";
  want.PremiumVersion = "premium";
  want.PremiumTime = ParseRfc3339("2025-06-30T12:00:00Z").value;
  want.P2PEnable = true;
  EXPECT_EQ(r.value, want);

  auto nulls = DeviceInfoFromJson(Json::parse(R"({"totalTx":null,"premiumTime":null,"version":null})"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls.value, DeviceInfoValues{});
}

TEST(DeviceInfoFromJson, RefusesValuesOfTheWrongType) {
  const char* cases[] = {
      R"({"totalTx":"5"})",      R"({"totalTx":1.5})",      R"({"version":3})",
      R"({"p2pEnable":1})",      R"({"premiumTime":""})",   R"({"premiumTime":"yesterday"})",
      R"({"premiumTime":12})",   R"([1,2])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DeviceInfoFromJson(Json::parse(text)).ok());
  }
}

TEST(DeviceInfoToJson, RoundTripsThroughTheBrokerForm) {
  DeviceInfoValues v;
  v.TotalRx = 1;
  v.SpeedLimit = 2;
  v.PremiumTime = ParseRfc3339("2030-01-02T03:04:05.5Z").value;
  v.TxCompressed = 9;  // local only: does not travel
  Json j = DeviceInfoToJson(v);
  EXPECT_FALSE(j.contains("txCompressed"));
  auto back = DeviceInfoFromJson(j);
  ASSERT_TRUE(back.ok());
  v.TxCompressed = 0;
  EXPECT_EQ(back.value, v);
}

TEST(DeviceInfoT, SetKeepsTheCompressionTotalsAndTakesEverythingElse) {
  DeviceInfoT local;
  local.AddFlow(10, 2000);
  local.AddCompressedFlow(3, 100, 30, 1000);
  DeviceInfoValues src;
  src.TotalTx = 77;
  src.PeriodRx = 5;
  src.CloudVersion = "v9";
  src.TxCompressed = 1000;  // never taken from a source
  local.Set(DeviceInfoT(src));
  DeviceInfoValues got = local.values();
  EXPECT_EQ(got.TxCompressed, 3);
  EXPECT_EQ(got.TxUncompressed, 30);
  got.TxCompressed = src.TxCompressed;
  got.TxUncompressed = src.TxUncompressed;
  EXPECT_EQ(got, src);
}

TEST(DeviceInfoT, AddFlowCountsBothPeriodAndTotal) {
  DeviceInfoT d;
  d.AddFlow(10, 2000);
  d.AddFlow(5, 0);
  auto v = d.values();
  EXPECT_EQ(v.TotalTx, 15);
  EXPECT_EQ(v.PeriodTx, 15);
  EXPECT_EQ(v.TotalRx, 2000);
  EXPECT_EQ(v.PeriodRx, 2000);
}

}  // namespace
