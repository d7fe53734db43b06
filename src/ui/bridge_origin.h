#pragma once
// Which pages may call the bridge. The window runs as the desktop user but
// the admin worker as root, so the bridge is a privilege boundary: only the
// configured front end reaches it. Every message is checked here before it
// is dispatched; anything else is refused and logged. Thread-safe.
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tessaly::ui {

// "scheme://host[:port]" of an address, lower case, with the default port
// of http (80) and https (443) left out; empty for an address without a
// host (about:, data:, file:, blob:, a broken text). Such an address is
// never allowed.
std::string OriginOf(const std::string& url);

class BridgeOriginPolicy {
 public:
  // Lets pages of `url`'s origin call the bridge (the configured front end,
  // the web debug address). An address without an origin adds nothing.
  void Allow(const std::string& url);

  // A call is dispatched only when the page that sent it (its own address,
  // read by our script where the page cannot change it) and the page the
  // view shows now both have an allowed origin.
  bool Allows(const std::string& senderUrl, const std::string& viewUrl) const;

  // The origin to name in the refusal: the sender's, else the view's.
  static std::string RefusedOrigin(const std::string& senderUrl, const std::string& viewUrl, bool senderAllowed);

  bool AllowsOrigin(const std::string& url) const;
  // The allowed origins, as OriginOf writes them.
  std::vector<std::string> Origins() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> origins_;
};

}  // namespace tessaly::ui
