// A round trip through a started mapping to the box's web port.
#include <curl/curl.h>

#include <cstdio>

#include "agent/device.h"
#include "core/logger.h"
#include "host/curl_global.h"

namespace tessaly::agent {

// Picks the first mapping whose remote port is 80 and builds a URL to its local address and port,
// so the request reaches the box's web port through that mapping's listener. It returns an empty
// string when no mapping forwards port 80.
std::string AgentDevice::getLatencyCheckUrl() const {
  for (const auto& m : ProxyList()) {
    MappingAddr a = m->addr();
    if (a.RemotePort == 80) {
      char url[128];
      std::snprintf(url, sizeof url, "http://%s:%d/api/404", a.LocalIp.c_str(), a.LocalPort);
      return url;
    }
  }
  return "";
}

namespace {
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

// The first field is -1 while the device is stopped or not yet started, -2 for a bad box state, a
// taken port or a failed request, and otherwise the round trip in milliseconds.
LatencyResult AgentDevice::Latency(std::chrono::milliseconds timeout) {
  const States s = GetState();
  if (s.conn == kStateStopped || s.conn == kStateStopping) return {-1, false, Error("stopped")};
  if (s.conn != kStateStarted) return {-1, true, Error("not started yet")};
  if (s.device == kStateBoxBanned || s.device == kStateBoxPasswordErr || s.device == kStateBoxAccountErr)
    return {-2, false, Error("box in bad state")};
  // Only the first port-80 mapping is checked, which is the same one getLatencyCheckUrl picks.
  for (const auto& m : ProxyList()) {
    if (m->addr().RemotePort != 80) continue;
    if (m->GetState().first == kStatePortInUse) return {-2, false, Error(kStatePortInUse)};
    break;
  }

  const std::string url = getLatencyCheckUrl();
  host::EnsureCurlGlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    logLine("latency NewRequest error", DeviceId, "curl_easy_init failed");
    return {-2, true, Error(kStateUnknownErr)};
  }
  // Each probe has a handle of its own, so concurrent probes keep their own
  // time-outs.
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // NOSIGNAL stops libcurl from using signals for its timeouts, which a program with many threads
  // needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy from the environment is bypassed so the request goes straight to the local listener.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The body is thrown away because only the time counts. An HTTP error status still yields
  // CURLE_OK, so any answer counts as a round trip.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(curl);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  curl_easy_cleanup(curl);

  // A completed round trip shows the box is reachable, so a stale box or broker connection failure
  // is cleared.
  if (rc == CURLE_OK) {
    const StateT dev = GetState().device;
    if (dev == kStateConnBoxFail || dev == kStateConnBrokerFail) setDeviceState(kStateOk, "");
    return {static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()), true, {}};
  }
  if (rc == CURLE_COULDNT_CONNECT) return {-2, true, Error("connection refused")};
  logLine("latency client.Do error", DeviceId, curl_easy_strerror(rc));
  if (rc == CURLE_OPERATION_TIMEDOUT) return {-2, true, Error("timeout")};
  return {-2, true, Error(kStateUnknownErr)};
}

}  // namespace tessaly::agent
