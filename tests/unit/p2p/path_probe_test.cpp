// The dial's round-trip probe: the datagram it sends, which answers count,
// and the controller a round trip picks.
#include "p2p/quic_module/path_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq {
namespace {

const std::vector<uint8_t> kDcid = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> kScid = {9, 10, 11, 12, 13, 14, 15, 16};

TEST(PathProbe, TheProbeIsALongHeaderOfAnUnknownVersionAtTheSizeServersAnswer) {
  auto p = BuildProbe(kDcid.data(), kDcid.size(), kScid.data(), kScid.size(), 0xff);
  ASSERT_EQ(p.size(), kProbeSize);
  EXPECT_EQ(p[0], 0xff);  // long header and fixed bit whatever the random bits
  EXPECT_EQ(BuildProbe(kDcid.data(), kDcid.size(), kScid.data(), kScid.size(), 0)[0], 0xc0);
  EXPECT_EQ((uint32_t{p[1]} << 24) | (p[2] << 16) | (p[3] << 8) | p[4], kProbeVersion);
  EXPECT_EQ((kProbeVersion & 0x0f0f0f0f), 0x0a0a0a0au);  // a reserved version
  EXPECT_EQ(p[5], 8);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 6, p.begin() + 14), kDcid);
  EXPECT_EQ(p[14], 8);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 15, p.begin() + 23), kScid);
}

// A Version Negotiation packet: long header, version 0, our source ID as its
// destination, ours as its source, then versions.
std::vector<uint8_t> Negotiation(const std::vector<uint8_t>& dcid, uint32_t version = 0) {
  std::vector<uint8_t> v = {0x80, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8),
                            uint8_t(version), uint8_t(dcid.size())};
  v.insert(v.end(), dcid.begin(), dcid.end());
  v.push_back(uint8_t(kDcid.size()));
  v.insert(v.end(), kDcid.begin(), kDcid.end());
  v.insert(v.end(), {0, 0, 0, 1});
  return v;
}

TEST(PathProbe, OnlyANegotiationNamingOurSourceIdAnswers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool answers;
  };
  auto shortHeader = Negotiation(kScid);
  shortHeader[0] = 0x40;
  auto cut = Negotiation(kScid);
  cut.resize(10);
  auto otherId = kScid;
  otherId[7] ^= 1;
  const Case cases[] = {
      {"the answer", Negotiation(kScid), true},
      {"a version other than 0", Negotiation(kScid, 1), false},
      {"short header", shortHeader, false},
      {"another probe's ID", Negotiation(otherId), false},
      {"ID of another length", Negotiation(std::vector<uint8_t>(kScid.begin(), kScid.begin() + 4)), false},
      {"cut inside the ID", cut, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswersProbe(c.packet.data(), c.packet.size(), kScid.data(), kScid.size()), c.answers);
  }
}

TEST(PathProbe, ShortAnsweredPathsGetCubicEverythingElseBbr) {
  EXPECT_EQ(ControllerFor(0), NGTCP2_CC_ALGO_BBR);  // no answer
  EXPECT_EQ(ControllerFor(50'000), NGTCP2_CC_ALGO_CUBIC);
  EXPECT_EQ(ControllerFor(kShortPath - 1), NGTCP2_CC_ALGO_CUBIC);
  EXPECT_EQ(ControllerFor(kShortPath), NGTCP2_CC_ALGO_BBR);
  EXPECT_EQ(ControllerFor(40'000'000), NGTCP2_CC_ALGO_BBR);
  EXPECT_STREQ(ControllerName(ControllerFor(1)), "cubic");
}

}  // namespace
}  // namespace tq
