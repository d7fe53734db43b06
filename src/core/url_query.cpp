/*
 * Percent-encodes text byte by byte for URLs, with one unreserved set (A–Z, a–z, 0–9, - _ . ~) and
 * upper-case hex. QueryEscape encodes everything else and writes a blank as "+". PathEscape also
 * keeps "/" and the sub-delimiters, and leaves an existing %XX sequence as it is.
 */
#include "core/url_query.h"

#include <cctype>
#include <string_view>

namespace tessaly {

namespace {
constexpr const char* kHex = "0123456789ABCDEF";
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
}  // namespace

std::string QueryEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first: byte 0xE9 gives "%E9", and "/" (0x2F) gives "%2F" in a query.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PathEscape(const std::string& s) {
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // "a%2Fb" stays as it is, while "%zz" becomes "%25zz" because its percent sign does not start
    // two hex digits.
    bool escaped = c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
    if (escaped || unreserved(c) ||
        std::string_view("/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tessaly
