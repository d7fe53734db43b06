/*
 * Holds the process-wide front-end address and the helpers that derive it. The address is formed
 * from the webBaseUrl setting, and the debug file may name one in its place. It can then be given
 * a single lang=en query value. Readers and writers of the stored address take its mutex, so any
 * thread may use them.
 */
#include "ui/front_address.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/url_query.h"
#include "core/settings.h"
#include "core/user_files.h"

namespace tessaly::ui {

namespace {

struct Address {
  std::mutex mu;
  std::string url;
};
// The Address is allocated once and never destroyed, so calls made while the process exits still
// find it.
Address& address() {
  static auto* a = new Address();
  return *a;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank; a broken %-escape fails.
std::optional<std::string> queryUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string FormFrontEndAddress(const std::string& base) {
  std::string b = base;
  if (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/tessaly/web/" + kWebVersion + "/index.html";
}

void InitFrontEndAddress() { SetFrontEndAddress(FormFrontEndAddress(Settings::get().text("webBaseUrl"))); }

std::string FrontEndAddress() {
  std::lock_guard lock(address().mu);
  return address().url;
}

void SetFrontEndAddress(const std::string& url) {
  std::lock_guard lock(address().mu);
  address().url = url;
}

WebDebugFile ReadWebDebugFile() { return ReadWebDebugFile(UserFilePath(kWebDebugFile)); }

WebDebugFile ReadWebDebugFile(const std::string& path) {
  WebDebugFile out;
  if (path.empty()) return out;
  // Read only a file of the user's own, through the descriptor that was checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return out;
  }
  // This is set before reading, so an empty or unreadable-content file still turns on debug mode,
  // with an empty url.
  out.readable = true;
  std::string first;
  char buf[4096];
  // Reading stops at the first newline, at end of file, or once more than 8192 bytes are gathered
  // without one.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    auto lf = chunk.find('\n');
    first.append(chunk.substr(0, lf));
    if (lf != std::string_view::npos || first.size() > 8192) break;
  }
  ::close(fd);
  // Only blanks, CR and LF are trimmed; tabs stay.
  auto isTrim = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  size_t b = 0, e = first.size();
  while (b < e && isTrim(first[b])) ++b;
  while (e > b && isTrim(first[e - 1])) --e;
  out.url = first.substr(b, e - b);
  return out;
}

std::string WithEnglishQuery(const std::string& url) {
  // Control bytes anywhere end the work and return the input untouched.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return url;  // not a parsable address
  std::string head = url, fragment;
  if (auto hash = head.find('#'); hash != std::string::npos) {
    fragment = head.substr(hash);
    head.resize(hash);
  }
  std::string query;
  if (auto q = head.find('?'); q != std::string::npos) {
    query = head.substr(q + 1);
    head.resize(q);
  }
  // Keys keep the order of their values; pairs that do not decode are dropped.
  std::map<std::string, std::vector<std::string>> values;
  std::stringstream ss(query);
  std::string pair;
  while (std::getline(ss, pair, '&')) {
    // Empty pairs and pairs with ';' are skipped.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  // Any decoded lang values are replaced by the single "en".
  values["lang"] = {"en"};
  std::string encoded;
  // std::map orders keys, so the output query is sorted by key, with each key's values in their
  // original order.
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return head + "?" + encoded + fragment;
}

}  // namespace tessaly::ui
