/*
 * Resolves a host name to one address by trying, in order, a DNS-over-HTTPS service, the system
 * resolver, and then each configured public resolver through c-ares. DoH reads a JSON array of
 * strings and takes its first entry. systemLookup uses getaddrinfo. DnsResolver::lookupHost drives
 * a c-ares channel of its own with a poll loop until its callback fires or the deadline passes.
 * dnsLookup returns the first non-empty answer and logs each failure. A process-wide expiring
 * cache keeps addresses stored under a key.
 */
#include "agent/name_resolution.h"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>

#include "core/json_util.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/url_query.h"
#include "host/curl_global.h"
#include "host/download_trust.h"

namespace tessaly::agent {

namespace {

// A DoH answer is a short list of addresses; more than this is no answer.
constexpr size_t kDohBodyLimit = 8 * 1024;

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Taking fewer bytes than offered makes libcurl abort with CURLE_WRITE_ERROR. For example, 6000
  // bytes already held plus a 4096-byte chunk exceeds 8192, so the transfer ends there.
  if (body->size() + size * count > kDohBodyLimit) return 0;  // ends the transfer
  body->append(data, size * count);
  return size * count;
}

std::string addressText(const sockaddr* sa) {
  // The buffer is zeroed so that a family other than IPv4 or IPv6 yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::string> DoH(const std::string& name, const std::string& type) {
  host::EnsureCurlGlobalInit();
  // The type and the name are query-escaped and appended to the service's base URL taken from the
  // settings.
  std::string url = Settings::get().text("dohService") + "/resolve?type=" + QueryEscape(type) +
                    "&short=true&name=" + QueryEscape(name);
  CURL* curl = curl_easy_init();
  if (!curl) return Error("doh: cannot create an HTTP client");
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kDohTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The service answers itself: a redirect is not followed.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  host::ApplyDownloadTrust(curl, false);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // appendBody's refusal surfaces as CURLE_WRITE_ERROR, which is reported here as an oversized
  // answer.
  if (rc == CURLE_WRITE_ERROR)
    return Error("Get \"" + url + "\": doh: answer larger than " + std::to_string(kDohBodyLimit) + " bytes");
  if (rc != CURLE_OK) {
    // libcurl's detailed message is used when it filled errbuf, otherwise the generic text for the
    // code. A timeout gets its own error kind.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Generic;
    return Error("Get \"" + url + "\": " + why, kind);
  }
  // Any status will do: only the body's shape counts.
  return DecodeDohAnswer(body);
}

Result<std::string> DecodeDohAnswer(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed.ok()) return Error("doh: answer is not JSON");
  const Json& list = parsed.value;
  if (!list.is_array()) return Error(std::string("json: cannot unmarshal ") + list.type_name() + " into []string");
  for (const auto& item : list)
    if (!item.is_string()) return Error(std::string("json: cannot unmarshal ") + item.type_name() + " into string");
  if (list.empty()) return std::string();
  return list.front().get<std::string>();
}

// SOCK_STREAM keeps each address from appearing once per socket type. The addresses are returned
// in getaddrinfo's order.
Result<std::vector<std::string>> systemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Error("lookup " + name + ": " + why);
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) out.push_back(addressText(ai->ai_addr));
  freeaddrinfo(res);
  return out;
}

DnsResolver newDnsResolver(const std::string& address) {
  return DnsResolver(address.find(':') == std::string::npos ? address + ":53" : address);
}

namespace {

// c-ares global initialisation runs once per process, even when several threads resolve at once.
void aresInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct AresQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// Runs on the calling thread from ares_process_fd, ares_cancel or ares_destroy. It sets done,
// which ends the wait loop, and copies the addresses out before freeing the result.
void onAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* q = static_cast<AresQuery*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) q->addrs.push_back(addressText(n->ai_addr));
  }
  if (res) ares_freeaddrinfo(res);
}

}  // namespace

Result<std::vector<std::string>> DnsResolver::lookupHost(const std::string& name,
                                                         std::chrono::steady_clock::time_point deadline) const {
  using namespace std::chrono;
  aresInitOnce();
  const std::string prefix = "lookup " + name + " on " + server_ + ": ";
  // The time left becomes the single try's timeout. A deadline that has already passed fails
  // before any channel is made.
  auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0) return Error::timeout(prefix + "i/o timeout");

  ares_options opts{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  // Only the chosen server: no search domains, no hosts file, no system configuration.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  opts.timeout = static_cast<int>(left);
  opts.tries = 1;
  // "b" restricts c-ares to DNS queries, so the hosts file is never consulted.
  char lookups[] = "b";
  opts.lookups = lookups;
  ares_channel channel = nullptr;
  if (int rc = ares_init_options(&channel, &opts, mask); rc != ARES_SUCCESS)
    return Error(prefix + ares_strerror(rc));
  if (int rc = ares_set_servers_ports_csv(channel, server_.c_str()); rc != ARES_SUCCESS) {
    ares_destroy(channel);
    return Error(prefix + "bad resolver address: " + ares_strerror(rc));
  }

  AresQuery q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // No sorting: sorting would open sockets towards the answers.
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, &onAddrInfo, &q);
  // Each pass polls the channel's sockets until c-ares's next timer, capped at the remaining
  // deadline, and then hands it the ready sockets.
  while (!q.done) {
    auto now = steady_clock::now();
    if (now >= deadline) {
      // Cancelling fires the callback with ARES_ECANCELLED, which is reported below as a timeout.
      ares_cancel(channel);
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    timeval tv{};
    timeval maxTv{};
    auto ms = duration_cast<milliseconds>(deadline - now).count();
    maxTv.tv_sec = ms / 1000;
    maxTv.tv_usec = (ms % 1000) * 1000;
    timeval* next = ares_timeout(channel, &maxTv, &tv);
    // The extra millisecond makes up for dropping the sub-millisecond part. Without it, 0.4 ms
    // left would poll for 0 ms and spin.
    int waitMs = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000) + 1;
    ::poll(fds.data(), fds.size(), waitMs);
    bool any = false;
    for (const auto& p : fds) {
      ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
      ares_socket_t w = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) {
        ares_process_fd(channel, r, w);
        any = true;
      }
    }
    // Nothing to read or write: let the library notice its own time-outs.
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  ares_destroy(channel);
  if (q.status == ARES_SUCCESS) return q.addrs;
  // ARES_EDESTRUCTION comes from ares_destroy when the query is still pending.
  if (q.status == ARES_ETIMEOUT || q.status == ARES_ECANCELLED || q.status == ARES_EDESTRUCTION)
    return Error::timeout(prefix + "i/o timeout");
  if (q.status == ARES_ENOTFOUND) return Error(prefix + "no such host");
  // A name that exists without addresses is an empty answer, not a failure.
  if (q.status == ARES_ENODATA) return std::vector<std::string>{};
  return Error(prefix + ares_strerror(q.status));
}

Result<std::string> dnsLookup(const std::string& name) {
  auto doh = DoH(name, kDohRecordType);
  if (doh.ok() && !doh.value.empty()) return doh.value;
  logLine("doh fail:", name, doh.err);

  auto sys = systemLookup(name);
  if (sys.ok() && !sys.value.empty()) return sys.value.front();
  logLine("dnsLookup fail:", name, sys.err);

  // Both public resolvers share one limit: a slow first one leaves the second less time.
  auto deadline = std::chrono::steady_clock::now() + kPublicResolversLimit;
  for (const auto& address : Settings::get().list("dnsResolvers")) {
    auto resolver = newDnsResolver(address);
    auto addrs = resolver.lookupHost(name, deadline);
    if (!addrs.ok()) {
      logLine("fail to lookup", name, "from dns", address, addrs.err);
      continue;
    }
    if (!addrs.value.empty()) return addrs.value.front();
  }
  // The system lookup's error is preferred because it names the failure. Otherwise the error is a
  // plain "no such host", returned with an empty value.
  Error err = sys.err ? sys.err : Error("lookup " + name + ": no such host");
  return Result<std::string>(std::string(), err);
}

// The cache is built on first use and its sweeper started once. It is never deleted, so it stays
// usable during static destruction.
ExpiringCache<std::string>& brokerAddressCache() {
  static auto* cache = [] {
    auto* c = new ExpiringCache<std::string>(kBrokerCacheLife, kBrokerCacheSweep);
    c->startSweeper();
    return c;
  }();
  return *cache;
}

// An empty string stands for a miss.
std::string cacheDnsLookUp(const std::string& key) { return brokerAddressCache().get(key).value_or(""); }

void cacheDnsStore(const std::string& key, const std::string& value) { brokerAddressCache().set(key, value); }

}  // namespace tessaly::agent
