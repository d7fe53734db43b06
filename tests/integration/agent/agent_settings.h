#pragma once
// Points settings at test peers for a scope and restores them afterwards.
#include <map>
#include <string>

#include "core/settings.h"

namespace agenttest {

class ScopedSettings {
 public:
  ScopedSettings() = default;
  ~ScopedSettings() {
    for (const auto& [k, v] : saved_) tessaly::Settings::get().set(k, v);
  }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

  void set(const std::string& key, tessaly::Json value) {
    if (!saved_.count(key)) saved_[key] = tessaly::Settings::get().raw(key);
    tessaly::Settings::get().set(key, std::move(value));
  }

 private:
  std::map<std::string, tessaly::Json> saved_;
};

}  // namespace agenttest
