#pragma once
// The packet of the local pipes: one compact JSON object per line.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_util.h"
#include "ipc/local_socket.h"

namespace tessaly::ipc {

// Who sends what (keys go on the wire in this order; `ret` only when present):
//   worker -> master  registration  {adminWorker, master, "regConn"}
//   master -> worker  request       {master, adminWorker, CMD, data=params, id}
//   worker -> master  answer        {"", "", "", id, ret={code,data}}
//   master -> worker  quit          {master, adminWorker, "quit"}
//   master -> agent   control word  {master, agent, WORD, params}
struct PkgT {
  std::string sender;
  std::string receiver;
  std::string cmd;
  Json params;  // null when absent
  Json data;    // null when absent
  std::string id;
  std::optional<Json> ret;
};

// The packet's line without its line feed.
std::string EncodePkg(const PkgT& pkg);
// Reads a line leniently: missing or mistyped text keys read as "".
Result<PkgT> DecodePkg(std::string_view line);

// Writes one packet and its line feed in a single write on `w`.
Error SendPkg(PipeConn& w, const std::string& sender, const std::string& receiver, const std::string& cmd,
              const Json& params, const Json& data, const std::string& id, const std::optional<Json>& ret);

}  // namespace tessaly::ipc
