/*
 * Sets each curl handle's allowed protocols and TLS verification, and picks out the curl results
 * that come from certificate problems so that callers can name that cause.
 */
#include "host/download_trust.h"

#include <string>

#include "core/settings.h"

namespace tessaly::host {

void ApplyDownloadTrust(CURL* easy, bool allowHttp) {
  const char* protocols = allowHttp ? "http,https" : "https";
  // The same list applies to redirects, so a redirect can reach plain http only when allowHttp
  // admitted it.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = Settings::get().text("downloadCaFile");
  if (!ca.empty()) {
    // Only that file: the system's folder of authorities is left out.
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
}

bool IsCertificateFailure(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM ||
         code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

}  // namespace tessaly::host
