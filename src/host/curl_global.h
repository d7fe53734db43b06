#pragma once
// libcurl's process-wide set-up, done once before the first handle.

namespace tessaly::host {

void EnsureCurlGlobalInit();

}  // namespace tessaly::host
