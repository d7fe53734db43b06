#pragma once
// A connection that hands what it receives to a receiver from a thread of
// its own, cut into pieces of a chosen size, the way a QUIC stream hands
// over datagrams' worth: it makes a reader of pushed bytes see every cut.
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "net/conn.h"

namespace testsupport {

class PushingConn : public tessaly::net::Conn {
 public:
  PushingConn(tessaly::net::ConnPtr inner, size_t cut) : inner_(std::move(inner)), cut_(cut) {}
  ~PushingConn() override { close(); }

  bool deliverTo(Receiver fn) override {
    std::lock_guard lk(mu_);
    // The pump holds no pointer to this object: a receiver that ends the
    // session may drop the last reference to it from the pump itself.
    pump_ = std::thread([inner = inner_, cut = cut_, fn = std::move(fn)] {
      std::vector<char> buf(std::max<size_t>(cut, 1));
      for (;;) {
        auto r = inner->read(buf.data(), buf.size());
        if (r.err) {
          fn({}, r.err);
          return;
        }
        fn(std::string_view(buf.data(), r.value), {});
      }
    });
    return true;
  }
  tessaly::Result<size_t> read(char*, size_t) override { return tessaly::Error("pushed, not read"); }
  tessaly::Result<size_t> write(std::string_view data) override { return inner_->write(data); }
  tessaly::Error closeWrite() override { return inner_->closeWrite(); }
  tessaly::Error close() override {
    inner_->close();
    std::lock_guard lk(mu_);
    if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
    if (pump_.joinable()) pump_.detach();
    return {};
  }
  void setReadDeadline(tessaly::net::Deadline) override {}
  void setWriteDeadline(tessaly::net::Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  tessaly::net::ConnPtr inner_;
  const size_t cut_;
  std::mutex mu_;
  std::thread pump_;
};

}  // namespace testsupport
