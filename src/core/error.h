#pragma once
// Errors travel as text; the kind names the conditions callers test for.
#include <string>
#include <utility>

namespace tessaly {

enum class ErrorKind { None, Generic, Timeout, Closed, EndOfStream, Refused, Reset, Canceled };

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic)
      : text_(std::move(text)), kind_(kind) {}

  // True when this holds an error (Go style: `if (err) ...`).
  explicit operator bool() const { return kind_ != ErrorKind::None; }
  bool ok() const { return kind_ == ErrorKind::None; }
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  static Error timeout(std::string text = "i/o timeout") { return Error(std::move(text), ErrorKind::Timeout); }
  static Error closed(std::string text = "use of closed network connection") {
    return Error(std::move(text), ErrorKind::Closed);
  }
  static Error eof() { return Error("EOF", ErrorKind::EndOfStream); }
  static Error fromErrno(const std::string& prefix, int err);

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::None;
};

// A single value together with its error. C++20 has no std::expected.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, like a return value
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return err.ok(); }
};

}  // namespace tessaly
