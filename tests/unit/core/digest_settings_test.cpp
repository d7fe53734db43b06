/*
 * Checks MD5 hex digests, base64 encoding and decoding with standard padding, and how Settings are
 * layered. Defaults come first, then the JSON file named by TESSALY_SETTINGS, then environment
 * overrides, all applied again on each load().
 */
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/settings.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace {

TEST(Digest, Md5AndBase64KnownValues) {
  EXPECT_EQ(tessaly::Md5sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(tessaly::Md5sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  struct Case {
    const char *plain, *b64;
  };
  // Inputs of one to four bytes cover each padding length.
  for (Case c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="}}) {
    EXPECT_EQ(tessaly::Base64Encode(c.plain), c.b64);
    EXPECT_EQ(tessaly::Base64Decode(c.b64).value, c.plain);
  }
  // Decoding is refused for missing padding, a character outside the alphabet, too much padding,
  // and data after padding.
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zg==Zg=="}) EXPECT_FALSE(tessaly::Base64Decode(bad).ok()) << bad;
}

TEST(Settings, FileThenEnvironmentOverrideTheDefaults) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("s.json"), R"({"updateServer":"http://127.0.0.1:1","stunServers":["a:1"]})");
  testsupport::ScopedEnv file("TESSALY_SETTINGS", dir.file("s.json"));
  // Settings is one object for the whole process, so each load replaces what earlier loads set.
  auto& s = tessaly::Settings::get();
  {
    testsupport::ScopedEnv password("TESSALY_DEVICE_PASSWORD", "secret2");
    ASSERT_TRUE(s.load().ok());
    EXPECT_EQ(s.text("updateServer"), "http://127.0.0.1:1");
    EXPECT_EQ(s.list("stunServers"), std::vector<std::string>{"a:1"});
    EXPECT_EQ(s.text("devicePassword"), "secret2");
  }
  // Once the scoped variable is gone, a reload brings devicePassword back to its default.
  ASSERT_TRUE(s.load().ok());
  EXPECT_EQ(s.text("devicePassword"), "vurko");
  // The default p2pAlpn is 32 characters long.
  EXPECT_EQ(s.text("p2pAlpn").size(), 32u);
  testsupport::WriteFile(dir.file("s.json"), "{broken");
  // A broken file makes load fail. updateServer then reads its default rather than the value the
  // earlier good file gave, so a failed load does not keep file values.
  EXPECT_FALSE(s.load().ok());
  EXPECT_EQ(s.text("updateServer"), "https://update.marlin-box.example") << "defaults stay on a bad file";
}

}  // namespace
