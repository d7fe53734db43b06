/*
 * Holds the process-wide settings: a table of defaults and a singleton map from key to JSON value,
 * guarded by one mutex. load() resets to the defaults, merges the user's settings file over them,
 * then applies TESSALY_* environment variables, so the environment wins over the file. A process
 * elevated for a user goes to loadRootOnly instead, which merges only a root-owned file. The typed
 * getters read through raw(), which copies the value under the lock, and fall back to an empty
 * string, zero or an empty list when the stored JSON has another type.
 */
#include "core/settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/root_trust.h"

namespace tessaly {

const std::vector<SettingDef>& SettingDefs() {
  static const std::vector<SettingDef> defs = {
      {"webBaseUrl", "tessaly://app",
       "Base address of the web front end. The built-in front end (tessaly://app) is the default; an http(s) "
       "base loads BASE/tessaly/web/20241205/index.html from the static web server."},
      {"updateServer", "https://update.marlin-box.example", "Update catalogue server (GET BASE/toolsUpdate?...)."},
      {"toolsDownloadServer", "https://download.marlin-box.example", "Tools download server (update packages)."},
      {"docsDownloadServer", "https://docs.marlin-box.example", "Documentation download server."},
      {"downloadSitePage", "https://www.marlin-box.example/download",
       "Download site page opened when an update fails, and offered to a packaged install (which does not update "
       "itself) when a newer version exists."},
      {"mobilePrintSite", "https://m.marlin-box.example/print",
       "Mobile printing site encoded in the test page's QR code (query key token)."},
      {"brokerDomainSuffix", ".broker.marlin-box.example", "Relay broker domain suffix."},
      {"brokerTlsServerName", "broker.marlin-box.example", "TLS server name verified on the relay broker."},
      {"brokerCaFile", "",
       "PEM file of the certificate authorities that the relay broker's certificate must chain to. Empty: the "
       "system's trust store. The certificate is always verified."},
      {"downloadCaFile", "",
       "PEM file of the certificate authorities that every download server's certificate must chain to (driver "
       "archives, the update catalogue and updates, the remote tool's installer, DNS-over-HTTPS). Empty: the "
       "system's trust store. The certificate is always verified, and downloads are https only (a driver archive "
       "whose MD5 the page gave may also come over http)."},
      {"makerWebHost", "www.marlin-box.example", "The maker's web host name, used as an internet probe."},
      {"dohService", "https://doh.marlin-box.example",
       "DNS-over-HTTPS service: its base address, asked as BASE/resolve?type=a&short=true&name=NAME and answering "
       "a JSON array of address texts."},
      {"dnsResolvers", Json::array({"1.1.1.1:53", "8.8.8.8:53"}), "Two public DNS resolvers (host:port)."},
      {"stunServers", Json::array({"stun.marlin-box.example:3478", "stun2.marlin-box.example:3478"}), "Public STUN servers (host:port), asked in order until one answers; an empty list ends every P2P attempt before punching."},
      {"p2pAlpn", "mrlnp2ptunnel0a1b2c3d4e5f6a7b8c9", "P2P tunnel protocol identifier, 32 letters and digits (the box's)."},
      {"devicePassword", "vurko", "Default device password for a box's web API and UDP commands."},
      {"printerPortTable", "",
       "The machine's printer port table (name -> host, port). Empty: /var/lib/tessaly/ports.json. A user who "
       "may not write it keeps ports in $XDG_STATE_HOME/tessaly/ports.json; both are read."},
      {"printerDriverDir", "/usr/local/share/ppd/tessaly",
       "Folder that installed printer drivers (PPD files) are copied into; the CUPS driver listing must scan it."},
      {"spoolerControl", Json::array(),
       "Program (and leading arguments) that enables, starts and stops the print spooler; the action word "
       "(enable, start, stop) is appended. Empty: systemctl ACTION cups when systemd runs, else service cups ACTION."},
      {"rootLogDir", "/var/log/tessaly",
       "Folder of the logs that root writes (the admin worker's worker.log, an elevated update step's tessaly.log); "
       "kept root's own and opened without following links."},
  };
  return defs;
}

Settings& Settings::get() {
  // The instance is never deleted, so it is not destroyed at exit and stays usable by threads that
  // still run then.
  static Settings* s = new Settings();
  return *s;
}

// Filling the defaults here means get() before any load() already answers with the table's values.
Settings::Settings() { resetToDefaults(); }

void Settings::resetToDefaults() {
  // Clearing first also drops file keys kept from an earlier load, so a reload starts from the
  // table alone.
  values_.clear();
  for (const auto& d : SettingDefs()) values_[d.key] = d.defaultValue;
}

std::string Settings::envNameFor(const std::string& key) {
  std::string out = "TESSALY_";
  for (char c : key) {
    // Each upper-case letter gets an underscore before it: "webBaseUrl" becomes
    // "TESSALY_WEB_BASE_URL", "p2pAlpn" becomes "TESSALY_P2P_ALPN".
    if (std::isupper(static_cast<unsigned char>(c))) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string Settings::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

Error Settings::load() {
  // Root working for a desktop user reads root's file only, never the user's
  // file nor the environment the user's process handed over.
  if (ElevatedForUser()) return loadRootOnly(kRootSettingsPath);
  std::string path;
  // Empty variables are skipped. When none of the three is set, path stays empty and only the
  // defaults and the environment apply.
  if (const char* p = std::getenv("TESSALY_SETTINGS"); p && *p) {
    path = p;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    path = std::string(x) + "/tessaly/settings.json";
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    path = std::string(h) + "/.config/tessaly/settings.json";
  }

  std::lock_guard lock(mu_);
  resetToDefaults();
  path_ = path;
  Error err;
  if (!path.empty()) {
    std::ifstream in(path);
    // A file that cannot be opened is not an error; only content that is not a JSON object is, and
    // then the environment is still applied.
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      auto parsed = parseJson(ss.str());
      if (parsed.err || !parsed.value.is_object()) {
        err = Error("settings file " + path + " is not a JSON object");
      } else {
        // File keys overwrite the defaults, and keys that are not in the table are stored as well.
        for (auto& [k, v] : parsed.value.items()) values_[k] = v;
      }
    }
  }
  // Only keys of the table are looked up in the environment, so an unknown key can come from the
  // file but never from a variable.
  for (const auto& d : SettingDefs()) {
    const char* env = std::getenv(envNameFor(d.key).c_str());
    if (!env) continue;
    // The default's type chooses how the text is read. Array text in JSON is taken whole, anything
    // else is split at commas with empty items dropped: "a:1,,b:2" gives ["a:1","b:2"], and an
    // empty variable gives [].
    if (d.defaultValue.is_array()) {
      auto parsed = parseJson(env);
      if (parsed.ok() && parsed.value.is_array()) {
        values_[d.key] = parsed.value;
      } else {
        Json arr = Json::array();
        std::stringstream ss(env);
        std::string item;
        while (std::getline(ss, item, ','))
          if (!item.empty()) arr.push_back(item);
        values_[d.key] = arr;
      }
    } else if (d.defaultValue.is_number()) {
      // Text that is not a number becomes 0.
      values_[d.key] = std::atoll(env);
    } else {
      values_[d.key] = std::string(env);
    }
  }
  return err;
}

Error Settings::loadRootOnly(const std::string& path) {
  std::lock_guard lock(mu_);
  resetToDefaults();
  path_ = path;
  // A refused file returns before anything is merged, so the defaults reset above stay; a missing
  // file is no error.
  RootFileText file = ReadRootOwnedFile(path, kMaxSettingsBytes);
  if (file.err) return Error("settings file refused: " + file.err.text());
  if (file.missing) return {};
  auto parsed = parseJson(file.text);
  if (parsed.err || !parsed.value.is_object()) return Error("settings file " + path + " is not a JSON object");
  for (auto& [k, v] : parsed.value.items()) values_[k] = v;
  return {};
}

Json Settings::raw(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  // An unknown key gives JSON null, which text, integer and list turn into "", 0 and an empty
  // list.
  return it == values_.end() ? Json(nullptr) : it->second;
}

std::string Settings::text(const std::string& key) const {
  Json v = raw(key);
  return v.is_string() ? v.get<std::string>() : "";
}

int64_t Settings::integer(const std::string& key) const {
  Json v = raw(key);
  return v.is_number() ? v.get<int64_t>() : 0;
}

std::vector<std::string> Settings::list(const std::string& key) const {
  std::vector<std::string> out;
  Json v = raw(key);
  // Items that are not strings are skipped: ["a", 3, "b"] gives {"a","b"}; a single string becomes
  // a one-item list.
  if (v.is_array()) {
    for (const auto& item : v)
      if (item.is_string()) out.push_back(item.get<std::string>());
  } else if (v.is_string()) {
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The key is not checked against the table, and the next load() resets it.
void Settings::set(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
}

}  // namespace tessaly
