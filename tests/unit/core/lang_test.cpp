/*
 * Checks how the language is chosen and how texts are translated. ChooseLanguage looks first at
 * the arguments, then at a preset, then at the locale, and falls back to zh. UserLocaleName turns
 * the locale variables into language-dash-region form, and Tr uses its English table only while
 * the language is en.
 */
#include "core/lang.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

using tessaly::ChooseLanguage;

TEST(Language, ChoiceFollowsArgumentThenPresetThenLocale) {
  struct Case {
    std::vector<std::string> args;
    std::string preset, locale, want;
  };
  // lang=en counts as a whole argument or inside a URL query, and it beats a zh preset. An en
  // preset beats a zh locale. A zh locale of any region, and an empty locale, give zh.
  const Case cases[] = {
      {{"lang=en"}, "", "zh-CN", "en"},
      {{"--url=x?lang=en&y=1"}, "", "zh-CN", "en"},
      {{"--aw"}, "", "en-US", "en"},
      {{}, "", "zh-TW", "zh"},
      {{}, "", "zh-CN", "zh"},
      {{}, "", "", "zh"},
      {{}, "en", "zh-CN", "en"},
      {{"lang=en"}, "zh", "zh-CN", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + "/" + c.preset);
    EXPECT_EQ(ChooseLanguage(c.args, c.preset, c.locale), c.want);
  }
}

TEST(Language, LocaleEnvironmentReadsAsLanguageDashRegion) {
  {
    testsupport::ScopedEnv all("LC_ALL", "zh_CN.UTF-8");
    // The underscore becomes a dash, and the codeset after the dot is dropped.
    EXPECT_EQ(tessaly::UserLocaleName(), "zh-CN");
  }
  // An empty LC_ALL is passed over, so LC_MESSAGES is used, and the modifier after @ is dropped
  // along with the codeset.
  testsupport::ScopedEnv all("LC_ALL", "");
  testsupport::ScopedEnv messages("LC_MESSAGES", "en_US.UTF-8@x");
  EXPECT_EQ(tessaly::UserLocaleName(), "en-US");
}

TEST(Language, TranslationUsesTheTableOnlyInEnglish) {
  tessaly::SetLang("en");
  // In English, a key found in the table is translated and an unknown key comes back unchanged.
  // The key is looked up by its whole text, format markers included.
  EXPECT_EQ(tessaly::Tr("重试"), "Retry");
  EXPECT_EQ(tessaly::Tr("正在更新，请稍后...%d%%"), "Upgrading...");
  EXPECT_EQ(tessaly::Tr("不在表里"), "不在表里");
  tessaly::SetLang("zh");
  EXPECT_EQ(tessaly::Tr("重试"), "重试");
}

}  // namespace
