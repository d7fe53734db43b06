#pragma once
// JSON helpers: sorted envelopes, declaration-ordered records, HTML-safe
// escaping, and the lenient reader of page parameters.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tessaly {

using Json = nlohmann::json;                // keys sorted
using OrderedJson = nlohmann::ordered_json;  // keys in insertion (declaration) order

struct DumpOptions {
  // Write < > & as \u003c \u003e \u0026 (and U+2028/U+2029 escaped), as a
  // standard web encoder does.
  bool escapeHtml = false;
};

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string dumpJson(const Json& j, DumpOptions opt = {});
std::string dumpJson(const OrderedJson& j, DumpOptions opt = {});

// Arrays and objects nested deeper than this are refused by parseJson.
inline constexpr int kMaxJsonDepth = 1000;

// Parses text; error (never a throw) when it is not JSON or nests deeper
// than kMaxJsonDepth.
Result<Json> parseJson(std::string_view text);

// One key of a path: a text (map key / field) or an integer (list index).
struct PathKey {
  std::variant<int64_t, std::string> v;
  PathKey(int i) : v(static_cast<int64_t>(i)) {}           // NOLINT
  PathKey(int64_t i) : v(i) {}                              // NOLINT
  PathKey(const char* s) : v(std::string(s)) {}             // NOLINT
  PathKey(std::string s) : v(std::move(s)) {}               // NOLINT
  PathKey(std::string_view s) : v(std::string(s)) {}        // NOLINT
};
using Path = std::vector<PathKey>;

// Exact error texts of the path getter.
inline constexpr const char* kErrWrongKey = "wrong key or invalid value";
inline constexpr const char* kErrEmptyArray = "empty array";
inline constexpr const char* kErrIndexRange = "index out of range";
inline constexpr const char* kErrFieldType = "field type unhandled";

// Walks `root` along `path`. A missing last key gives null and no error.
Result<Json> GetVal(const Json& root, const Path& path);

// The value at path as a signed 64-bit integer, else `def` (see the number
// rules: JSON numbers go through their shortest text form and a 32-bit parse).
int64_t GetInt64OrElse(const Json& root, int64_t def, const Path& path);

// Shortest general text form of a double ("1e+06", "2.5", "123456").
std::string formatFloatShortest(double v);
// Decimal integer in the signed 32-bit range, optional sign, digits only.
bool parseInt32Strict(const std::string& s, int64_t& out);

// Lenient reader of a page call's params text: every read of a missing key,
// null, wrong type, or of params that are empty / not JSON gives "", 0, false.
class Params {
 public:
  Params() = default;
  explicit Params(std::string_view text);
  static Params fromJson(Json j);

  std::string str(const Path& path) const;
  int64_t integer(const Path& path) const;
  uint32_t uint32(const Path& path) const;
  bool boolean(const Path& path) const;
  // The raw value (null when missing).
  Json value(const Path& path) const;
  // A value given as an object/array or as the JSON text of one; null otherwise.
  Json jsonOrText(const Path& path) const;

  const Json& root() const { return root_; }

 private:
  Json root_;
};

}  // namespace tessaly
