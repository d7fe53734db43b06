/*
 * Reads, merges and writes the remote tool's JSON configuration: a few flags and a list of proxy
 * entries, each with a deviceId. Decoding walks each object's members and matches them to known
 * field names exactly or ignoring case. It keeps the first type mismatch as the error but still
 * fills every field it can. Encoding writes fields in a fixed order with a four-space indent,
 * Base64 for overviewJson and escaped line separators. ApplyConfig holds a process-wide mutex
 * while it reads the file, replaces or appends one entry by deviceId and rewrites the file through
 * a temporary file and a rename.
 */
#include "remote_tool/agent_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "core/digest.h"
#include "remote_tool/tool_names.h"

namespace tessaly::remote_tool {

namespace fs = std::filesystem;

namespace {

// Names the JSON kind for error texts; every kind not listed is reported as "null".
std::string kindOf(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool equalFold(const std::string& a, const std::string& b) {
  // ASCII case folding; texts of different lengths never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The field a member name stands for: the exact name first, then one that
// differs only in case; -1 for members nobody reads.
template <size_t N>
int fieldIndex(const std::array<const char*, N>& names, const std::string& key) {
  // An exact name wins over a case-folded one, so "DeviceID" reaches deviceId only through the
  // second pass.
  for (size_t i = 0; i < N; ++i)
    if (key == names[i]) return static_cast<int>(i);
  for (size_t i = 0; i < N; ++i)
    if (equalFold(key, names[i])) return static_cast<int>(i);
  return -1;
}

// Keeps the first misfit as the error and goes on decoding.
class Decoder {
 public:
  void mismatch(const Json& v, const std::string& field) {
    // Later mismatches are dropped, so the error names the first bad field met in member order.
    if (!err) err = Error("json: cannot unmarshal " + kindOf(v) + " into field " + field);
  }
  void boolean(const Json& v, const std::string& field, bool& out) {
    // Null leaves the field as it was, unlike bytes and portMap, which turn null into absent.
    if (v.is_null()) return;
    if (v.is_boolean())
      out = v.get<bool>();
    else
      mismatch(v, field);
  }
  void integer(const Json& v, const std::string& field, int64_t& out) {
    if (v.is_null()) return;
    // Floats such as 5.0 and unsigned values above INT64_MAX are mismatches.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
      out = v.get<int64_t>();
    else
      mismatch(v, field);
  }
  void text(const Json& v, const std::string& field, std::string& out) {
    if (v.is_null()) return;
    if (v.is_string())
      out = v.get<std::string>();
    else
      mismatch(v, field);
  }
  void bytes(const Json& v, const std::string& field, std::optional<std::string>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!v.is_string()) return mismatch(v, field);
    auto raw = Base64Decode(v.get<std::string>());
    if (raw.err) {
      // A Base64 failure becomes the error only if none was kept yet; the field keeps its earlier
      // value.
      if (!err) err = raw.err;
      return;
    }
    out = raw.value;
  }
  void portMap(const Json& v, const std::string& field, std::optional<std::map<int64_t, int64_t>>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!v.is_object()) return mismatch(v, field);
    // Replaces any map decoded earlier with an empty one.
    out.emplace();
    for (const auto& [key, value] : v.items()) {
      // A value of the wrong type still makes its entry, with 0.
      int64_t mapped = 0;
      integer(value, field, mapped);
      int64_t port = 0;
      const char* b = key.data();
      const char* e = b + key.size();
      // One leading '+' is allowed and from_chars accepts '-', so "+80" gives 80. Empty keys or
      // keys such as "80a" are skipped with an error.
      if (b != e && *b == '+') ++b;
      auto [ptr, ec] = std::from_chars(b, e, port);
      if (b == e || ec != std::errc() || ptr != e) {
        if (!err) err = Error("json: cannot unmarshal number " + key + " into field " + field);
        continue;
      }
      (*out)[port] = mapped;
    }
  }
  Error err;
};

// The position in this list is the case number in decodeProxy, with the last (index 10) as the
// default, so reordering needs the switch to match.
constexpr std::array<const char*, 11> kProxyFields = {"deviceId",   "password",   "localIp", "remark",
                                                      "portChecked", "webPort",   "portMap", "disableP2P",
                                                      "useCompress", "mems",      "overviewJson"};
// Index 3, connTimeout, is the switch's default case in DecodeAgentConfig.
constexpr std::array<const char*, 4> kConfigFields = {"autoStart", "warnOffline", "proxyList", "connTimeout"};

void decodeProxy(const Json& j, const std::string& prefix, Decoder& d, ProxyInfoT& p) {
  for (const auto& [key, v] : j.items()) {
    int i = fieldIndex(kProxyFields, key);
    if (i < 0) continue;
    // Nested fields are named with their prefix in errors, e.g. "proxyList.webPort".
    std::string field = prefix + kProxyFields[static_cast<size_t>(i)];
    switch (i) {
      case 0: d.text(v, field, p.deviceId); break;
      case 1: d.text(v, field, p.password); break;
      case 2: d.text(v, field, p.localIp); break;
      case 3: d.text(v, field, p.remark); break;
      case 4: d.boolean(v, field, p.portChecked); break;
      case 5: d.integer(v, field, p.webPort); break;
      case 6: d.portMap(v, field, p.portMap); break;
      case 7: d.boolean(v, field, p.disableP2P); break;
      case 8: d.boolean(v, field, p.useCompress); break;
      case 9: d.integer(v, field, p.mems); break;
      default: d.bytes(v, field, p.overviewJson); break;
    }
  }
}

// Every field is written, empty or not, in this fixed order.
OrderedJson proxyToJson(const ProxyInfoT& p) {
  OrderedJson o = OrderedJson::object();
  o["deviceId"] = p.deviceId;
  o["password"] = p.password;
  o["localIp"] = p.localIp;
  o["remark"] = p.remark;
  o["portChecked"] = p.portChecked;
  o["webPort"] = p.webPort;
  if (p.portMap) {
    // Keys are written as decimal texts in text order ("443" before "80").
    std::vector<std::pair<std::string, int64_t>> sorted;
    for (const auto& [k, v] : *p.portMap) sorted.emplace_back(std::to_string(k), v);
    // Pairs compare by key text first, and map keys are unique, so the values never decide the
    // order.
    std::sort(sorted.begin(), sorted.end());
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : sorted) m[k] = v;
    o["portMap"] = std::move(m);
  } else {
    o["portMap"] = nullptr;
  }
  o["disableP2P"] = p.disableP2P;
  o["useCompress"] = p.useCompress;
  o["mems"] = p.mems;
  // An absent value is written as null, while an empty one is written as "".
  o["overviewJson"] = p.overviewJson ? OrderedJson(Base64Encode(*p.overviewJson)) : OrderedJson(nullptr);
  return o;
}

OrderedJson configToJson(const AgentConfigT& cfg) {
  OrderedJson o = OrderedJson::object();
  o["autoStart"] = cfg.autoStart;
  o["warnOffline"] = cfg.warnOffline;
  if (cfg.proxyList) {
    OrderedJson list = OrderedJson::array();
    for (const auto& p : *cfg.proxyList) list.push_back(proxyToJson(p));
    o["proxyList"] = std::move(list);
  } else {
    o["proxyList"] = nullptr;
  }
  o["connTimeout"] = cfg.connTimeout;
  return o;
}

// Line and paragraph separators are escaped even in unescaped output, as the
// tool's own writer does, so the file stays valid script text.
std::string escapeLineSeparators(std::string s) {
  for (auto [raw, esc] : {std::pair{"\xE2\x80\xA8", "\\u2028"}, std::pair{"\xE2\x80\xA9", "\\u2029"}}) {
    // The search resumes after the six-character escape just written, so the inserted text is
    // never scanned again.
    for (size_t at = s.find(raw); at != std::string::npos; at = s.find(raw, at + 6)) s.replace(at, 3, esc);
  }
  return s;
}

// The tool's configuration holds a few boxes; nothing near this.
constexpr size_t kMaxConfigBytes = 1u << 20;

// tooLarge: the file is there but beyond the bound (not to be replaced).
Result<std::string> readWhole(const std::string& path, bool& tooLarge) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Checked before appending, so a file of exactly 1 << 20 bytes is accepted and one byte more
    // is refused.
    if (n > 0 && out.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      ::close(fd);
      tooLarge = true;
      return Error(path + " is larger than " + std::to_string(kMaxConfigBytes) + " bytes");
    }
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    // Interrupted reads are retried; any other failure closes the file and is returned.
    if (errno == EINTR) continue;
    Error e = Error::fromErrno("read " + path, errno);
    ::close(fd);
    return e;
  }
  ::close(fd);
  return out;
}

Error writeAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    // Short writes advance the offset and the rest is written on the next turn.
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write " + path, errno);
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

// The new text goes to a temporary file beside the old one and replaces it
// in one rename. The file holds box passwords, so only its owner may read it.
Error replaceFile(const std::string& path, const std::string& data) {
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp replaces the six X's with a unique suffix and creates the file with owner-only
  // permissions.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  std::string tmp = name.data();
  Error err = writeAll(fd, data, tmp);
  // Data is flushed before the rename, so the final name never points at unwritten content.
  if (!err && ::fsync(fd) != 0) err = Error::fromErrno("sync " + tmp, errno);
  // A close failure is reported only when nothing failed before it.
  if (::close(fd) != 0 && !err) err = Error::fromErrno("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::fromErrno("rename " + tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself is only durable once the folder is on disk too.
  std::string folder = fs::path(path).parent_path().string();
  // A folder that cannot be opened or synced is not reported.
  int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

std::mutex& applyMutex() {
  // Allocated and never freed, so the mutex stays usable no matter how late it is locked during
  // exit.
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

Result<ProxyInfoT> DecodeProxyInfo(const Json& j) {
  ProxyInfoT p;
  Decoder d;
  // Anything but an object yields a default entry together with the error.
  if (j.is_object())
    decodeProxy(j, "", d, p);
  else
    d.err = Error("json: cannot unmarshal " + kindOf(j) + " into ProxyInfoT");
  return {p, d.err};
}

Result<AgentConfigT> DecodeAgentConfig(const std::string& text) {
  AgentConfigT cfg;
  // Empty or whitespace-only text fails before parsing, with a default configuration.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {cfg, Error("unexpected end of JSON input")};
  auto parsed = parseJson(text);
  if (parsed.err) return {cfg, parsed.err};
  const Json& j = parsed.value;
  if (!j.is_object()) return {cfg, Error("json: cannot unmarshal " + kindOf(j) + " into AgentConfigT")};
  Decoder d;
  for (const auto& [key, v] : j.items()) {
    int i = fieldIndex(kConfigFields, key);
    if (i < 0) continue;
    std::string field = kConfigFields[static_cast<size_t>(i)];
    switch (i) {
      case 0: d.boolean(v, field, cfg.autoStart); break;
      case 1: d.boolean(v, field, cfg.warnOffline); break;
      case 2:
        // A null list becomes absent; an empty array gives an empty list.
        if (v.is_null()) {
          cfg.proxyList.reset();
        } else if (!v.is_array()) {
          d.mismatch(v, field);
        } else {
          cfg.proxyList.emplace();
          for (const auto& e : v) {
            ProxyInfoT p;
            // Elements that are not objects still append a default entry; null elements do so
            // without an error.
            if (e.is_object())
              decodeProxy(e, "proxyList.", d, p);
            else if (!e.is_null())
              d.mismatch(e, field);
            cfg.proxyList->push_back(std::move(p));
          }
        }
        break;
      default: d.integer(v, field, cfg.connTimeout); break;
    }
  }
  return {cfg, d.err};
}

std::string EncodeAgentConfig(const AgentConfigT& cfg) {
  // Four-space indent, no ASCII escaping, and invalid UTF-8 replaced with U+FFFD rather than
  // failing, then a final line feed.
  return escapeLineSeparators(configToJson(cfg).dump(4, ' ', false, OrderedJson::error_handler_t::replace)) + "\n";
}

// Converted to the unordered Json type, so its key order need not follow the encoder's.
Json AgentConfigToJson(const AgentConfigT& cfg) { return Json(configToJson(cfg)); }

std::string AgentConfigPath(const std::string& toolPath) {
  fs::path p(toolPath);
  fs::path dir = p;
  std::error_code ec;
  // A path ending in ".exe" or named like the tool executable is taken as the tool file, so
  // "dir/tool.exe" gives the config inside "dir".
  bool namesExecutable = (toolPath.size() > 3 && toolPath.ends_with(".exe")) || p.filename() == kToolExecutable;
  // An existing folder is used as it is, even when its name looks like the executable's.
  if (!fs::is_directory(p, ec) && namesExecutable) dir = p.parent_path();
  return (dir / kAgentConfigName).lexically_normal().string();
}

Error ApplyConfig(const std::string& toolPath, const ProxyInfoT& entry) {
  std::string path = AgentConfigPath(toolPath);
  // One read-modify-write at a time, so two boxes applied at once both stay.
  std::lock_guard lock(applyMutex());
  AgentConfigT cfg;
  bool tooLarge = false;
  auto text = readWhole(path, tooLarge);
  // An oversized file is never overwritten.
  if (tooLarge) return text.err;
  // A missing or unreadable file starts a fresh configuration with autoStart set.
  if (text.err)
    cfg.autoStart = true;
  else
    cfg = DecodeAgentConfig(text.value).value;  // a damaged file keeps what decoded
  // The list is created when absent, so the new entry always has a place.
  if (!cfg.proxyList) cfg.proxyList.emplace();
  auto& list = *cfg.proxyList;
  // Only the first entry with the same deviceId is replaced; any later duplicates remain.
  auto it = std::find_if(list.begin(), list.end(), [&](const ProxyInfoT& p) { return p.deviceId == entry.deviceId; });
  if (it != list.end())
    *it = entry;
  else
    list.push_back(entry);
  return replaceFile(path, EncodeAgentConfig(cfg));
}

}  // namespace tessaly::remote_tool
