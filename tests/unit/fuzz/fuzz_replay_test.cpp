// Every fuzz target's body replayed over its checked-in inputs: the seeds,
// and the inputs that once made it fail (fixed since, kept so they stay so).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "harness/fuzz_target.h"

namespace tessaly::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(TESSALY_SOURCE_DIR) / "fuzz";

std::vector<std::string> TargetNames() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : Targets()) names.push_back(name);
  return names;
}

std::vector<fs::path> InputsOf(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regress"}) {
    const fs::path dir = kFuzzDir / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, EveryKeptInputPasses) {
  const auto files = InputsOf(GetParam());
  ASSERT_FALSE(files.empty()) << "no seeds for " << GetParam();
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Targets().at(GetParam())(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(TargetNames()),
                         [](const auto& info) { return info.param; });

// A folder whose name matches no target would never be replayed.
TEST(FuzzInputs, EveryFolderNamesATarget) {
  for (const char* kind : {"corpus", "regress"}) {
    if (!fs::is_directory(kFuzzDir / kind)) continue;
    for (const auto& e : fs::directory_iterator(kFuzzDir / kind))
      EXPECT_TRUE(Targets().count(e.path().filename().string())) << e.path();
  }
}

}  // namespace
}  // namespace tessaly::fuzz
