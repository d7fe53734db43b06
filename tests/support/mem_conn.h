#pragma once
// An in-memory net::Conn for codec tests and fuzz targets: records what is
// written and serves reads from a fixed byte string, then end of stream.
// `readChunk` caps each read, so that a reader's own buffering is exercised.
#include <algorithm>
#include <mutex>
#include <string>

#include "net/conn.h"

namespace testsupport {

class MemConn : public tessaly::net::Conn {
 public:
  explicit MemConn(std::string toRead = {}, size_t readChunk = 1 << 20)
      : toRead_(std::move(toRead)), readChunk_(readChunk) {}

  tessaly::Result<size_t> read(char* buf, size_t n) override {
    std::lock_guard lock(mu_);
    if (closed_) return tessaly::Error::closed();
    if (pos_ >= toRead_.size()) return tessaly::Error::eof();
    size_t k = std::min({n, readChunk_, toRead_.size() - pos_});
    toRead_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  tessaly::Result<size_t> write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_ || broken_) return tessaly::Error("write: broken pipe", tessaly::ErrorKind::Reset);
    written_.append(data);
    return data.size();
  }
  tessaly::Error close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  void setReadDeadline(tessaly::net::Deadline) override {}
  void setWriteDeadline(tessaly::net::Deadline) override {}
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }

  std::string written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  void breakWrites() {
    std::lock_guard lock(mu_);
    broken_ = true;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::string toRead_;
  size_t readChunk_;
  size_t pos_ = 0;
  std::string written_;
  bool closed_ = false;
  bool broken_ = false;
};

}  // namespace testsupport
