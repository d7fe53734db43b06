#pragma once
// Printer ports. CUPS has no port objects: a queue only has a device URI.
// Tessaly keeps its own small table of named raw TCP ports (name -> host,
// port) so that a port made before the printer can be named by the printer
// step, listed back by name, and removed again. A port becomes the queue's
// device URI "socket://HOST:PORT/?snmp=false" (plain socket:// would make
// every job wait for an SNMP answer the box never gives).
//
// Where the table lives (both the desktop user's process and the root worker
// must find it):
//   - the machine's file /var/lib/tessaly/ports.json (the setting
//     printerPortTable names another), written when this process may
//     (root, or an administrator made it writable);
//   - else the user's own $XDG_STATE_HOME/tessaly/ports.json (~/.local/state).
// Lookups read the shared file first, then the user's file; a root process
// started through pkexec or sudo reads the invoking user's file.
// Writers lock the file (flock) and replace it atomically.
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tessaly::printing {

struct PortT {
  std::string name;
  std::string host;
  int port = 0;
};

enum class PortStore {
  Shared,  // the machine's table
  User,    // the desktop user's own table
};

// The file a store reads and writes.
std::string PortTablePath(PortStore store);

// Adds or replaces the port of that name in the store.
Error AddPort(PortStore store, const PortT& port);
// Removes the named port from whichever table holds it; "not exist" when none does.
Error RemovePort(const std::string& name);
// The named port from the shared table, else the user's.
std::optional<PortT> FindPort(const std::string& name);
// Every port, shared table first.
std::vector<PortT> ListPorts();

// "socket://HOST:PORT/?snmp=false" ([HOST] for IPv6); with snmp the plain
// "socket://HOST:PORT" that lets the backend ask the device over SNMP.
std::string DeviceUriFor(const std::string& host, int port, bool snmp = false);

// The device URI a port name stands for: a port of the table; else a name of
// the form HOST:PORT (the names Tessaly gives); else a name that already is a
// network device URI (socket, ipp, ipps, lpd, http, https). Error
// "port not exist: NAME" otherwise.
Result<std::string> DeviceUriForPortName(const std::string& name);

// The name of the table's port whose host and port a socket:// URI names
// (whatever its query), or nothing.
std::optional<std::string> PortNameForUri(const std::string& uri);

// Host and port of a socket:// URI.
struct SocketAddr {
  std::string host;
  int port = 0;
  bool snmp = true;  // false when the query says snmp=false
};
std::optional<SocketAddr> ParseSocketUri(const std::string& uri);

}  // namespace tessaly::printing
