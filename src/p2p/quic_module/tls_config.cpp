/*
 * Builds, once per process, the TLS 1.3 client and server contexts for QUIC from one freshly
 * generated P-256 key and a self-signed certificate. The two contexts share that key, certificate
 * and ALPN string. The server context selects exactly the configured ALPN, and the client context
 * accepts any peer certificate. Later calls return the same result, including a first failure.
 */
#include "tls_config.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

namespace tq {
namespace {

// Takes the oldest queued error code from the thread's error queue, so the text names the first
// failing step.
std::string sslError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The peer's certificate is made at run time like ours and proves nothing;
// the peer was named to us through the broker, so any certificate is taken.
enum ssl_verify_result_t acceptAnyCertificate(SSL*, uint8_t*) { return ssl_verify_ok; }

// `in` is a run of length-prefixed names; the loop stops when an entry's length would run past the
// end. For example, with want "ab", {1,'x',2,'a','b'} skips 'x' and matches at offset 2.
int selectAlpn(SSL*, const uint8_t** out, uint8_t* outlen, const uint8_t* in, unsigned inlen, void* arg) {
  const auto* want = static_cast<const std::string*>(arg);
  for (const uint8_t* p = in; p < in + inlen && p + 1 + *p <= in + inlen; p += 1 + *p) {
    if (*p == want->size() && std::memcmp(p + 1, want->data(), want->size()) == 0) {
      *out = p + 1;
      *outlen = *p;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // A fatal alert ends the handshake when the client offers no matching protocol.
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

// A certificate whose only chosen field is serial number 1: empty names and
// the zero time for both validity dates.
bool makeCertificate(EVP_PKEY* key, X509** out, std::string* err) {
  X509* x = X509_new();
  // The && chain stops at the first failing step, so `x` is freed on every failure path.
  bool ok = x && X509_set_version(x, X509_VERSION_3) && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) &&
            ASN1_TIME_set_string(X509_getm_notBefore(x), "00010101000000Z") &&
            ASN1_TIME_set_string(X509_getm_notAfter(x), "00010101000000Z") && X509_set_pubkey(x, key) &&
            X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) {
    *err = sslError("certificate");
    X509_free(x);
    return false;
  }
  *out = x;
  return true;
}

// `alpn` is read by selectAlpn on each handshake, so it must stay alive as long as the context;
// here it points into the static config.
SSL_CTX* makeContext(bool server, EVP_PKEY* key, X509* cert, std::string* alpn, std::string* err) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) {
    *err = sslError("SSL_CTX_new");
    return nullptr;
  }
  // Both bounds are pinned to TLS 1.3, the only version the QUIC handshake uses.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  int rv = server ? ngtcp2_crypto_boringssl_configure_server_context(ctx)
                  : ngtcp2_crypto_boringssl_configure_client_context(ctx);
  if (rv != 0 || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    *err = sslError("TLS context");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (server) {
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, alpn);
  } else {
    // Only the client sets a verify callback; the server context requests no client certificate.
    SSL_CTX_set_custom_verify(ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
  }
  return ctx;
}

}  // namespace

const TlsConfig* tlsConfig(const std::string& alpn, std::string* err) {
  static std::once_flag once;
  static TlsConfig config;
  static std::string firstError;
  static bool ok = false;
  // call_once runs this body once, so a first failure (an empty ALPN, for instance) is returned by
  // every later call and never retried.
  std::call_once(once, [&] {
    if (alpn.empty() || alpn.size() > 255) {
      firstError = "ALPN protocol must be 1 to 255 bytes";
      return;
    }
    config.alpn = alpn;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    // On success the EVP_PKEY owns `ec`; when allocation or assignment fails, both are freed here.
    if (!ec || !EC_KEY_generate_key(ec) || !(key = EVP_PKEY_new()) || !EVP_PKEY_assign_EC_KEY(key, ec)) {
      firstError = sslError("P-256 key");
      EC_KEY_free(ec);
      EVP_PKEY_free(key);
      return;
    }
    if (!makeCertificate(key, &cert, &firstError)) {
      EVP_PKEY_free(key);
      return;
    }
    config.client = makeContext(false, key, cert, &config.alpn, &firstError);
    if (config.client) config.server = makeContext(true, key, cert, &config.alpn, &firstError);
    // The contexts keep their own references to the certificate and key, so only this function's
    // references are dropped here.
    X509_free(cert);
    EVP_PKEY_free(key);
    // A failed server context leaves the client context allocated, but `ok` stays false, so no
    // caller gets it.
    ok = config.client && config.server;
  });
  if (!ok) {
    *err = firstError;
    return nullptr;
  }
  return &config;
}

}  // namespace tq
