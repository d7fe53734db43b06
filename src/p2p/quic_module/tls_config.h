#pragma once
// The process-wide TLS side of the tunnel: one P-256 key with a self-signed
// certificate made at start, and the one ALPN protocol both ends must name.
#include <openssl/ssl.h>

#include <string>

namespace tq {

struct TlsConfig {
  SSL_CTX* client = nullptr;
  SSL_CTX* server = nullptr;
  std::string alpn;
};

// Makes the configuration on the first call; later calls give the same
// result (and ignore their ALPN). Null with `err` set when it failed.
const TlsConfig* tlsConfig(const std::string& alpn, std::string* err);

}  // namespace tq
