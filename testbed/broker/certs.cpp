/*
 * Makes a fresh test PKI with GnuTLS: two self-signed CAs and one server certificate signed by the
 * first, each written as a PEM file. Key and Crt own GnuTLS handles and free them on every return
 * path. fill sets the fields all three certificates share, makeCa adds the CA constraints and
 * self-signs, and MakeTestCerts chains its steps through rc, so the first failing step skips the
 * rest and its code is reported.
 */
#include "certs.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <fstream>

namespace broker {

namespace {

// Each Key holds a newly generated ECDSA P-256 private key, freed on destruction.
struct Key {
  gnutls_x509_privkey_t k = nullptr;
  Key() {
    gnutls_x509_privkey_init(&k);
    gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  ~Key() { gnutls_x509_privkey_deinit(k); }
};

struct Crt {
  gnutls_x509_crt_t c = nullptr;
  Crt() { gnutls_x509_crt_init(&c); }
  ~Crt() { gnutls_x509_crt_deinit(c); }
};

// Returns the first negative GnuTLS code, or the result of setting the key.
int fill(Crt& crt, Key& key, const std::string& cn, unsigned char serial) {
  time_t now = time(nullptr);
  int rc = 0;
  if ((rc = gnutls_x509_crt_set_version(crt.c, 3)) < 0) return rc;
  if ((rc = gnutls_x509_crt_set_serial(crt.c, &serial, 1)) < 0) return rc;
  // Validity begins an hour before now, so small clock differences between processes do not make
  // the certificate not yet valid, and ends 30 days (2,592,000 s) after now.
  if ((rc = gnutls_x509_crt_set_activation_time(crt.c, now - 3600)) < 0) return rc;
  if ((rc = gnutls_x509_crt_set_expiration_time(crt.c, now + 30 * 86400)) < 0) return rc;
  if ((rc = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size())) < 0) return rc;
  return gnutls_x509_crt_set_key(crt.c, key.k);
}

int makeCa(Crt& ca, Key& key, const std::string& cn, unsigned char serial) {
  int rc = fill(ca, key, cn, serial);
  if (rc < 0) return rc;
  // CA flag set with -1, meaning no limit on path length.
  if ((rc = gnutls_x509_crt_set_basic_constraints(ca.c, 1, -1)) < 0) return rc;
  if ((rc = gnutls_x509_crt_set_key_usage(ca.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN)) < 0) return rc;
  // Issuer and subject are the same certificate, so the CA is self-signed with its own key.
  return gnutls_x509_crt_sign2(ca.c, ca.c, key.k, GNUTLS_DIG_SHA256, 0);
}

// Answers false when the file could not be opened or the write failed.
bool writePem(const std::string& path, const gnutls_datum_t& d) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(d.data), d.size);
  return static_cast<bool>(out);
}

bool exportCrt(const Crt& crt, const std::string& path) {
  gnutls_datum_t d{};
  // export2 allocates d.data, which is released with gnutls_free after the write.
  if (gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_PEM, &d) < 0) return false;
  bool ok = writePem(path, d);
  gnutls_free(d.data);
  return ok;
}

}  // namespace

std::string MakeTestCerts(const std::string& dir, const std::string& name) {
  Key caKey, otherKey, serverKey;
  Crt ca, other, server;
  int rc = makeCa(ca, caKey, "Tessaly Test CA", 1);
  // This CA signs nothing, so a client trusting only other-ca.pem rejects cert.pem.
  if (rc >= 0) rc = makeCa(other, otherKey, "Tessaly Other Test CA", 2);
  if (rc >= 0) rc = fill(server, serverKey, name, 3);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_subject_alt_name(server.c, GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET);
  // A name that is an IPv4 address is also the certificate's IP address, so
  // that https://127.0.0.1:PORT verifies.
  unsigned char ip[4];
  if (rc >= 0 && inet_pton(AF_INET, name.c_str(), ip) == 1)
    rc = gnutls_x509_crt_set_subject_alt_name(server.c, GNUTLS_SAN_IPADDRESS, ip, sizeof ip, GNUTLS_FSAN_APPEND);
  // The server certificate is marked as not a CA.
  if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(server.c, 0, -1);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(server.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_purpose_oid(server.c, GNUTLS_KP_TLS_WWW_SERVER, 0);
  if (rc >= 0) rc = gnutls_x509_crt_sign2(server.c, ca.c, caKey.k, GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return std::string("certificate: ") + gnutls_strerror(rc);
  gnutls_datum_t key{};
  // The key is written first; the certificate writes short-circuit, so key.pem may exist even when
  // a later write fails.
  if (gnutls_x509_privkey_export2(serverKey.k, GNUTLS_X509_FMT_PEM, &key) < 0) return "cannot export the key";
  bool ok = writePem(dir + "/key.pem", key);
  gnutls_free(key.data);
  ok = ok && exportCrt(ca, dir + "/ca.pem") && exportCrt(other, dir + "/other-ca.pem") &&
       exportCrt(server, dir + "/cert.pem");
  // An empty string means every file was written.
  return ok ? "" : "cannot write the certificate files in " + dir;
}

}  // namespace broker
