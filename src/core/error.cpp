/*
 * Builds an Error from an errno value, using the system's message text and sorting the codes
 * callers test for into kinds; EAGAIN joins Timeout and EPIPE joins Reset, other codes stay
 * Generic, and an empty prefix leaves the message alone.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace tessaly {

Error Error::fromErrno(const std::string& prefix, int err) {
  ErrorKind kind = ErrorKind::Generic;
  switch (err) {
    case ETIMEDOUT:
    case EAGAIN:
      kind = ErrorKind::Timeout;
      break;
    case ECONNREFUSED:
      kind = ErrorKind::Refused;
      break;
    case ECONNRESET:
    case EPIPE:
      kind = ErrorKind::Reset;
      break;
    case EBADF:
      kind = ErrorKind::Closed;
      break;
    default:
      break;
  }
  std::string text = std::strerror(err);
  return Error(prefix.empty() ? text : prefix + ": " + text, kind);
}

}  // namespace tessaly
