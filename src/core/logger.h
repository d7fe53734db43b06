#pragma once
// The process-wide logger: a label and values per line, written whole to the
// log file, the in-memory copy and (when on) standard output, in that order.
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tessaly {

// Bytes of the in-memory copy that `LogTail` returns at most.
inline constexpr size_t kLogTailBytes = 102400;
// A log file larger than this is moved to ".bak" when the logger is set up.
inline constexpr int64_t kLogRotateBytes = 10485760;

// Points the logger at `path` (a missing folder is created 0700; the file is
// rotated when too large) and starts a new in-memory copy. The folder must
// be this user's and writable by nobody else; the file is opened (0600)
// without following links and rotated inside its folder. On error the
// previous destinations stay.
Error InitLogger(const std::string& path, bool console);

// The same for a log that root writes: `dir` is created (0750) when missing
// and must be a folder of root's that group and others cannot write; it is
// opened without following links, and so is `dir`/`name` (created 0640).
Error InitRootLogger(const std::string& dir, const std::string& name, bool console);

// The last kLogTailBytes bytes of the in-memory copy (all of it when shorter).
std::string LogTail();

// Turns standard output on or off without touching the file.
void SetLogConsole(bool on);

// Writes one already formatted line (without prefix and line feed).
void writeLogLine(const std::string& body);
// Writes the process's last line: later lines from any task are dropped, so a
// closing line stays last while other tasks still run up to the exit.
void writeFinalLogLine(const std::string& body);

namespace logfmt {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
void put(std::ostringstream& os, const T& v);

inline void putOne(std::ostringstream& os, const std::string& v) { os << v; }
inline void putOne(std::ostringstream& os, std::string_view v) { os << v; }
inline void putOne(std::ostringstream& os, const char* v) { os << (v ? v : "<nil>"); }
inline void putOne(std::ostringstream& os, std::nullptr_t) { os << "<nil>"; }
inline void putOne(std::ostringstream& os, bool v) { os << (v ? "true" : "false"); }
inline void putOne(std::ostringstream& os, const Error& e) {
  if (e)
    os << e.text();
  else
    os << "<nil>";
}
inline void putOne(std::ostringstream& os, const nlohmann::json& j) {
  os << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
void put(std::ostringstream& os, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    putOne(os, v);
  } else if constexpr (std::is_same_v<T, char>) {
    os << v;
  } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
    os << static_cast<int>(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    os << v;
  } else if constexpr (std::is_enum_v<T>) {
    os << static_cast<long long>(v);
  } else if constexpr (IsVector<T>::value) {
    os << '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) os << ' ';
      first = false;
      put(os, item);
    }
    os << ']';
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (v.has_value())
      put(os, *v);
    else
      os << "<nil>";
  } else {
    putOne(os, v);
  }
}

}  // namespace logfmt

// Formats the values as the log line body: blank-separated default forms.
template <class... Args>
std::string formatLogValues(const Args&... args) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " "), logfmt::put(os, args), first = false), ...);
  return os.str();
}

template <class... Args>
void logLine(const Args&... args) {
  writeLogLine(formatLogValues(args...));
}

template <class... Args>
void logFinalLine(const Args&... args) {
  writeFinalLogLine(formatLogValues(args...));
}

// Formats a line prefix for the given time: "2006/01/02 15:04:05.000000 ".
std::string logPrefixFor(int64_t unixMicros);

}  // namespace tessaly
