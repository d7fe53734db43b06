#include "printing/port_table.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json_util.h"
#include "core/settings.h"

namespace tessaly::printing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSharedTable = "/var/lib/tessaly/ports.json";

// The printerPortTable setting; empty means the built-in shared path.
std::string configuredTable() { return Settings::get().text("printerPortTable"); }

std::string stateDirOfHome(const std::string& home) { return home + "/.local/state"; }

// The state folder of the desktop user: ours, or, for a root process started
// on a user's behalf, that user's.
std::string userStateDir() {
  // As root, PKEXEC_UID is tried before SUDO_UID; a variable that is set but whose uid has no
  // passwd entry is passed over for the next source.
  if (geteuid() == 0) {
    for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
      const char* v = std::getenv(var);
      if (!v || !*v) continue;
      if (passwd* pw = getpwuid(static_cast<uid_t>(std::strtoul(v, nullptr, 10))); pw && pw->pw_dir)
        return stateDirOfHome(pw->pw_dir);
    }
  }
  // XDG_STATE_HOME is used as the state folder itself with nothing appended, while HOME and the
  // passwd entry get ".local/state" added.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return stateDirOfHome(h);
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return stateDirOfHome(pw->pw_dir);
  // "" when nothing names a folder; PortTablePath then gives no user table.
  return "";
}

using Table = Json;  // {"NAME": {"host": TEXT, "port": INT}}

Table readTable(const std::string& path) {
  std::ifstream in(path);
  // A missing, unreadable or unparsable file, or one that is not a JSON object, reads as an empty
  // table, so every reader treats it as holding no ports.
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = parseJson(ss.str());
  if (parsed.err || !parsed.value.is_object()) return Json::object();
  return parsed.value;
}

// An entry counts only when it is an object with a non-empty host and a port above 0; any other
// entry is invisible to lookups, lists and removal.
std::optional<PortT> entryOf(const Table& t, const std::string& name) {
  auto it = t.find(name);
  if (it == t.end() || !it->is_object()) return std::nullopt;
  PortT p;
  p.name = name;
  p.host = it->value("host", "");
  p.port = it->value("port", 0);
  if (p.host.empty() || p.port <= 0) return std::nullopt;
  return p;
}

// Read-modify-write under an exclusive lock; the new table replaces the old
// file in one rename so readers never see half a table.
template <class Fn>
Error updateTable(const std::string& path, Fn&& change) {
  std::error_code ec;
  // A failure to make the folder is ignored here; a missing folder then shows up as the lock
  // file's open error.
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string lockPath = path + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return Error::fromErrno("open " + lockPath, errno);
  ::flock(lock, LOCK_EX);
  // The table is read only once the lock is held, so a concurrent writer's change cannot slip in
  // between this read and the write.
  Table t = readTable(path);
  // An error from `change` skips the write and leaves the file as it was.
  Error err = change(t);
  if (!err) {
    // Every writer uses this one temporary name; the lock keeps them from overlapping on it.
    std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << t.dump(2) << "\n";
      if (!out) err = Error("write " + tmp + ": " + std::strerror(errno));
    }
    if (!err) {
      // Mode 0644 lets other users read a file that root wrote.
      fs::permissions(tmp, fs::perms(0644), ec);
      if (std::rename(tmp.c_str(), path.c_str()) != 0) err = Error::fromErrno("rename " + tmp, errno);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return err;
}

std::vector<std::string> readPaths() {
  std::vector<std::string> out{PortTablePath(PortStore::Shared)};
  std::string user = PortTablePath(PortStore::User);
  // The user file is added only when it exists as a path and differs from the shared file, which
  // it does not when printerPortTable names the user's own file.
  if (user != out[0] && !user.empty()) out.push_back(user);
  return out;
}

// At most five digits, so "host:123456" is refused before atoi runs; the caller then checks the 1
// to 65535 range.
bool isDecimal(const std::string& s) {
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string PortTablePath(PortStore store) {
  if (store == PortStore::Shared) {
    std::string c = configuredTable();
    return c.empty() ? kSharedTable : c;
  }
  std::string dir = userStateDir();
  return dir.empty() ? "" : dir + "/tessaly/ports.json";
}

Error AddPort(PortStore store, const PortT& port) {
  std::string path = PortTablePath(store);
  if (path.empty()) return Error("no place for the port table");
  // Only root (or an administrator's grant) may write the machine's table;
  // saying so up front keeps the folder from being made by the wrong user.
  if (store == PortStore::Shared && configuredTable().empty()) {
    std::string probe = path;
    // Walks up to the nearest folder that exists. With /var/lib/tessaly missing, the probe for
    // /var/lib/tessaly/ports.json ends at /var/lib, and write access there decides.
    while (!fs::exists(probe) && fs::path(probe).has_parent_path() && probe != "/")
      probe = fs::path(probe).parent_path().string();
    if (::access(probe.c_str(), W_OK) != 0) return Error::fromErrno("open " + path, errno);
  }
  return updateTable(path, [&](Table& t) {
    t[port.name] = {{"host", port.host}, {"port", port.port}};
    return Error();
  });
}

Error RemovePort(const std::string& name) {
  for (const auto& path : readPaths()) {
    // Only the first file in lookup order that holds a valid entry of that name is changed; a
    // same-named entry in a later file stays and becomes the one FindPort answers.
    if (!entryOf(readTable(path), name)) continue;
    return updateTable(path, [&](Table& t) {
      t.erase(name);
      return Error();
    });
  }
  return Error("not exist");
}

std::optional<PortT> FindPort(const std::string& name) {
  for (const auto& path : readPaths())
    if (auto p = entryOf(readTable(path), name)) return p;
  return std::nullopt;
}

std::vector<PortT> ListPorts() {
  std::vector<PortT> out;
  // Both files are listed in full, so a name held by both appears twice, the shared one first.
  for (const auto& path : readPaths()) {
    Table t = readTable(path);
    for (auto it = t.begin(); it != t.end(); ++it)
      if (auto p = entryOf(t, it.key())) out.push_back(*p);
  }
  return out;
}

std::string DeviceUriFor(const std::string& host, int port, bool snmp) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string uri = "socket://" + h + ":" + std::to_string(port);
  return snmp ? uri : uri + "/?snmp=false";
}

Result<std::string> DeviceUriForPortName(const std::string& name) {
  if (auto p = FindPort(name)) return DeviceUriFor(p->host, p->port);
  // A name that already is a network URI is passed through unchanged, with no check on the rest of
  // it.
  for (const char* scheme : {"socket://", "ipp://", "ipps://", "lpd://", "http://", "https://"})
    if (name.rfind(scheme, 0) == 0) return name;
  auto colon = name.rfind(':');
  if (colon != std::string::npos && colon > 0 && isDecimal(name.substr(colon + 1))) {
    std::string host = name.substr(0, colon);
    // A bracketed IPv6 host loses its brackets here and gets them back from DeviceUriFor.
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = std::atoi(name.c_str() + colon + 1);
    // Hosts holding a slash, "?", "#", "@" or a space are refused, since these would change how
    // the URI reads.
    if (port > 0 && port < 65536 && host.find_first_of("/?#@ ") == std::string::npos) return DeviceUriFor(host, port);
  }
  return Error("port not exist: " + name);
}

std::optional<SocketAddr> ParseSocketUri(const std::string& uri) {
  const std::string scheme = "socket://";
  if (uri.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = uri.substr(scheme.size());
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Any path after the host and port is dropped before the address is split.
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  SocketAddr a;
  a.port = 9100;  // the socket backend's own default
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') a.port = std::atoi(rest.c_str() + close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    a.host = rest.substr(0, colon);
    // atoi turns a non-numeric port into 0, which the final check refuses.
    a.port = std::atoi(rest.c_str() + colon + 1);
  } else {
    a.host = rest;
  }
  std::stringstream qs(query);
  std::string kv;
  while (std::getline(qs, kv, '&'))
    if (kv == "snmp=false" || kv == "snmp=no" || kv == "snmp=off") a.snmp = false;
  if (a.host.empty() || a.port <= 0) return std::nullopt;
  return a;
}

std::optional<std::string> PortNameForUri(const std::string& uri) {
  auto addr = ParseSocketUri(uri);
  if (!addr) return std::nullopt;
  for (const auto& p : ListPorts())
    if (p.port == addr->port && p.host == addr->host) return p.name;
  return std::nullopt;
}

}  // namespace tessaly::printing
