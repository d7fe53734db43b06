/*
 * Reduces addresses to normalized origins and keeps a mutex-guarded set of allowed ones. Allow
 * adds to the set, AllowsOrigin and Allows look it up, and each call parses the address anew with
 * GLib's URI parser.
 */
#include "ui/bridge_origin.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace tessaly::ui {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

int defaultPort(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

}  // namespace

std::string OriginOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return "";
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  std::string out;
  if (scheme && host && *host) {
    std::string s = lower(scheme), h = lower(host);
    // GLib returns an IPv6 literal host without its brackets, and they are put back so the origin
    // reads like an address.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";  // an IPv6 address
    int port = g_uri_get_port(uri);
    out = s + "://" + h;
    if (port > 0 && port != defaultPort(s)) out += ":" + std::to_string(port);
  }
  g_uri_unref(uri);
  return out;
}

void BridgeOriginPolicy::Allow(const std::string& url) {
  std::string origin = OriginOf(url);
  if (origin.empty()) return;
  std::lock_guard lock(mu_);
  origins_.insert(origin);
}

bool BridgeOriginPolicy::AllowsOrigin(const std::string& url) const {
  std::string origin = OriginOf(url);
  if (origin.empty()) return false;
  std::lock_guard lock(mu_);
  return origins_.count(origin) != 0;
}

std::vector<std::string> BridgeOriginPolicy::Origins() const {
  std::lock_guard lock(mu_);
  return {origins_.begin(), origins_.end()};
}

bool BridgeOriginPolicy::Allows(const std::string& senderUrl, const std::string& viewUrl) const {
  return AllowsOrigin(senderUrl) && AllowsOrigin(viewUrl);
}

std::string BridgeOriginPolicy::RefusedOrigin(const std::string& senderUrl, const std::string& viewUrl,
                                              bool senderAllowed) {
  std::string origin = OriginOf(senderAllowed ? viewUrl : senderUrl);
  if (!origin.empty()) return origin;
  std::string url = senderAllowed ? viewUrl : senderUrl;
  // An address without an origin is named up to its query or fragment, so "data:text/html?x"
  // becomes "data:text/html".
  return url.empty() ? "(none)" : url.substr(0, url.find_first_of("?#"));
}

}  // namespace tessaly::ui
