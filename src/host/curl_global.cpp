/*
 * Runs libcurl's process-wide initialisation exactly once, however many threads call it.
 */
#include "host/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace tessaly::host {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace tessaly::host
