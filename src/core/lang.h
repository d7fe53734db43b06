#pragma once
// UI language ("zh" or "en") and the translation of user-visible texts.
#include <string>
#include <vector>

namespace tessaly {

// Chooses the language once at start: an argument containing "lang=en", then
// the build preset, then the locale environment.
void InitLanguage(const std::vector<std::string>& argsAfterProgram);

// Pure form of the choice, for tests: `localeName` is empty when no locale
// could be read.
std::string ChooseLanguage(const std::vector<std::string>& argsAfterProgram, const std::string& buildPreset,
                           const std::string& localeName);

// The user's locale as "zh-CN" from LC_ALL / LC_MESSAGES / LANG; empty when unset.
std::string UserLocaleName();

const std::string& Lang();
void SetLang(const std::string& lang);

// The English text in "en" mode when the table has one, else the text itself.
std::string Tr(const std::string& text);

}  // namespace tessaly
