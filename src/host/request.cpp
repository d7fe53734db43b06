/*
 * Sends one HTTP request with libcurl and decodes the answer as a JSON envelope of code, msg and
 * data. Request checks and canonicalises the headers, then sets up curl with the client's redirect
 * limit, its CA file and a fixed time-out, and caps the body through collect. A successful
 * transfer goes to DecodeApiAnswer, which makes any answer whose code is not 200 an error carrying
 * msg.
 */
#include "host/request.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdint>

#include "host/curl_global.h"

namespace tessaly {

namespace {

// Passed to collect as curl's write data: body grows up to limit, and tooLong records that the
// cap, not the network, ended the transfer.
struct AnswerSink {
  std::string* body;
  size_t limit;
  bool tooLong = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  // Compared as limit minus the current size, which cannot wrap because body never grows past
  // limit.
  if (size * n > sink->limit - sink->body->size()) {
    sink->tooLong = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, size * n);
  return size * n;
}

// The HTTP token characters: letters, digits and these fifteen symbols.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Decodes the envelope the way a typed JSON decoder would: an object (or
// null) whose `code` is a whole number and whose `msg` is a text.
bool decodeEnvelope(const std::string& body, int64_t& code, std::string& msg, Json& data) {
  auto parsed = parseJson(body);
  if (parsed.err) return false;
  const Json& j = parsed.value;
  code = 0;
  msg.clear();
  data = nullptr;
  // A literal null decodes as code 0 with no message, which DecodeApiAnswer then treats as an
  // error.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  auto field = [&](const char* name) -> const Json* {
    // An exact key match wins; otherwise keys are lowercased and compared with the lowercase name
    // passed in.
    if (auto it = j.find(name); it != j.end()) return &*it;
    // Member names match without regard to case, as the box's clients expect.
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string k = it.key();
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == name) return &*it;
    }
    return nullptr;
  };
  if (const Json* c = field("code"); c && !c->is_null()) {
    // A whole number only: "200.0" or "2e2" do not decode as an integer code.
    if (!c->is_number_integer() || (c->is_number_unsigned() && c->get<uint64_t>() > INT64_MAX)) return false;
    code = c->get<int64_t>();
  }
  if (const Json* m = field("msg"); m && !m->is_null()) {
    if (!m->is_string()) return false;
    msg = m->get<std::string>();
  }
  // A missing data member stays null; a present one is kept as it is, of any type.
  if (const Json* d = field("data")) data = *d;
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(const std::string& name) {
  for (char c : name)
    if (!isTokenChar(static_cast<unsigned char>(c))) return name;
  // The first letter and each letter after a dash are upper-cased and the rest lowered, so
  // "x-api-key" becomes "X-Api-Key"; a name with any non-token character is returned unchanged.
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

RequestResult Requester::Request(const std::string& method, const std::string& base, const std::string& path,
                                 const std::optional<Json>& body, const HeaderMap& headers) const {
  host::EnsureCurlGlobalInit();
  std::string url = base;
  if (url.size() < 4 || url.rfind("http", 0) != 0) url = "http://" + url;
  url += path;

  HeaderMap finalHeaders;
  std::string payload;
  if (body) {
    payload = dumpJson(*body);
    finalHeaders["Content-Type"] = "application/json";
  }
  // Caller headers come after the default, so a Content-Type of theirs in any letter case replaces
  // it.
  for (const auto& [k, v] : headers) finalHeaders[CanonicalHeaderKey(k)] = v;

  RequestResult out;
  for (const auto& [k, v] : finalHeaders) {
    // A name that is no HTTP token or a value with a line break would split
    // the request; refuse it rather than send it.
    bool nameOk = !k.empty();
    for (char c : k) nameOk = nameOk && isTokenChar(static_cast<unsigned char>(c));
    if (!nameOk) {
      out.err = Error(method + " \"" + url + "\": invalid header field name \"" + k + "\"");
      return out;
    }
    if (v.find_first_of("\r\n", 0) != std::string::npos || v.find('\0') != std::string::npos) {
      out.err = Error(method + " \"" + url + "\": invalid header field value for \"" + k + "\"");
      return out;
    }
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.err = Error(method + " \"" + url + "\": cannot start an HTTP client");
    return out;
  }
  curl_slist* list = nullptr;
  // An empty value is written as "Name;", curl's form for sending a header with no value.
  for (const auto& [k, v] : finalHeaders) list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  // curl would add these on its own; the request carries only what we set.
  if (!finalHeaders.count("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Methods that carry a body always send one, an empty one when body is absent, so the length is
  // stated explicitly.
  if (body || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kDeadline.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A limit of 0 turns redirects off entirely.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, client_.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, client_.maxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!client_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, client_.caFile.c_str());
  AnswerSink sink{&out.body, kMaxAnswerBytes};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // When collect ended the transfer, the cap explains the failure better than curl's write error
    // does.
    if (sink.tooLong) detail = "answer longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
    ErrorKind kind = ErrorKind::Generic;
    if (rc == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::Timeout;
    if (rc == CURLE_COULDNT_CONNECT) kind = ErrorKind::Refused;
    std::string m = method;
    // Only the first letter stays upper case, so "POST" becomes "Post" in the message.
    for (size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
    out.err = Error(m + " \"" + url + "\": " + detail, kind);
    out.body.clear();
    return out;
  }

  return DecodeApiAnswer(std::move(out.body));
}

RequestResult DecodeApiAnswer(std::string body) {
  RequestResult out;
  out.body = std::move(body);
  int64_t code = 0;
  std::string msg;
  // An answer that is not an envelope makes the whole body the error text and drops data.
  if (!decodeEnvelope(out.body, code, msg, out.data)) {
    out.err = Error(out.body);
    out.data = nullptr;
    return out;
  }
  if (code != 200) out.err = Error(msg);
  return out;
}

RequestResult Request(const std::string& method, const std::string& base, const std::string& path,
                      const std::optional<Json>& body, const HeaderMap& headers) {
  // Built once on first use and shared by all calls.
  static const Requester defaultRequester;
  return defaultRequester.Request(method, base, path, body, headers);
}

}  // namespace tessaly
