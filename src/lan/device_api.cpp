/*
 * Logs in to a box's HTTP API, keeps one token per address in a process-wide map behind a mutex,
 * and sends that token with each call. DeviceRequestWithToken gets its token through getToken,
 * which checks the cache before logging in with the devicePassword setting. When a call fails with
 * exactly the expired-token text, the cached entry is erased and one fresh login and retry follow.
 * ForgetDeviceTokens empties the cache.
 */
#include "lan/device_api.h"

#include <map>
#include <mutex>

#include "core/settings.h"
#include "lan/wire.h"

namespace tessaly::lan {

namespace {

class TokenCache {
 public:
  std::optional<std::string> find(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(address);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& address, const std::string& token) {
    std::lock_guard lock(mu_);
    tokens_[address] = token;
  }
  void erase(const std::string& address) {
    std::lock_guard lock(mu_);
    tokens_.erase(address);
  }
  void clear() {
    std::lock_guard lock(mu_);
    tokens_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
};

TokenCache& tokenCache() {
  // Never deleted, so the cache lives for the whole process.
  static auto* c = new TokenCache();
  return *c;
}

}  // namespace

Result<std::string> LoginGetToken(const std::string& address, const std::string& password) {
  Json body = {{"username", "admin"}, {"password", password}};
  RequestResult r = Request("POST", address, "/api/token", body);
  // A failed request gives an empty token with r.err passed through. A successful request whose
  // body has no object `data` gives an empty token and no error.
  return {r.err.ok() ? TokenOfLoginAnswer(r.body) : std::string(), r.err};
}

std::string TokenOfLoginAnswer(const std::string& body) {
  // The token inside `data`, as the wire gives it (read from the raw body).
  if (auto parsed = parseJson(body); parsed.ok() && parsed.value.is_object()) {
    auto data = parsed.value.find("data");
    // `data` is serialised again and handed to TokenOfAnswer, so the login token follows the same
    // rules as a discovery answer's token: text as it is, numbers in decimal.
    if (data != parsed.value.end() && data->is_object()) return TokenOfAnswer(dumpJson(*data));
  }
  return "";
}

Result<std::string> getToken(const std::string& address) {
  // A cached token is returned unchecked. A stale one only shows up when a call fails with
  // kTokenExpired.
  if (auto cached = tokenCache().find(address)) return *cached;
  auto login = LoginGetToken(address, Settings::get().text("devicePassword"));
  if (login.err) return login.err;
  tokenCache().put(address, login.value);
  return login.value;
}

RequestResult DeviceRequestWithToken(const std::string& method, const std::string& address, const std::string& path,
                                     const std::optional<Json>& body) {
  auto token = getToken(address);
  if (token.err) return {"", nullptr, token.err};
  RequestResult r = Request(method, address, path, body, {{"Token", token.value}});
  // Success, or any other error, goes back unchanged. There is only one retry, so a second expiry
  // reaches the caller.
  if (!r.err || r.err.text() != kTokenExpired) return r;

  // Erasing first makes the next getToken log in instead of returning the stale token.
  tokenCache().erase(address);
  token = getToken(address);
  if (token.err) return {"", nullptr, token.err};
  return Request(method, address, path, body, {{"Token", token.value}});
}

void ForgetDeviceTokens() { tokenCache().clear(); }

}  // namespace tessaly::lan
