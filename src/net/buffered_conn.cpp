/*
 * Reads lines from another connection and keeps the bytes read past them for later reads. readLine
 * fills buf_ up to size_ bytes from the inner connection and splits at the first line feed. read
 * serves buf_ before touching the inner connection. empty_ follows buf_.empty() after each change,
 * so read can skip the mutex once nothing is buffered.
 */
#include "net/buffered_conn.h"

#include <algorithm>
#include <cstring>

namespace tessaly::net {

BufferedConn::BufferedConn(ConnPtr inner, size_t bufferBytes) : inner_(std::move(inner)), size_(bufferBytes) {}

Result<std::string> BufferedConn::readLine() {
  std::lock_guard lock(mu_);
  size_t scanned = 0;
  for (;;) {
    // scanned limits each search to the bytes that arrived since the last pass.
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      empty_ = buf_.empty();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = buf_.size();
    // For example, with size_ 4096 and 4096 buffered bytes holding no line feed, the call fails
    // here and the bytes stay in buf_.
    if (buf_.size() >= size_) return Error("line longer than " + std::to_string(size_) + " bytes");
    size_t old = buf_.size();
    // The buffer grows to full size so the inner read writes straight into the string. It then
    // shrinks to the bytes actually delivered.
    buf_.resize(size_);
    auto r = inner_->read(buf_.data() + old, size_ - old);
    buf_.resize(old + (r.ok() ? r.value : 0));
    empty_ = buf_.empty();
    if (!r.ok()) return r.err;
  }
}

Result<size_t> BufferedConn::read(char* buf, size_t n) {
  if (!empty_) {
    std::lock_guard lock(mu_);
    // Checked again under the lock, because empty_ was read without it.
    if (!buf_.empty()) {
      size_t k = std::min(n, buf_.size());
      std::memcpy(buf, buf_.data(), k);
      buf_.erase(0, k);
      empty_ = buf_.empty();
      return k;
    }
  }
  return inner_->read(buf, n);
}

}  // namespace tessaly::net
