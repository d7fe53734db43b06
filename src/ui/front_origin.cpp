/*
 * Decides whether a front-end address may reach the bridge, and where a page's new-window request
 * goes. The configured address is judged by scheme alone. A debug address on plain http must name
 * a loopback host, and every TCP listener on that port on a loopback or wildcard address must
 * belong to the given uid. Listeners come from /proc/net/tcp and tcp6 text passed in as TcpTables,
 * so the checks work on whatever text they are handed. An empty table finds no listener.
 */
#include "ui/front_origin.h"

#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "ui/bridge_origin.h"

namespace tessaly::ui {

namespace {

std::string schemeOf(const std::string& url) {
  const char* s = g_uri_peek_scheme(url.c_str());  // lower case, or null
  return s ? s : "";
}

struct HostPort {
  std::string host;
  int port = -1;
};

// A URL that fails to parse gives an empty host and port -1. A URL without a port also gives -1.
HostPort hostPortOf(const std::string& url) {
  HostPort out;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return out;
  if (const char* h = g_uri_get_host(uri)) out.host = h;
  out.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return out;
}

// Only the name "localhost" (any case) and IP literals count; other host names are never resolved
// and so are not loopback.
bool isLoopbackHost(const std::string& host) {
  if (g_ascii_strcasecmp(host.c_str(), "localhost") == 0) return true;
  GInetAddress* a = g_inet_address_new_from_string(host.c_str());
  if (!a) return false;
  bool loop = g_inet_address_get_is_loopback(a);
  g_object_unref(a);
  return loop;
}

// A file that cannot be opened yields an empty string.
std::string readAll(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A local address of the tables, as printed: IPv4 one 32-bit word, IPv6
// four; each word in host byte order (little endian here).
bool loopbackOrWildcard(const std::string& hex) {
  if (hex.find_first_not_of('0') == std::string::npos) return true;  // 0.0.0.0, ::
  if (hex.size() == 8) return hex.compare(6, 2, "7F") == 0;          // 127.0.0.0/8
  if (hex.size() == 32) {
    if (hex == "00000000000000000000000001000000") return true;  // ::1
    // ::ffff:127.x.y.z
    return hex.compare(0, 16, "0000000000000000") == 0 && hex.compare(16, 8, "FFFF0000") == 0 &&
           hex.compare(30, 2, "7F") == 0;
  }
  return false;
}

// Listeners of one table on the port: how many, and how many of `uid`.
void countListeners(const std::string& table, int port, unsigned uid, int& all, int& ours) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long owner = 0;
    // The fields are slot, local address, remote address, state, queues, timer, retransmits and
    // uid; a line with fewer is skipped.
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
    if (state != "0A") continue;  // LISTEN
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    // The port is hex, so "0100007F:1F90" is port 8080.
    long p = std::strtol(local.c_str() + colon + 1, &end, 16);
    if (p != port || !loopbackOrWildcard(local.substr(0, colon))) continue;
    ++all;
    if (owner == uid) ++ours;
  }
}

}  // namespace

TcpTables ReadTcpTables() { return {readAll("/proc/net/tcp"), readAll("/proc/net/tcp6")}; }

bool LoopbackPortIsOwnedBy(int port, unsigned uid, const TcpTables& tables) {
  int all = 0, ours = 0;
  countListeners(tables.tcp, port, uid, all, ours);
  countListeners(tables.tcp6, port, uid, all, ours);
  // One listener of another uid on that port makes this false, and so does no listener at all.
  return all > 0 && all == ours;
}

FrontEndAccess CheckConfiguredFrontEnd(const std::string& url) {
  std::string scheme = schemeOf(url);
  if (scheme == "https" || scheme == "tessaly")
    return OriginOf(url).empty() ? FrontEndAccess::NeedsHttps : FrontEndAccess::Trusted;
  if (scheme == "file") return FrontEndAccess::Untrusted;
  // Plain http and every other scheme land here and are not loaded.
  return FrontEndAccess::NeedsHttps;
}

FrontEndAccess CheckDebugFrontEnd(const std::string& url, const TcpTables& tables) {
  std::string scheme = schemeOf(url);
  // https and tessaly debug addresses are trusted without the origin test the configured address
  // gets.
  if (scheme == "https" || scheme == "tessaly") return FrontEndAccess::Trusted;
  if (scheme != "http") return FrontEndAccess::Untrusted;
  HostPort hp = hostPortOf(url);
  if (hp.host.empty() || !isLoopbackHost(hp.host)) return FrontEndAccess::DebugNotLoopback;
  int port = hp.port > 0 ? hp.port : 80;
  return LoopbackPortIsOwnedBy(port, static_cast<unsigned>(::geteuid()), tables) ? FrontEndAccess::Trusted
                                                                                 : FrontEndAccess::DebugListenerNotOurs;
}

NewWindowRoute RouteNewWindow(const std::string& url, bool frontEndOrigin, bool userGesture) {
  std::string scheme = schemeOf(url);
  // Only the exact "about:blank" is ignored; any other about: address is refused.
  if (scheme == "about" && url == "about:blank") return NewWindowRoute::Ignored;
  if (scheme == "http" || scheme == "https" || scheme == "tessaly") {
    if (frontEndOrigin) return NewWindowRoute::LoadHere;
    // Another origin opens in the browser only over http or https after a user gesture; tessaly
    // addresses are followed only on the front end's origin.
    if (scheme != "tessaly" && userGesture) return NewWindowRoute::OpenInBrowser;
  }
  return NewWindowRoute::Refused;
}

}  // namespace tessaly::ui
