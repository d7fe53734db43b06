#pragma once
// JSON API requests: every answer is an APIResp envelope {code, msg, data}
// and only code 200 is success.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_util.h"

namespace tessaly {

// The raw answer body, the envelope's `data`, and the error: a transport
// error as it is, the raw body when the answer is not an envelope, the
// envelope's `msg` when its code is not 200.
struct RequestResult {
  std::string body;
  Json data;
  Error err;
};

using HeaderMap = std::map<std::string, std::string>;

// "content-type" -> "Content-Type"; a name holding anything but letters,
// digits and token punctuation is left as it is.
std::string CanonicalHeaderKey(const std::string& name);

// Holds the HTTP client settings its Request uses. The default one follows
// up to 10 redirects, honours the usual proxy environment variables and the
// system's certificate store.
class Requester {
 public:
  struct Client {
    long maxRedirects = 10;
    std::string caFile;  // empty: the system's certificate store
  };

  Requester() = default;
  explicit Requester(Client client) : client_(std::move(client)) {}

  // `base` without a scheme gets "http://"; the URL is base + path. A body
  // goes as JSON with Content-Type application/json; each header is then
  // set under its canonical name. The whole exchange has 5 seconds.
  RequestResult Request(const std::string& method, const std::string& base, const std::string& path,
                        const std::optional<Json>& body, const HeaderMap& headers = {}) const;

  static constexpr std::chrono::milliseconds kDeadline{5000};
  // An answer is a small JSON envelope; a longer body is refused as it comes.
  static constexpr size_t kMaxAnswerBytes = 16u << 20;

 private:
  Client client_;
};

// A received body read as its envelope, as Request answers it: the body,
// the envelope's data, and the body or msg as the error.
RequestResult DecodeApiAnswer(std::string body);

// Request through the default Requester.
RequestResult Request(const std::string& method, const std::string& base, const std::string& path,
                      const std::optional<Json>& body, const HeaderMap& headers = {});

}  // namespace tessaly
