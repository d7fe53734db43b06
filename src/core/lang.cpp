/*
 * Keeps the process-wide UI language and translates UI texts to English through a fixed table.
 * InitLanguage fills the language from ChooseLanguage, and Tr consults it on every call; before
 * InitLanguage or SetLang the language is "zh".
 */
#include "core/lang.h"

#include <cstdlib>
#include <map>

#ifndef TESSALY_LANG
// An empty preset means the build does not fix a language.
#define TESSALY_LANG ""
#endif

namespace tessaly {

namespace {

std::string& langValue() {
  static std::string lang = "zh";
  return lang;
}

const std::map<std::string, std::string>& table() {
  static const std::map<std::string, std::string> t = {
      {"打印Marlin安装向导 %s", "Marlin Printer Install Guidance %s"},
      {"载入中...", "Loading..."},
      {"连接失败，请检查电脑是否能正常上网", "Fail to load, please check your networking"},
      {"检测到新版本, 是否更新？\n\n%s", "New version detected, update now? \n\n%s"},
      {"错误", "Error"},
      {"提示", "Notice"},
      {"正在更新，请稍后...%d%%", "Upgrading..."},
      {"更新失败，请稍后重试，或进入下载站重新下载", "Update fail, you can download it manually"},
      {"重试", "Retry"},
      {"检测到新版本 %s。本程序由系统软件包安装，请从下载站下载新版本的软件包。",
       "New version %s detected. This program was installed as a system package: download the new package from the "
       "download site."},
      {"这是必需的更新：旧版本可能无法继续使用。", " This update is required: the old version may stop working."},
      {"打开下载站", "Open the download site"},
      {"稍后", "Later"},
      // The hint for a front end that is not https, and the fallback buttons
      // of the window's close question.
      {"前端地址必须使用 https（设置 webBaseUrl）", "The front end address must use https (setting webBaseUrl)"},
      {"打开内置前端", "Open the built-in front end"},
      {"留下", "Stay"},
      {"离开", "Leave"},
  };
  return t;
}

}  // namespace

std::string UserLocaleName() {
  // The first variable that is set and non-empty wins, even when a later one names another locale.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string name(v);
    // "zh_CN.UTF-8@euro" -> "zh-CN"
    auto cut = name.find_first_of(".@");
    if (cut != std::string::npos) name.resize(cut);
    for (auto& c : name)
      if (c == '_') c = '-';
    return name;
  }
  return "";
}

std::string ChooseLanguage(const std::vector<std::string>& args, const std::string& buildPreset,
                           const std::string& localeName) {
  // The match is on a substring, so "--lang=en" or "x-lang=en" also choose English.
  for (const auto& a : args)
    if (a.find("lang=en") != std::string::npos) return "en";
  if (!buildPreset.empty()) return buildPreset;
  // Any locale without "zh-" picks English, including "C" and a bare "zh".
  if (!localeName.empty() && localeName.find("zh-") == std::string::npos) return "en";
  return "zh";
}

void InitLanguage(const std::vector<std::string>& args) {
  langValue() = ChooseLanguage(args, TESSALY_LANG, UserLocaleName());
}

const std::string& Lang() { return langValue(); }
void SetLang(const std::string& lang) { langValue() = lang; }

std::string Tr(const std::string& text) {
  // Only "zh" returns texts untouched; any other language uses the English table, and texts
  // missing from it come back as given.
  if (Lang() == "zh") return text;
  auto it = table().find(text);
  return it == table().end() ? text : it->second;
}

}  // namespace tessaly
