#pragma once
// A net::Conn that serves a fixed byte string, then end of stream, and
// swallows what is written: a peer that says exactly the fuzz input.
#include <algorithm>
#include <mutex>
#include <string>

#include "net/conn.h"

namespace tessaly::fuzz {

class ByteConn : public net::Conn {
 public:
  // `chunk` caps each read, so that a reader's own buffering is exercised.
  explicit ByteConn(std::string bytes, size_t chunk = 1 << 20) : bytes_(std::move(bytes)), chunk_(chunk) {}

  Result<size_t> read(char* buf, size_t n) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::closed();
    if (pos_ >= bytes_.size()) return Error::eof();
    const size_t k = std::min({n, chunk_, bytes_.size() - pos_});
    bytes_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  Result<size_t> write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::closed();
    return data.size();
  }
  Error close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }

 private:
  std::mutex mu_;
  std::string bytes_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace tessaly::fuzz
