#pragma once
// The remote tool's configuration file agentConfig.json: its records, the
// lenient decoder the tool's own reader is matched by, the exact writer, and
// ApplyConfig (one box's entry replaced in place or appended).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_util.h"

namespace tessaly::remote_tool {

inline constexpr const char* kAgentConfigName = "agentConfig.json";

// One box's entry in the file (keyed by deviceId).
struct ProxyInfoT {
  std::string deviceId;
  std::string password;  // the box's password (JSON key "password")
  std::string localIp;
  std::string remark;
  bool portChecked = false;
  int64_t webPort = 0;
  std::optional<std::map<int64_t, int64_t>> portMap;  // absent: written as null
  bool disableP2P = false;
  bool useCompress = false;
  int64_t mems = 0;
  std::optional<std::string> overviewJson;  // raw bytes, written as Base64; absent: null
};

struct AgentConfigT {
  bool autoStart = false;
  bool warnOffline = false;
  std::optional<std::vector<ProxyInfoT>> proxyList;  // absent: written as null
  int64_t connTimeout = 0;
};

// Decodes like a typed JSON decoder: members matched by name (exact first,
// then ignoring case), unknown members skipped, a member of the wrong type
// left at its zero value and reported as the error while the rest is still
// decoded. Text that is not JSON decodes nothing and is the error.
Result<ProxyInfoT> DecodeProxyInfo(const Json& j);
Result<AgentConfigT> DecodeAgentConfig(const std::string& text);

// The file's text: four-space indentation, members in declaration order,
// portMap keys sorted as text, < > & as they are, a final line feed.
std::string EncodeAgentConfig(const AgentConfigT& cfg);
// The same records as JSON values for the page.
Json AgentConfigToJson(const AgentConfigT& cfg);

// The configuration file for a tool path: the executable's folder when the
// path names the executable (or ends with ".exe"), else the path itself.
std::string AgentConfigPath(const std::string& toolPath);

// Reads the file (unreadable: a new configuration with autoStart true; not
// decodable: what decoded), replaces the entry with the same deviceId or
// appends it, and writes the file atomically (temporary file + rename), so
// the tool never reads half a file. The folder is not created.
Error ApplyConfig(const std::string& toolPath, const ProxyInfoT& entry);

}  // namespace tessaly::remote_tool
