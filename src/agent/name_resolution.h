#pragma once
// Name resolution for broker addresses: DNS over HTTPS first, then the
// system's resolver, then direct UDP queries to the configured public
// resolvers under one shared time limit. Successful broker look-ups are kept
// in an expiring cache keyed by device id.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/expiring_cache.h"

namespace tessaly::agent {

inline constexpr std::chrono::milliseconds kDohTimeout{5000};
inline constexpr const char* kDohRecordType = "a";
// A resolver's "dial" is a UDP socket bound to it: it sends nothing and
// cannot wait, so its 2 s limit never binds; the shared limit below does.
inline constexpr std::chrono::milliseconds kResolverDialTimeout{2000};
inline constexpr std::chrono::milliseconds kPublicResolversLimit{3000};
inline constexpr std::chrono::hours kBrokerCacheLife{1};
inline constexpr std::chrono::minutes kBrokerCacheSweep{70};

// One address for the name, or an empty text and the system resolver's error.
Result<std::string> dnsLookup(const std::string& name);

// The first string of the DoH service's answer for the name (empty for an
// empty list), or the transport or decoding error. The HTTP status is not looked at.
Result<std::string> DoH(const std::string& name, const std::string& type);

// The DoH service's answer body: a JSON list of strings, its first one
// (empty for an empty list), else the decoding error.
Result<std::string> DecodeDohAnswer(std::string_view body);
// Every address the system's resolver knows for the name.
Result<std::vector<std::string>> systemLookup(const std::string& name);

// Asks one chosen DNS server over UDP, never the system's configuration.
class DnsResolver {
 public:
  explicit DnsResolver(std::string server) : server_(std::move(server)) {}
  // IPv4 and IPv6 addresses of the name, asked until the deadline.
  Result<std::vector<std::string>> lookupHost(const std::string& name,
                                              std::chrono::steady_clock::time_point deadline) const;
  // "host:port" the queries go to.
  const std::string& server() const { return server_; }

 private:
  std::string server_;
};

// A resolver for the address; ":53" is added when it holds no ":".
DnsResolver newDnsResolver(const std::string& address);

// The process-wide broker address cache (1 h life, swept every 70 min).
ExpiringCache<std::string>& brokerAddressCache();
// The cached address for the key, or "" when absent or expired.
std::string cacheDnsLookUp(const std::string& key);
// Stores with the default life.
void cacheDnsStore(const std::string& key, const std::string& value);

}  // namespace tessaly::agent
