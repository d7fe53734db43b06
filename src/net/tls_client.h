#pragma once
// A TLS client over any connection, with GnuTLS. The server's certificate
// is always verified: against the system's trust store, or against the CA
// file given, and for the server name given. There is no way to turn this off.
#include <memory>
#include <string>

#include "net/conn.h"

namespace tessaly::net {

struct TlsClientConfig {
  std::string serverName;  // sent as SNI and verified in the certificate
  std::string caFile;      // PEM; empty: the system's trust store
};

// Wraps `raw` (taking it over: closing the TLS connection closes it). The
// handshake runs inside the first read or write, within that call's deadline;
// a handshake that fails fails that call and every later one. Fails only
// when the trust store or CA file cannot be loaded.
Result<ConnPtr> TlsClient(ConnPtr raw, const TlsClientConfig& config);

}  // namespace tessaly::net
