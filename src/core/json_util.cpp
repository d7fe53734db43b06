/*
 * Implements the JSON helpers: compact writing with optional HTML-safe escaping, depth-limited
 * parsing that never throws, path lookups and the page-parameter reader. GetVal walks a path
 * through arrays and objects; GetInt64OrElse turns whatever it finds into text and accepts it only
 * as a signed 32-bit decimal. Params builds every typed read on these two, turning any error into
 * an empty, zero or false value.
 */
#include "core/json_util.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/logger.h"

namespace tessaly {

namespace {

std::string escapeHtmlChars(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
               static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const char* kindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
    // All three numeric storage kinds report the same name in the log.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "float64";
    default:
      return "invalid";
  }
}

}  // namespace

// In valid JSON text < > & and U+2028/9 only occur inside strings, so a pass
// over the output escapes exactly the string contents.
std::string dumpJson(const Json& j, DumpOptions opt) {
  // Indent -1 gives compact text; ensure_ascii off keeps non-ASCII as UTF-8, and the replace
  // handler substitutes bad UTF-8 instead of throwing.
  std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return opt.escapeHtml ? escapeHtmlChars(s) : s;
}

std::string dumpJson(const OrderedJson& j, DumpOptions opt) {
  std::string s = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  return opt.escapeHtml ? escapeHtmlChars(s) : s;
}

namespace {

// True when arrays and objects nest deeper than `limit` anywhere in the
// text (brackets inside strings do not count).
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // For example "[[1]]" with limit 1 reaches depth 2 and returns true at the second bracket.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  // Copying, writing and walking a value recurse once per level: a deep
  // enough text from outside would overflow the stack of whoever holds it.
  if (nestsDeeperThan(text, kMaxJsonDepth))
    return Error("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth));
  // With no callback and exceptions off, a syntax error yields a discarded value rather than a
  // throw.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON");
  return j;
}

namespace {

// Index into a list (getArray).
Result<const Json*> getArray(const Json& list, const PathKey& key) {
  if (!std::holds_alternative<int64_t>(key.v)) return Error(kErrWrongKey);
  // An empty list is reported before the index is looked at, so any index into [] gives the
  // empty-array text.
  if (list.empty()) return Error(kErrEmptyArray);
  int64_t idx = std::get<int64_t>(key.v);
  int64_t n = static_cast<int64_t>(list.size());
  // Negative indexes count from the end: -1 in a list of 3 becomes 2, while -4 stays negative and
  // is out of range.
  if (idx < 0) idx += n;
  if (idx < 0 || idx >= n) return Error(kErrIndexRange);
  return &list[static_cast<size_t>(idx)];
}

}  // namespace

Result<Json> GetVal(const Json& root, const Path& path) {
  const Json* cur = &root;
  size_t i = 0;
  // A root array takes the first key as its index before the loop; with an empty path the whole
  // array is returned.
  if (cur->is_array()) {
    if (path.empty()) return *cur;
    auto r = getArray(*cur, path[0]);
    if (r.err) return Result<Json>(Json(nullptr), r.err);
    cur = r.value;
    i = 1;
  }
  for (; i < path.size(); ++i) {
    const PathKey& key = path[i];
    // A missing key leaves cur null, so only a miss at the last key is harmless; a miss earlier in
    // the path fails here on the next key.
    if (cur == nullptr || cur->is_null()) return Result<Json>(Json(nullptr), Error(kErrWrongKey));
    if (cur->is_array()) {
      auto r = getArray(*cur, key);
      if (r.err) return Result<Json>(Json(nullptr), r.err);
      cur = r.value;
    } else if (cur->is_object()) {
      if (!std::holds_alternative<std::string>(key.v)) return Result<Json>(Json(nullptr), Error(kErrWrongKey));
      auto it = cur->find(std::get<std::string>(key.v));
      cur = it == cur->end() ? nullptr : &*it;
    } else {
      Error e(kErrFieldType);
      // To the log, never to standard output: that carries answers only.
      logLine(e.text() + ":", kindName(*cur));
      return Result<Json>(Json(nullptr), e);
    }
  }
  if (cur == nullptr) return Json(nullptr);
  return *cur;
}

std::string formatFloatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits laid out as a general format whose switch
  // to exponent form is fixed at exponent 6 (so 1e6 is "1e+06").
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci = d[.ddd]e[+-]XX
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  bool neg = false;
  for (char c : mant) {
    if (c == '-')
      neg = true;
    else if (std::isdigit(static_cast<unsigned char>(c)))
      digits += c;
  }
  int nd = static_cast<int>(digits.size());
  constexpr int eprec = 6;
  std::string out = neg ? "-" : "";
  // Traces: 1e6 arrives as "1e+06" with exp 6 and keeps exponent form; 0.001 is "1e-03", exp -3,
  // giving "0." plus two zeros plus "1"; 123456 has digits "123456" and exp 5, printed whole.
  if (exp < -4 || exp >= eprec) {
    out += digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (exp + 1 >= nd) {
    out += digits + std::string(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    // The point falls inside the digits: 2.5 gives digits "25" and exp 0, hence "2" + "." + "5".
    out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  }
  return out;
}

bool parseInt32Strict(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
  // At most 11 digits keeps stoll far from overflow; the range check below then rejects anything
  // outside 32 bits.
  if (s.size() - i > 11) return false;
  long long v = std::stoll(s);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = v;
  return true;
}

int64_t GetInt64OrElse(const Json& root, int64_t def, const Path& path) {
  auto r = GetVal(root, path);
  if (r.err || r.value.is_null()) return def;
  const Json& v = r.value;
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_number()) {
    // JSON numbers are floating point to the page's decoder.
    text = formatFloatShortest(v.get<double>());
  } else if (v.is_boolean()) {
    // These texts never pass the digit check, so a boolean always yields def.
    text = v.get<bool>() ? "true" : "false";
  } else {
    return def;
  }
  int64_t out = 0;
  return parseInt32Strict(text, out) ? out : def;
}

Params::Params(std::string_view text) {
  if (text.empty()) return;
  auto r = parseJson(text);
  // Empty or invalid text leaves root_ null, which every read below turns into its empty value.
  if (r.ok()) root_ = std::move(r.value);
}

Params Params::fromJson(Json j) {
  Params p;
  p.root_ = std::move(j);
  return p;
}

Json Params::value(const Path& path) const {
  auto r = GetVal(root_, path);
  if (r.err) return nullptr;
  return r.value;
}

std::string Params::str(const Path& path) const {
  Json v = value(path);
  return v.is_string() ? v.get<std::string>() : "";
}

int64_t Params::integer(const Path& path) const { return GetInt64OrElse(root_, 0, path); }

uint32_t Params::uint32(const Path& path) const {
  int64_t v = integer(path);
  // Negative values clamp to 0 instead of wrapping.
  return v < 0 ? 0 : static_cast<uint32_t>(v);
}

bool Params::boolean(const Path& path) const {
  Json v = value(path);
  return v.is_boolean() && v.get<bool>();
}

Json Params::jsonOrText(const Path& path) const {
  Json v = value(path);
  if (v.is_object() || v.is_array()) return v;
  if (v.is_string()) {
    // A string is accepted only when its text parses to an object or array; a string holding "5"
    // gives null.
    auto r = parseJson(v.get<std::string>());
    if (r.ok() && (r.value.is_object() || r.value.is_array())) return r.value;
  }
  return nullptr;
}

}  // namespace tessaly
