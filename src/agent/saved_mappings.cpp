/*
 * Keeps agent mappings across restarts. Devices, their mappings and whether each ran go to
 * agents.json under the user's config directory, while device passwords go to the Secret Service
 * through host. RestoreSavedMappings must run first: it enables saving and registers each saved
 * mapping again through AgentSet. It then records per-device Meta about the password and the
 * restore outcome, and starts devices that were running and have a password. SaveMappings writes
 * the whole registry back through a temporary file and stores only changed passwords; SavedStateOf
 * reports the Meta rows.
 */
#include "agent/saved_mappings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agent/registry.h"
#include "core/json_util.h"
#include "core/logger.h"
#include "host/secret_store.h"

namespace tessaly::agent {

namespace {

// One row per device id; restored holds one of the kRestored values that SavedStateOf reports.
struct Meta {
  std::string restored;
  bool passwordKept = false;
  std::string keptPassword;  // what the Secret Service holds, so an unchanged one is not stored again
};

// saveMu_ orders whole saves (and the registration part of a restore);
// metaMu_ guards the table below for the short reads of the rows.
std::mutex& saveMu() {
  static std::mutex mu;
  return mu;
}
std::mutex& metaMu() {
  static std::mutex mu;
  return mu;
}
// Stays false until RestoreSavedMappings runs, so no save can rewrite the file before it has been
// read back.
bool g_enabled = false;  // under metaMu()
std::map<std::string, Meta>& metaTable() {
  static auto* t = new std::map<std::string, Meta>();
  return *t;
}

bool enabled() {
  std::lock_guard lock(metaMu());
  return g_enabled;
}

// XDG_CONFIG_HOME wins when set and non-empty, then HOME/.config. With neither set, "" makes
// SavedMappingsPath empty, and saving and restoring do nothing.
std::string configDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/tessaly";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/tessaly";
  return "";
}

// A device still starting is saved as running.
bool isRunning(const StateT& conn) { return conn == kStateStarted || conn == kStateStarting; }

// For "/h/.config/tessaly/agents.json" it makes "/h/.config" (result ignored), then
// "/h/.config/tessaly". It writes "agents.json.tmp" and renames it over the file, so the file is
// replaced whole; the temporary file is removed on any failure.
Error writeFile(const std::string& path, const std::string& text) {
  const std::string dir = path.substr(0, path.rfind('/'));
  std::string parent = dir.substr(0, dir.rfind('/'));
  ::mkdir(parent.c_str(), 0700);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::fromErrno("mkdir " + dir, errno);
  const std::string tmp = path + ".tmp";
  // Mode 0600, and O_NOFOLLOW makes the open fail if the temporary path is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::fromErrno("open " + tmp, errno);
  Error err;
  const char* p = text.data();
  size_t left = text.size();
  // Partial writes advance the pointer, EINTR retries, and a zero-byte write counts as an error.
  while (left > 0 && !err) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      err = Error::fromErrno("write " + tmp, errno);
    else
      p += n, left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = Error::fromErrno("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::fromErrno("rename " + tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

struct SavedDevice {
  std::string id;
  bool running = false;
  std::vector<MappingAddr> mappings;
};

// A missing file gives no devices, and an unparsable one is logged and gives none. Entries without
// a non-empty string deviceId are dropped, "running" is true only for a boolean true, and mapping
// fields of the wrong type keep MappingAddr's defaults.
std::vector<SavedDevice> readSaved(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = parseJson(ss.str());
  if (!parsed.ok() || !parsed.value.is_object()) {
    logLine("saved mappings unreadable", path, parsed.err);
    return {};
  }
  std::vector<SavedDevice> out;
  const Json& devices = parsed.value.value("devices", Json::array());
  if (!devices.is_array()) return {};
  for (const Json& d : devices) {
    if (!d.is_object() || !d.value("deviceId", Json()).is_string()) continue;
    SavedDevice s;
    s.id = d["deviceId"].get<std::string>();
    s.running = d.value("running", Json(false)).is_boolean() && d["running"].get<bool>();
    const Json& maps = d.value("mappings", Json::array());
    for (const Json& m : maps.is_array() ? maps : Json::array()) {
      if (!m.is_object()) continue;
      MappingAddr a;
      if (m.value("localIp", Json()).is_string()) a.LocalIp = m["localIp"].get<std::string>();
      if (m.value("localPort", Json()).is_number_integer()) a.LocalPort = m["localPort"].get<int>();
      if (m.value("remotePort", Json()).is_number_integer()) a.RemotePort = m["remotePort"].get<int>();
      s.mappings.push_back(a);
    }
    if (!s.id.empty()) out.push_back(std::move(s));
  }
  return out;
}

// operator[] makes an empty row for a new id before change runs.
void setMeta(const std::string& id, const std::function<void(Meta&)>& change) {
  std::lock_guard lock(metaMu());
  change(metaTable()[id]);
}

}  // namespace

std::string SavedMappingsPath() {
  std::string dir = configDir();
  return dir.empty() ? "" : dir + "/agents.json";
}

void RestoreSavedMappings() {
  std::vector<std::string> toStart;
  {
    // Saves wait until every saved device is registered again, so none of
    // them is dropped from the file by a save that came first.
    std::lock_guard save(saveMu());
    {
      std::lock_guard lock(metaMu());
      g_enabled = true;
    }
    const std::string path = SavedMappingsPath();
    if (path.empty()) return;
    for (const SavedDevice& d : readSaved(path)) {
      auto key = host::LookupBoxPassword(d.id);
      if (key.err) logLine("saved password unreadable", d.id, key.err);
      // A lookup error is logged and treated like a missing or empty password: the mappings are
      // still registered, with an empty key.
      const bool haveKey = !key.err && key.value.has_value() && !key.value->empty();
      const std::string password = haveKey ? *key.value : "";
      for (const MappingAddr& m : d.mappings) (void)AgentSet(d.id, password, m.LocalIp, m.LocalPort, m.RemotePort);
      // A device saved without mappings was never registered by AgentSet, so it gets no row and is
      // not started.
      if (d.mappings.empty()) continue;
      setMeta(d.id, [&](Meta& meta) {
        meta.passwordKept = haveKey;
        meta.keptPassword = password;
        // Without a password the outcome is kRestoredNeedsPassword whatever "running" said;
        // otherwise it is started or stopped as saved.
        meta.restored = !haveKey ? kRestoredNeedsPassword : d.running ? kRestoredStarted : kRestoredStopped;
      });
      if (haveKey && d.running) toStart.push_back(d.id);
      logLine("mapping restored", d.id, d.mappings.size(), haveKey ? (d.running ? "start" : "stopped") : "no password");
    }
  }
  // Devices are started only after saveMu is released; a failed start is logged, and its mappings
  // stay registered.
  for (const auto& id : toStart) {
    auto [found, err] = AgentStart(id);
    if (err) logLine("restored mapping start fail", id, err);
  }
}

void SaveMappings() {
  if (!enabled()) return;
  std::lock_guard save(saveMu());
  const std::string path = SavedMappingsPath();
  if (path.empty()) return;
  auto devices = AgentRegistry().Iter();
  // Sorted by id, so the file's order does not depend on the registry's.
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  Json list = Json::array();
  for (const auto& t : devices) {
    Json maps = Json::array();
    for (const auto& m : t.Val->ProxyList()) {
      MappingAddr a = m->addr();
      maps.push_back({{"localIp", a.LocalIp}, {"localPort", a.LocalPort}, {"remotePort", a.RemotePort}});
    }
    list.push_back({{"deviceId", t.Key}, {"running", isRunning(t.Val->GetState().conn)}, {"mappings", maps}});

    // The password goes to the Secret Service only, and only when it changed.
    const std::string key = t.Val->DeviceKey.get();
    Meta now;
    {
      std::lock_guard lock(metaMu());
      now = metaTable()[t.Key];
    }
    // An empty key is never stored. For example, if "k1" is kept and the current key is "k1", the
    // store is skipped; if the current key is "k2", it is stored.
    if (key.empty() || (now.passwordKept && now.keptPassword == key)) continue;
    Error e = host::StoreBoxPassword(t.Key, key);
    if (e) logLine("password not kept", t.Key, e);
    // After a failed store keptPassword is cleared, so the next save tries again.
    setMeta(t.Key, [&](Meta& meta) {
      meta.passwordKept = !e;
      meta.keptPassword = e ? "" : key;
    });
  }
  // The file is written even when a password store failed; the error is only logged.
  if (Error e = writeFile(path, Json{{"devices", list}}.dump(2) + "\n")) logLine("saving mappings fail", path, e);
}

void NotePasswordGiven(const std::string& deviceId) {
  setMeta(deviceId, [](Meta& meta) {
    // Only the needs-password mark is cleared and other outcomes stay; an unknown id gets an empty
    // row.
    if (meta.restored == kRestoredNeedsPassword) meta.restored = kRestoredNone;
  });
}

void ForgetSavedDevice(const std::string& deviceId) {
  // Does nothing before the restore, and the file is not rewritten here.
  if (!enabled()) return;
  {
    std::lock_guard lock(metaMu());
    metaTable().erase(deviceId);
  }
  if (Error e = host::ClearBoxPassword(deviceId)) logLine("password not forgotten", deviceId, e);
}

SavedState SavedStateOf(const std::string& deviceId) {
  std::lock_guard lock(metaMu());
  auto it = metaTable().find(deviceId);
  // Unknown ids give a default SavedState.
  if (it == metaTable().end()) return {};
  return {it->second.restored, it->second.passwordKept};
}

}  // namespace tessaly::agent
