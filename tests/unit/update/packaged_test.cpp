/*
 * Checks that IsPackagedInstall accepts only files under /usr that an installed package owns. It
 * also checks that PackagedUpdateNotice names the version and the download site in both languages,
 * and adds the risk sentence only for a forced update.
 */
#include "update/packaged.h"

#include <gtest/gtest.h>

#include "core/lang.h"
#include "support/process.h"
#include "ui/update_flow.h"

namespace {

using tessaly::update::IsPackagedInstall;

TEST(PackagedInstall, IsAFileUnderUsrThatAPackageOwns) {
  struct Case {
    const char* name;
    std::string path;
    bool packaged;
  };
  // The cases need dpkg-query under /usr/bin and /etc/debian_version on the test machine; the
  // shortened name shows that a prefix of an owned path does not count.
  const Case cases[] = {
      {"a package's own program", "/usr/bin/dpkg-query", true},
      {"a build outside /usr", testsupport::TessalyBin(), false},
      {"no such file under /usr", "/usr/bin/tessaly-nowhere", false},
      {"a prefix of a packaged name", "/usr/bin/dpkg-quer", false},
      {"a package's file outside /usr", "/etc/debian_version", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPackagedInstall(c.path), c.packaged);
  }
}

TEST(PackagedUpdateNotice, NamesTheVersionTheDownloadSiteAndForAForcedOneTheRisk) {
  tessaly::update::CheckResult check;
  check.hasUpdate = true;
  check.info.version = "v9.9.9.0";
  check.desc = "版本: v9.9.9.0\n";
  for (const char* lang : {"zh", "en"}) {
    SCOPED_TRACE(lang);
    tessaly::SetLang(lang);
    for (bool force : {false, true}) {
      check.force = force;
      std::string text = tessaly::ui::PackagedUpdateNotice(check);
      EXPECT_NE(text.find("v9.9.9.0"), std::string::npos) << text;
      EXPECT_NE(text.find(lang == std::string("en") ? "download site" : "下载站"), std::string::npos) << text;
      const std::string risk = lang == std::string("en") ? "may stop working" : "旧版本可能无法继续使用";
      // The risk sentence must appear exactly when force is set, in either language.
      EXPECT_EQ(text.find(risk) != std::string::npos, force) << text;
    }
  }
  // The loop ends on en, so the language is set back to zh for the tests that follow.
  tessaly::SetLang("zh");
}

}  // namespace
