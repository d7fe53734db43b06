#pragma once
// What every download asks of the server it talks to: https for the first
// request and every redirect, and a certificate that chains to the system's
// store or to the `downloadCaFile` setting. Never unverified.
#include <curl/curl.h>

namespace tessaly::host {

// Sets the protocols and the verification on an easy handle. `allowHttp`
// admits plain http too, for a file whose checksum is known beforehand.
void ApplyDownloadTrust(CURL* easy, bool allowHttp);

// True when curl's result is a refused or unverifiable server certificate.
bool IsCertificateFailure(CURLcode code);

}  // namespace tessaly::host
