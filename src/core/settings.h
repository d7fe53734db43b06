#pragma once
// Every address and secret the product leaves to the deployment, with
// documented defaults (docs/settings.md). Read once from a JSON file named
// by TESSALY_SETTINGS, else $XDG_CONFIG_HOME/tessaly/settings.json; each key
// can also be overridden by an environment variable TESSALY_<UPPER_SNAKE_KEY>.
// A root process working for a desktop user reads only root's own file
// (kRootSettingsPath), without the environment.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_util.h"

namespace tessaly {

struct SettingDef {
  const char* key;
  Json defaultValue;
  const char* doc;
};

// The table of every setting (key, default, meaning).
const std::vector<SettingDef>& SettingDefs();

// Root's settings for processes elevated for a desktop user.
inline constexpr const char* kRootSettingsPath = "/etc/tessaly/settings.json";
inline constexpr size_t kMaxSettingsBytes = 1 << 20;

class Settings {
 public:
  static Settings& get();

  // Loads defaults, then the file, then the environment. Unknown keys in the
  // file are kept (and logged by the caller if wanted); bad JSON is an error
  // and leaves the defaults in place.
  Error load();
  // Defaults, then the file at `path` if it is root's own (see
  // ReadRootOwnedFile); no environment. A refused file keeps the defaults.
  Error loadRootOnly(const std::string& path);

  std::string text(const std::string& key) const;
  std::vector<std::string> list(const std::string& key) const;
  int64_t integer(const std::string& key) const;
  Json raw(const std::string& key) const;
  // For tests and the command line: replace one value at run time.
  void set(const std::string& key, Json value);

  // Where the file was (or would be) read from.
  std::string path() const;
  static std::string envNameFor(const std::string& key);

 private:
  Settings();
  void resetToDefaults();
  mutable std::mutex mu_;
  std::map<std::string, Json> values_;
  std::string path_;
};

}  // namespace tessaly
